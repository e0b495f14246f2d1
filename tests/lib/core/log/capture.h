// Test support: a structured logger whose output streams are files in a temporary folder, and
// a guard that puts the previous process-wide logger back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/core/log/config.h"
#include "lib/core/log/log.h"
#include "lib/core/log/standard_logger.h"
#include "testutil/tempdir.h"

namespace tarvo::log::testing {

// Restores the process-wide logger on destruction.
class LoggerGuard {
 public:
  LoggerGuard() : saved_(CurrentShared()) {}
  ~LoggerGuard() {
    if (saved_) SetLogger(saved_);
  }
  LoggerGuard(const LoggerGuard&) = delete;
  LoggerGuard& operator=(const LoggerGuard&) = delete;

 private:
  std::shared_ptr<LoggingService> saved_;
};

// Fixed context fields, so that whole lines can be compared.
inline ContextFields FixedFields() {
  ContextFields f;
  AppInfo app;
  app.Version = "v1.2.3";
  app.ReleaseDate = "abc <&> 2024";
  app.OS = "darwin";
  f.meta = MetaFields(app);
  f.app_name = "tester";
  f.logger = std::string(kLoggerText);
  f.host = "box";
  f.host_ip = "[10.0.0.1 10.0.0.2]";
  f.thread = 77;
  f.process_id = 4242;
  return f;
}

// Standard error and standard output of a logger, as files in a temporary folder.
class Streams {
 public:
  Streams() {
    err_fd_ = ::open((dir_ / "stderr.txt").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    out_fd_ = ::open((dir_ / "stdout.txt").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  ~Streams() {
    ::close(err_fd_);
    ::close(out_fd_);
  }
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  LogStreams fds() const { return LogStreams{err_fd_, out_fd_}; }
  // What the process-wide logger wrote so far.
  std::string err() const {
    Flush();
    return tarvo::testing::ReadFile(dir_ / "stderr.txt");
  }
  std::string out() const {
    Flush();
    return tarvo::testing::ReadFile(dir_ / "stdout.txt");
  }
  const tarvo::testing::TempDir& dir() const { return dir_; }

 private:
  tarvo::testing::TempDir dir_;
  int err_fd_ = -1;
  int out_fd_ = -1;
};

// Points standard error (descriptor 2) at a file for the life of the object.
class StderrToFile {
 public:
  explicit StderrToFile(std::string path) : path_(std::move(path)) {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

  std::string text() const {
    Flush();
    return tarvo::testing::ReadFile(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// A file after the process-wide logger has written everything out.
inline std::string FlushedFile(const std::string& path) {
  Flush();
  return tarvo::testing::ReadFile(path);
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A log configuration writing into `dir` at `level`.
inline Config FileConfig(const std::string& dir, const std::string& level,
                         const std::string& format = "JSON") {
  Config c;
  c.Level = level;
  c.Target = "FILE";
  c.Format = format;
  c.LogDir = dir;
  c.LogFileName = "unit";
  return c;
}

}  // namespace tarvo::log::testing
