#include "core/buildinst/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "core/buildinst/files.h"
#include "lib/core/build/settings.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/timefmt.h"

namespace tarvo::buildinst {
namespace {

// Entries stream through one buffer of this size; no entry is ever held whole.
constexpr std::size_t kBufferSize = 256 * 1024;
constexpr zip_uint32_t kDosReadOnly = 0x01;
constexpr zip_uint32_t kDosDirectory = 0x10;

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

// One archive entry, checked and resolved before anything is written.
struct Entry {
  zip_uint64_t index = 0;
  std::string name;                   // as stored in the archive
  std::string target;                 // where it goes: absolute, normalised
  std::vector<std::string> elements;  // the target's path elements below the destination
  bool folder = false;
  mode_t mode = 0666;  // files only
  std::uint64_t size = 0;
};

// Lexical normalisation of a "/"-separated path (Go's path.Clean): no empty, "." or resolvable
// ".." elements, no trailing "/"; "" becomes ".".
std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::vector<std::string> SplitElements(std::string_view rel) {
  std::vector<std::string> out;
  while (!rel.empty()) {
    auto slash = rel.find('/');
    out.emplace_back(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
  }
  return out;
}

Result<std::uint64_t> UnpackLimit(const std::string& max_unpacked_bytes) {
  return build::ParseByteCount("MaxUnpackedBytes", max_unpacked_bytes);
}

// Kind and permission bits of an entry from its external attributes: the Unix mode when the
// archive was made on Unix and recorded one, otherwise the MS-DOS attributes.
void ReadAttributes(zip_t* za, Entry& e) {
  zip_uint8_t opsys = ZIP_OPSYS_DOS;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, e.index, 0, &opsys, &attr) != 0) return;
  auto unix_mode = static_cast<mode_t>(attr >> 16);
  if ((opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) && unix_mode != 0) {
    // Symbolic links and other special kinds are written as regular files with their content.
    e.folder = e.folder || S_ISDIR(unix_mode);
    // Never set-user-id, set-group-id or sticky: the daemon unpacks as root.
    e.mode = unix_mode & 0777;
    return;
  }
  e.folder = e.folder || (attr & kDosDirectory) != 0;
  e.mode = (attr & kDosReadOnly) != 0 ? 0444 : 0666;
}

// Every entry resolved and checked against the destination and the size limit.
Result<std::vector<Entry>> PlanEntries(zip_t* za, const std::string& archive,
                                       const std::string& destination,
                                       const std::string& max_unpacked_bytes) {
  auto limit = UnpackLimit(max_unpacked_bytes);
  if (!limit) return Fail(limit.error());
  std::string prefix = destination == "/" ? "/" : destination + "/";
  zip_int64_t count = zip_get_num_entries(za, 0);
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    Entry e;
    e.index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, e.index, 0, &st) != 0 || st.name == nullptr) {
      return Fail(Errorf("{}: reading entry {}: {}", archive, i, zip_strerror(za)));
    }
    e.name = st.name;
    // An absolute name is refused even when it points into the destination.
    bool absolute = !e.name.empty() && e.name.front() == '/';
    e.target = absolute ? CleanPath(e.name) : CleanPath(destination + "/" + e.name);
    if (absolute || !e.target.starts_with(prefix) || e.target.size() == prefix.size()) {
      return Fail(Errorf("{}: illegal file path", e.target));
    }
    if ((st.valid & ZIP_STAT_SIZE) == 0) {
      return Fail(Errorf("{}: reading entry {}: size unknown", archive, e.name));
    }
    e.size = st.size;
    e.elements = SplitElements(std::string_view(e.target).substr(prefix.size()));
    e.folder = e.name.back() == '/';
    ReadAttributes(za, e);
    total = e.size > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + e.size;
    entries.push_back(std::move(e));
  }
  if (total > *limit) {
    return Fail(Errorf("{}: unpacked size of {} bytes is over the limit of {} bytes", archive,
                       total, *limit));
  }
  return entries;
}

// Creates folders and files below the destination without following a symbolic link there, and
// remembers what it created so that a failed unpacking can take it back.
class Writer {
 public:
  explicit Writer(const std::string& destination)
      : destination_(destination), base_(destination == "/" ? "" : destination) {}

  // The destination folder, created with its missing parents. The destination itself may be
  // reached through symbolic links: it is the caller's path, not the archive's.
  Status OpenDestination() {
    std::deque<std::string> missing;
    struct stat st {};
    for (std::string p = destination_; ::stat(p.c_str(), &st) != 0 && errno == ENOENT;) {
      missing.push_front(p);
      auto slash = p.rfind('/');
      if (slash == std::string::npos || slash == 0) break;
      p.resize(slash);
    }
    for (const auto& p : missing) {
      if (::mkdir(p.c_str(), 0777) == 0) {
        created_.push_back({p, true});
      } else if (errno != EEXIST) {
        return ErrnoError("mkdir " + p, errno);
      }
    }
    destination_fd_ = UniqueFd(::open(destination_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!destination_fd_.valid()) return ErrnoError("open " + destination_, errno);
    return {};
  }

  // The folder of the first `count` elements, each created when missing.
  Result<UniqueFd> OpenFolder(const std::vector<std::string>& elements, std::size_t count) {
    UniqueFd current(::dup(destination_fd_.get()));
    if (!current.valid()) return Fail(ErrnoError("dup " + destination_, errno));
    std::string path = base_;
    for (std::size_t i = 0; i < count; ++i) {
      const char* name = elements[i].c_str();
      path += "/" + elements[i];
      if (::mkdirat(current.get(), name, 0777) == 0) {
        created_.push_back({path, true});
      } else if (errno != EEXIST) {
        return Fail(ErrnoError("mkdir " + path, errno));
      }
      UniqueFd next(::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid()) {
        if (errno == ELOOP || errno == ENOTDIR) {
          return Fail(Errorf("{}: is a symbolic link or not a folder", path));
        }
        return Fail(ErrnoError("open " + path, errno));
      }
      current = std::move(next);
    }
    return current;
  }

  // The regular file `name` in `folder`, created with `mode` or emptied when it exists.
  Result<UniqueFd> CreateFile(int folder, const std::string& name, const std::string& path,
                              mode_t mode) {
    // Non-blocking, so that a FIFO planted at the path cannot stall the open.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd fd(::openat(folder, name.c_str(), kFlags | O_EXCL, mode));
    bool existed = !fd.valid() && errno == EEXIST;
    if (fd.valid()) {
      created_.push_back({path, false});
    } else if (existed) {
      fd = UniqueFd(::openat(folder, name.c_str(), kFlags, mode));
    }
    if (!fd.valid()) {
      if (errno == ELOOP) return Fail(Errorf("{}: is a symbolic link", path));
      return Fail(ErrnoError("open " + path, errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
    if (!S_ISREG(st.st_mode)) return Fail(Errorf("{}: not a regular file", path));
    if (existed && ::ftruncate(fd.get(), 0) != 0) {
      return Fail(ErrnoError("truncate " + path, errno));
    }
    // A file written over keeps its own permission bits, but not a set-id or sticky bit: the
    // content is now the build's.
    if ((st.st_mode & 07000) != 0 && ::fchmod(fd.get(), st.st_mode & 0777) != 0) {
      return Fail(ErrnoError("chmod " + path, errno));
    }
    return fd;
  }

  // Removes what this writer created, last first; what cannot be removed is logged.
  void Undo() {
    destination_fd_.Close();
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      int rc = it->folder ? ::rmdir(it->path.c_str()) : ::unlink(it->path.c_str());
      if (rc != 0 && errno != ENOENT) {
        log::Warnf("unzip clean-up: {}", ErrnoError("remove " + it->path, errno));
      }
    }
    created_.clear();
  }

 private:
  struct Created {
    std::string path;
    bool folder;
  };
  std::string destination_;
  std::string base_;  // the destination as the prefix of paths below it
  UniqueFd destination_fd_;
  std::vector<Created> created_;
};

// Copies the entry's content into `out`, never more than it declares.
Status CopyEntry(zip_t* za, const std::string& archive, const Entry& e, int out, char* buffer) {
  ZipFile in(zip_fopen_index(za, e.index, 0));
  if (!in) return Errorf("{}: reading entry {}: {}", archive, e.name, zip_strerror(za));
  std::uint64_t remaining = e.size;
  for (;;) {
    // One byte more than what is left reveals an entry longer than its header says; reading on
    // to the end lets libzip check the CRC.
    std::size_t want =
        remaining < kBufferSize ? static_cast<std::size_t>(remaining) + 1 : kBufferSize;
    zip_int64_t n = zip_fread(in.get(), buffer, want);
    if (n < 0)
      return Errorf("{}: reading entry {}: {}", archive, e.name, zip_file_strerror(in.get()));
    if (n == 0) break;
    auto got = static_cast<std::uint64_t>(n);
    if (got > remaining) {
      return Errorf("{}: reading entry {}: more data than the declared {} bytes", archive, e.name,
                    e.size);
    }
    if (Status err =
            WriteAll(out, std::string_view(buffer, static_cast<std::size_t>(got)), e.target);
        !err.ok()) {
      return err;
    }
    remaining -= got;
  }
  if (remaining != 0) {
    return Errorf("{}: reading entry {}: less data than the declared {} bytes", archive, e.name,
                  e.size);
  }
  return {};
}

Status WriteEntry(zip_t* za, const std::string& archive, const Entry& e, Writer& writer,
                  char* buffer) {
  if (e.folder) return ErrorOf(writer.OpenFolder(e.elements, e.elements.size()));
  auto folder = writer.OpenFolder(e.elements, e.elements.size() - 1);
  if (!folder) return folder.error();
  auto out = writer.CreateFile(folder->get(), e.elements.back(), e.target, e.mode);
  if (!out) return out.error();
  if (Status err = CopyEntry(za, archive, e, out->get(), buffer); !err.ok()) return err;
  if (int err = out->Close(); err != 0) return ErrnoError("close " + e.target, err);
  return {};
}

Result<ZipArchive> OpenArchive(const std::string& archive) {
  int code = 0;
  ZipArchive za(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!za) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Error err = Errorf("open zip archive {}: {}", archive, zip_error_strerror(&error));
    zip_error_fini(&error);
    return Fail(err);
  }
  return za;
}

Status UnzipInto(const std::string& archive, const std::string& destination,
                 const std::string& max_unpacked_bytes) {
  auto za = OpenArchive(archive);
  if (!za) return za.error();
  std::error_code ec;
  std::string dest = CleanPath(std::filesystem::absolute(destination, ec).string());
  if (ec) return ErrnoError("open " + destination, ec.value());
  auto entries = PlanEntries(za->get(), archive, dest, max_unpacked_bytes);
  if (!entries) return entries.error();
  if (entries->empty()) return {};

  Writer writer(dest);
  Status err = writer.OpenDestination();
  auto buffer = std::make_unique<char[]>(kBufferSize);
  for (std::size_t i = 0; err.ok() && i < entries->size(); ++i) {
    err = WriteEntry(za->get(), archive, (*entries)[i], writer, buffer.get());
  }
  // No half-unpacked build is left behind.
  if (!err.ok()) writer.Undo();
  return err;
}

}  // namespace

Status Unzip(const std::string& archive, const std::string& destination,
             const std::string& max_unpacked_bytes) {
  auto start = std::chrono::steady_clock::now();
  log::Debugf("unzip has started");
  Status err = UnzipInto(archive, destination, max_unpacked_bytes);
  log::Debugf("unzipped ({})", utils::GoDuration(std::chrono::steady_clock::now() - start));
  return err;
}

Result<std::uint64_t> UnpackedSize(const std::string& archive) {
  auto za = OpenArchive(archive);
  if (!za) return Fail(za.error());
  std::uint64_t total = 0;
  zip_int64_t count = zip_get_num_entries(za->get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za->get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return Fail(Errorf("{}: reading entry {}: {}", archive, i, zip_strerror(za->get())));
    }
    if ((st.valid & ZIP_STAT_SIZE) == 0) {
      return Fail(Errorf("{}: reading entry {}: size unknown", archive,
                         st.name != nullptr ? st.name : std::to_string(i)));
    }
    total = st.size > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + st.size;
  }
  return total;
}

}  // namespace tarvo::buildinst
