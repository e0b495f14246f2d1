/*
 * Resolves the /proc/self/exe link to a path, taking the length from the return value because
 * `readlink` writes no terminating zero.
 */
#include "lib/core/utils/executable.h"

#include <unistd.h>

#include <cerrno>

namespace tarvo::utils {

Result<std::string> Executable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Fail(ErrnoError("readlink /proc/self/exe", errno));
  std::string path(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace tarvo::utils
