#include "lib/microservice/certs/bundle.h"

#include <zip.h>

#include <memory>

#include "lib/core/utils/replace_file.h"

namespace tarvo::certs {
namespace {

// A PEM chain or key is a few kilobytes; an entry beyond this is no certificate.
constexpr zip_uint64_t kMaxEntryBytes = 1 << 20;

Error FileDoesNotExist(const std::string& name) {
  return Errorf("open {}: file does not exist", name);
}

// A "/"-separated relative path without empty, "." or ".." elements.
bool PlainRelativePath(const std::string& name) {
  if (name.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    std::string_view part(name.data() + start,
                          (slash == std::string::npos ? name.size() : slash) - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Error ZipError(zip_error_t* error) {
  Error err = Error::New(zip_error_strerror(error));
  zip_error_fini(error);
  return err;
}

}  // namespace

Result<std::string> FolderBundle::ReadFile(const std::string& name) const {
  if (!PlainRelativePath(name)) return Fail(Errorf("open {}: invalid argument", name));
  return utils::ReadFileText(root_ + "/" + name);
}

Result<std::string> MemoryBundle::ReadFile(const std::string& name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return Fail(FileDoesNotExist(name));
  return it->second;
}

Result<std::string> FirstZipEntry(const std::string& archive) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!source) return Fail(ZipError(&error));
  std::unique_ptr<zip_t, ZipDiscard> za(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!za) {
    zip_source_free(source);
    return Fail(ZipError(&error));
  }
  zip_error_fini(&error);
  if (zip_get_num_entries(za.get(), 0) <= 0) return Fail(Error::New("no open zip files"));

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za.get(), 0, 0, &st) != 0) return Fail(Error::New(zip_strerror(za.get())));
  if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxEntryBytes) {
    return Fail(Errorf("{}: entry larger than {} bytes", st.name ? st.name : "", kMaxEntryBytes));
  }
  std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(za.get(), 0, 0));
  if (!in) return Fail(Error::New(zip_strerror(za.get())));
  std::string out;
  char buf[16384];
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), buf, sizeof buf);
    if (n < 0) return Fail(Error::New(zip_file_strerror(in.get())));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxEntryBytes) {
      return Fail(Errorf("{}: entry larger than {} bytes", st.name ? st.name : "", kMaxEntryBytes));
    }
  }
  return out;
}

}  // namespace tarvo::certs
