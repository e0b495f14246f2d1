#include "lib/core/log/log.h"

#include <mutex>

namespace tarvo::log {
namespace {

const char* StdoutPrefix(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error:
      return "Error: ";
    case Level::Warn:
      return "Warn: ";
    case Level::Info:
      return "Info: ";
    case Level::Debug:
      return "Debug: ";
    case Level::Trace:
      return "Trace: ";
  }
  return "";
}

struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<LoggingService>> all;  // every logger ever set stays alive
  std::atomic<LoggingService*> current{nullptr};
};

Registry& Loggers() {
  static Registry* r = [] {
    auto* reg = new Registry();  // lives for the whole process: loggers are used until exit
    auto fallback = std::make_shared<StdoutLog>();
    reg->all.push_back(fallback);
    reg->current.store(fallback.get());
    return reg;
  }();
  return *r;
}

}  // namespace

Arg MakeArg(std::string_view s) { return Arg{std::string(s), gojson::Json(std::string(s))}; }
Arg MakeArg(bool b) { return Arg{b ? "true" : "false", gojson::Json(b)}; }
Arg MakeArg(double d) { return Arg{gojson::FormatFloat(d), gojson::Json(d)}; }
Arg MakeArg(const ::tarvo::Error& e) {
  std::string t = e ? e.text() : "<nil>";
  return Arg{t, e ? gojson::Json(t) : gojson::Json(nullptr)};
}
Arg MakeArg(const gojson::Json& j) { return Arg{gojson::Marshal(j), j}; }

void StdoutLog::Log(Level level, std::vector<Arg> args, const std::source_location&) {
  std::string line = StdoutPrefix(level);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += args[i].text;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void StdoutLog::Logf(Level level, std::string text, const std::source_location&) {
  std::string line = StdoutPrefix(level) + text + "\n";
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

LoggingService& Current() { return *Loggers().current.load(std::memory_order_acquire); }

void SetLogger(std::shared_ptr<LoggingService> logger) {
  if (!logger) return;
  Registry& r = Loggers();
  std::lock_guard lock(r.mu);
  r.all.push_back(logger);
  r.current.store(logger.get(), std::memory_order_release);
}

bool IsDebugLevel() { return Current().IsDebugLevel(); }

}  // namespace tarvo::log
