#include "lib/core/utils/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tarvo::utils {
namespace {

// Truncates and rewrites the file in place: only when no sibling file can be made.
Status RewriteInPlace(const std::string& path, std::string_view data, mode_t new_file_mode,
                      bool* open_failed) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, new_file_mode);
  if (fd < 0) {
    if (open_failed) *open_failed = true;
    return ErrnoError("open " + path, errno);
  }
  Status e;
  if (::ftruncate(fd, 0) != 0) e = ErrnoError("truncate " + path, errno);
  if (e.ok()) e = WriteAll(fd, data, path);
  if (e.ok() && ::fsync(fd) != 0) e = ErrnoError("fsync " + path, errno);
  ::close(fd);
  return e;
}

// Creates a new sibling file of `path` with `mode` (less the file-creation mask); -1 when none
// can be made. The name is unique within the process; a leftover of an earlier process with
// the same name is skipped.
int CreateSibling(const std::string& path, mode_t mode, std::string& name) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view data, mode_t new_file_mode,
                   bool* open_failed) {
  if (open_failed) *open_failed = false;
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  std::string tmp;
  int fd = CreateSibling(path, exists ? 0600 : new_file_mode, tmp);
  if (fd < 0) return RewriteInPlace(path, data, new_file_mode, open_failed);
  auto fail = [&](Status e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (exists && ::fchmod(fd, st.st_mode & 07777) != 0)
    return fail(ErrnoError("chmod " + path, errno));
  if (Status e = WriteAll(fd, data, path); !e.ok()) return fail(e);
  if (::fsync(fd) != 0) return fail(ErrnoError("fsync " + path, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("close " + path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("rename " + path, err);
  }
  return {};
}

Result<std::string> ReadFileText(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  std::string out;
  char buf[64 * 1024];
  Error err;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = ErrnoError("read " + path, errno);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!err.ok()) return Fail(err);
  return out;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write " + path, errno);
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tarvo::utils
