/*
 * Keeps the process-wide logger and turns logged values into text and JSON pairs. Readers load the
 * current logger from an atomic raw pointer without a lock, while a mutex-guarded list owns the
 * loggers and keeps that pointer valid. SetLogger extends the list before it publishes the
 * pointer. The crash-report hook is kept apart, under its own mutex.
 */
#include "lib/core/log/log.h"

#include <cmath>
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

// The static initializer runs once even when several threads make the first call, and it installs
// the fallback before it returns, so Current finds a non-null pointer from the start.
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
Arg MakeArg(char c) { return MakeArg(std::string_view(&c, 1)); }
Arg MakeArg(bool b) { return Arg{b ? "true" : "false", gojson::Json(b)}; }
Arg MakeArg(double d) {
  if (std::isnan(d)) return Arg{"NaN", gojson::Json("NaN")};
  if (std::isinf(d)) {
    std::string t = d > 0 ? "+Inf" : "-Inf";
    return Arg{t, gojson::Json(t)};
  }
  return Arg{gojson::FormatFloat(d), gojson::Json(d)};
}
// An error that is ok gives the text "<nil>" and JSON null; otherwise both forms carry its text.
Arg MakeArg(const ::tarvo::Error& e) {
  std::string t = !e.ok() ? e.text() : "<nil>";
  return Arg{t, !e.ok() ? gojson::Json(t) : gojson::Json(nullptr)};
}
Arg MakeArg(const std::exception& e) { return MakeArg(std::string_view(e.what())); }
Arg MakeArg(const gojson::Json& j) {
  return Arg{gojson::Marshal(j, {"", "", /*escape_html=*/false}), j};
}

namespace detail {
// Building the note allocates and can throw. Since the function is noexcept, that would end the
// process, so an empty string is returned instead.
std::string FormatFailure(std::string_view format, const std::exception* e) noexcept {
  try {
    return std::string(format) + "%!(PANIC=" + (e ? e->what() : "unknown") + ")";
  } catch (...) {
    return {};
  }
}
}  // namespace detail

void StdoutLog::Log(Level level, std::vector<Arg> args, const std::source_location&) {
  std::string line = StdoutPrefix(level);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += args[i].text;
  }
  line += '\n';
  // The whole line goes out in one fwrite, which locks the stream, so lines from several threads
  // do not mix.
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void StdoutLog::Logf(Level level, std::string text, const std::source_location&) {
  std::string line = StdoutPrefix(level) + text + "\n";
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

LoggingService& Current() { return *Loggers().current.load(std::memory_order_acquire); }

std::shared_ptr<LoggingService> CurrentShared() {
  Registry& r = Loggers();
  std::lock_guard lock(r.mu);
  LoggingService* cur = r.current.load(std::memory_order_acquire);
  // The atomic holds only a raw pointer, so the owning handle is found by its address.
  for (const auto& l : r.all) {
    if (l.get() == cur) return l;
  }
  return nullptr;
}

void SetLogger(const std::shared_ptr<LoggingService>& logger) {
  if (!logger) return;
  Registry& r = Loggers();
  std::lock_guard lock(r.mu);
  bool known = false;
  // Putting back a logger from CurrentShared finds it here, so the list does not grow.
  for (const auto& l : r.all) known = known || l == logger;
  if (!known) r.all.push_back(logger);
  // Pairs with the acquire load in Current: a thread that sees the new pointer also sees the
  // logger fully built.
  r.current.store(logger.get(), std::memory_order_release);
}

bool IsDebugLevel() { return Current().IsDebugLevel(); }

void Flush() { Current().Flush(); }

namespace {
struct CrashHook {
  std::mutex mu;
  CrashReportHook hook;
};
CrashHook& Crash() {
  static CrashHook* h = new CrashHook();  // usable until the very end of the process
  return *h;
}
}  // namespace

void SetCrashReportHook(CrashReportHook hook) {
  std::lock_guard lock(Crash().mu);
  Crash().hook = std::move(hook);
}

void ReportRecovered(std::string_view recovered) noexcept {
  CrashReportHook hook;
  {
    // The lock covers only the copy. The hook runs after it is released, so a hook may call
    // SetCrashReportHook without a deadlock.
    std::lock_guard lock(Crash().mu);
    hook = Crash().hook;
  }
  if (!hook) return;
  try {
    hook(recovered);
  } catch (...) {
    // A failing reporter must not add a second failure.
  }
}

}  // namespace tarvo::log
