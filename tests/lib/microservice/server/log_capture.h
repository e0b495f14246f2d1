// Records every log line while it is alive (and still prints it), then puts a plain standard
// output logger back.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/core/log/log.h"

namespace tarvo::httpserver::testing {

class CapturingLog : public log::LoggingService {
 public:
  struct Line {
    log::Level level;
    std::vector<std::string> args;  // plain calls: each argument's text
    std::string text;               // the whole line's text
  };

  void Log(log::Level level, std::vector<log::Arg> args,
           const std::source_location& where) override {
    Line line{level, {}, {}};
    for (auto& a : args) {
      if (!line.text.empty()) line.text += ' ';
      line.text += a.text;
      line.args.push_back(a.text);
    }
    out_.Log(level, std::move(args), where);
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  void Logf(log::Level level, std::string text, const std::source_location& where) override {
    Line line{level, {}, text};
    out_.Logf(level, std::move(text), where);
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  bool Enabled(log::Level) const override { return true; }
  bool IsDebugLevel() const override { return true; }
  void UpdateSettings(const Configurable&) override {}

  std::vector<Line> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // How many lines of `level` have exactly the plain arguments `args`.
  int CountPlain(log::Level level, const std::vector<std::string>& args) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
      return l.level == level && l.args == args;
    }));
  }
  // How many lines of `level` contain `part` in their text.
  int CountContaining(log::Level level, const std::string& part) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
      return l.level == level && l.text.find(part) != std::string::npos;
    }));
  }

 private:
  log::StdoutLog out_;
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Installs a CapturingLog for the scope.
class ScopedLogCapture {
 public:
  ScopedLogCapture() : log_(std::make_shared<CapturingLog>()) { log::SetLogger(log_); }
  ~ScopedLogCapture() { log::SetLogger(std::make_shared<log::StdoutLog>()); }
  CapturingLog& operator*() { return *log_; }
  CapturingLog* operator->() { return log_.get(); }

 private:
  std::shared_ptr<CapturingLog> log_;
};

}  // namespace tarvo::httpserver::testing
