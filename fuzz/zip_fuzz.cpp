// Build archives as the unpacker reads them: the input is written to a zip file in a fresh
// temporary folder and unpacked into a folder beside it; both are removed after every input.
// Besides crashes it checks that
//  - nothing is written outside the destination and no symbolic link is made;
//  - a failed unpacking leaves nothing behind (the destination did not exist before);
//  - after a successful one, every regular file has the size its last entry declares, no
//    set-id or sticky bit, and the sizes stay within the unpack limit.
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <map>

#include "core/buildinst/archive.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kLimit = 8 << 20;  // the unpack limit: no input fills the disk

// The declared size of the last entry of each path below `destination`.
std::map<std::string, std::uint64_t> DeclaredSizes(const std::string& archive,
                                                   const fs::path& destination) {
  std::map<std::string, std::uint64_t> sizes;
  int code = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) return sizes;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || st.name == nullptr) {
      continue;
    }
    std::string path = (destination / st.name).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    sizes[path] = st.size;
  }
  zip_discard(za);
  return sizes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::fuzz::Silence();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvo::fuzz::TempDir dir;
  const std::string archive = dir.path() + "/build.zip";
  const fs::path destination = fs::path(dir.path()) / "out" / "v1.0.0";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  tarvo::Status st = tarvo::buildinst::Unzip(archive, destination.string(), std::to_string(kLimit));

  // Only the archive and the destination's parent are in the temporary folder.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    FUZZ_CHECK(name == "build.zip" || name == "out", name);
  }
  if (!st.ok()) {
    FUZZ_CHECK(!fs::exists(fs::path(dir.path()) / "out"), st.error().text());
    return 0;
  }
  if (!fs::exists(destination)) return 0;  // an archive without entries

  const auto declared = DeclaredSizes(archive, destination);
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(destination)) {
    FUZZ_CHECK(!e.is_symlink(), e.path().string());
    struct stat info {};
    FUZZ_CHECK(::lstat(e.path().c_str(), &info) == 0, e.path().string());
    FUZZ_CHECK((info.st_mode & 07000) == 0, e.path().string());
    if (!S_ISREG(info.st_mode)) continue;
    total += static_cast<std::uint64_t>(info.st_size);
    auto d = declared.find(e.path().string());
    FUZZ_CHECK(d != declared.end(), e.path().string());
    FUZZ_CHECK(d->second == static_cast<std::uint64_t>(info.st_size), e.path().string());
  }
  FUZZ_CHECK(total <= kLimit, std::to_string(total));
  return 0;
}
