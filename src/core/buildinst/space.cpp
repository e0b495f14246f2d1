/*
 * Weighs the bytes a build needs against the free bytes of its target file system, and measures
 * folders for that sum. Additions go through AddBytes, since a sum that wrapped round to a small
 * number would pass the check.
 */
#include "core/buildinst/space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>

#include "lib/core/build/settings.h"

namespace tarvo::buildinst {

const Error& ErrNotEnoughSpace() {
  static const Error err = Error::New("not enough disk space");
  return err;
}

bool DiskSpaceCheckOn(const build::Settings& s) { return s.DiskSpaceCheck != "0"; }

Result<std::uint64_t> FreeBytes(const std::string& path) {
  std::filesystem::path p(path);
  struct statvfs fs {};
  while (::statvfs(p.c_str(), &fs) != 0) {
    // What does not exist yet will be made inside its nearest existing parent.
    if (errno != ENOENT || !p.has_relative_path()) {
      return Fail(ErrnoError("statvfs " + p.string(), errno));
    }
    p = p.parent_path();
  }
  // f_bavail counts units of f_frsize and leaves out blocks reserved for root: 1000 units of 4096
  // give 4096000 bytes.
  return AddBytes(0, static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize);
}

Status CheckFreeSpace(const build::Settings& s, const std::string& path, std::uint64_t need) {
  auto margin = build::ParseByteCount("DiskSpaceMarginBytes", s.DiskSpaceMarginBytes);
  if (!margin) return margin.error();
  auto have = FreeBytes(path);
  if (!have) return have.error();
  std::uint64_t total = AddBytes(need, *margin);
  // An exact fit passes: 900 plus a margin of 100 fits in 1000.
  if (total > *have) {
    return Error::Wrap(ErrNotEnoughSpace(),
                       fmt::format("not enough disk space: need {}, have {}", total, *have));
  }
  return {};
}

std::uint64_t FolderSize(const std::string& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code size_ec;
    // is_regular_file follows links, hence the second test.
    if (it->is_regular_file(size_ec) && !it->is_symlink(size_ec)) {
      auto size = it->file_size(size_ec);
      if (!size_ec) total = AddBytes(total, size);
    }
  }
  return total;
}

}  // namespace tarvo::buildinst
