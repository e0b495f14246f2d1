#include "lib/core/awss3/download_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "lib/core/awss3/objects.h"
#include "lib/core/awss3/session.h"
#include "lib/core/build/settings.h"
#include "lib/core/log/log.h"

namespace tarvo::awss3 {
namespace {

// Creates `dir` and its missing parents with 0755; an existing folder is fine.
Status MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir " + dir, ENOTDIR));
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(dir.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir " + dir, errno));
  }
  return {};
}

// A temporary file that is removed unless it was renamed into place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Status Create(const std::string& folder, const std::string& base) {
    std::string tmpl = folder + "/." + base + ".download-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return Fail(ErrnoError("open " + tmpl, errno));
    fd_ = fd;
    path_ = tmpl;
    return {};
  }

  int fd() const { return fd_; }

  Status WriteAll(const char* data, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(ErrnoError("write " + path_, errno));
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }

  Status Close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(ErrnoError("close " + path_, errno));
    return {};
  }

  Status RenameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return Fail(ErrnoError("rename " + path_ + " " + target, errno));
    }
    path_.clear();
    return {};
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// Copies the whole body into the file. A read that fails because the context ended reports the
// context's reason rather than the transfer's.
Status CopyBody(const Context& ctx, httpclient::BodyReader& body, TempFile& file,
                const DownloadProgress& progress) {
  std::vector<char> buf(std::size_t(64) << 10);
  for (;;) {
    auto n = body.Read(buf);
    if (!n) return Fail(ctx.Done() ? ctx.Err() : n.error());
    if (*n == 0) return {};
    if (auto w = file.WriteAll(buf.data(), *n); !w) return w;
    if (progress) progress(*n);
  }
}

// Makes a completed rename survive a crash; a failure changes nothing that was written.
void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status DownloadFile(const Context& ctx, const build::Settings& settings,
                    const std::string& local_file, const std::string& remote_key, Limits limits,
                    const DownloadProgress& progress) {
  log::Warnf("sendlog uses an old request");
  auto session = AwsSessionForDownload(settings, limits);
  if (!session) return WrapErrorf(session.error(), "connectin to AWS error: {}", session.error());

  // The folder is everything before the last "/"; "/" itself for a file directly under the root.
  auto slash = local_file.find_last_of('/');
  std::string folder = slash == std::string::npos ? std::string(".")
                       : slash == 0               ? std::string("/")
                                                  : local_file.substr(0, slash);
  std::string base = slash == std::string::npos ? local_file : local_file.substr(slash + 1);
  if (folder != ".") {
    if (auto made = MkdirAll(folder); !made) {
      return WrapErrorf(made.error(), "creation folder error: {} ({})", made.error(), folder);
    }
  }

  TempFile tmp;
  if (auto created = tmp.Create(folder, base); !created) {
    return WrapErrorf(created.error(), "creation file error: {} ({})", created.error(), local_file);
  }

  auto object = GetObject(ctx, *session, settings.AwsDownloadBucket, remote_key);
  if (!object) return WrapErrorf(object.error(), "downloading file error: {}", object.error());

  if (auto copied = CopyBody(ctx, *object->body, tmp, progress); !copied) {
    return WrapErrorf(copied.error(), "saving file error: {}", copied.error());
  }
  object->body->Close();

  auto since_epoch = object->last_modified.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(secs.count());
  times[0].tv_nsec = static_cast<long>(nanos.count());
  times[1] = times[0];
  if (::futimens(tmp.fd(), times) != 0) {
    Error cause = ErrnoError("chtimes " + local_file, errno);
    return WrapErrorf(cause, "setting modification time for file error: {}", cause);
  }
  if (::fsync(tmp.fd()) != 0) {
    Error cause = ErrnoError("sync " + local_file, errno);
    return WrapErrorf(cause, "saving file error: {}", cause);
  }
  if (auto closed = tmp.Close(); !closed) {
    return WrapErrorf(closed.error(), "saving file error: {}", closed.error());
  }
  if (auto renamed = tmp.RenameTo(local_file); !renamed) {
    return WrapErrorf(renamed.error(), "saving file error: {}", renamed.error());
  }
  SyncFolder(folder);
  return {};
}

}  // namespace tarvo::awss3
