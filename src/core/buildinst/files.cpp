#include "core/buildinst/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>

#include "lib/core/build/build.h"
#include "lib/core/log/log.h"

namespace tarvo::buildinst {
namespace {

constexpr std::size_t kCopyBufferSize = 256 * 1024;

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { Close(); }

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close reports EINTR: never retry.
  int rc = ::close(Release());
  return rc == 0 ? 0 : errno;
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write " + path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> ReadSome(int fd, char* buffer, std::size_t size, const std::string& path) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError("read " + path, errno));
  }
}

Error CopyFile(const std::string& destination, const std::string& source) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    return Errorf("open source file {}, error: {}", source, ErrnoError("open " + source, errno));
  }
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) {
    return Errorf("create destination file {}, error: {}", destination,
                  ErrnoError("open " + destination, errno));
  }
  auto buffer = std::make_unique<char[]>(kCopyBufferSize);
  for (;;) {
    auto n = ReadSome(in.get(), buffer.get(), kCopyBufferSize, source);
    if (!n) return Errorf("copy file error: {}", n.error());
    if (*n == 0) break;
    if (Error err = WriteAll(out.get(), std::string_view(buffer.get(), *n), destination)) {
      return Errorf("copy file error: {}", err);
    }
  }
  // A delayed write error (quota, network file system) shows only here.
  if (int err = out.Close(); err != 0) {
    return Errorf("copy file error: {}", ErrnoError("close " + destination, err));
  }
  return {};
}

Error RemoveDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    Error err = ErrnoError("remove " + path, ec.value());
    if (std::string_view(build::kOperationSystem) == "windows" &&
        err.text().find("is being used") != std::string::npos) {
      log::Warnf("removing error (error will be skipped): {} ({})", err, path);
      std::error_code ignored;
      std::filesystem::rename(path, path + "-remove-it", ignored);
      return {};
    }
    return err;
  }
  log::Infof("directory {} is deleted", path);
  return {};
}

std::string OneLevelUp(const std::string& dir) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  std::string_view d(dir);
  auto first = d.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  d = d.substr(first, d.find_last_not_of(kBlanks) - first + 1);
  while (!d.empty() && d.back() == '/') d.remove_suffix(1);
  auto last = d.rfind('/');
  if (last == std::string_view::npos) return std::string(d);
  return std::string(d.substr(0, last));
}

}  // namespace tarvo::buildinst
