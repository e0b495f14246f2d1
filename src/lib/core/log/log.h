// The process-wide logger.
//
// Every component logs through the module functions below, which forward to the current
// `LoggingService` (a `StdoutLog` from process start until the structured logger is set up).
// Plain variants take any values (`log::Info("key", value)`); formatted variants take a {fmt}
// format (`log::Infof("port {} busy", 80)`). Both record the caller's function, file and line.
// A call whose level is off costs two atomic loads: nothing is formatted or converted.
//
// Logging never throws into its caller: a value whose conversion throws is written as a
// "%!v(PANIC=...)" text, and a line that cannot be written at all is dropped.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <concepts>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/core/contracts/configurable.h"
#include "lib/core/errors/error.h"
#include "lib/core/utils/gojson.h"

namespace tarvo::log {

// The back end's level numbers: a logger at level n emits entries of level n and below.
enum class Level : int {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warn = 3,
  Info = 4,
  Debug = 5,
  Trace = 6
};

// One argument of a plain log call: its text form and its JSON form.
struct Arg {
  std::string text;
  gojson::Json json;
};

Arg MakeArg(std::string_view s);
inline Arg MakeArg(const std::string& s) { return MakeArg(std::string_view(s)); }
inline Arg MakeArg(const char* s) { return MakeArg(std::string_view(s ? s : "")); }
Arg MakeArg(char c);
Arg MakeArg(bool b);
// NaN and the infinities have no JSON form: they are written as text ("NaN", "+Inf", "-Inf").
Arg MakeArg(double d);
Arg MakeArg(const ::tarvo::Error& e);
Arg MakeArg(const std::exception& e);
Arg MakeArg(const gojson::Json& j);
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) Arg MakeArg(T v) {
  return Arg{std::to_string(v), gojson::Json(v)};
}
template <typename T>
concept Describable = requires(const T& t) {
  { t.Describe() } -> std::convertible_to<std::string>;
};
template <Describable T>
Arg MakeArg(const T& v) {
  std::string d = v.Describe();
  return Arg{d, gojson::Json(d)};
}
// Anything else that {fmt} can print is logged as its text.
template <typename T>
requires(!Describable<T> && !std::is_arithmetic_v<T> && !std::is_enum_v<T> &&
         !std::convertible_to<const T&, std::string_view> &&
         !std::convertible_to<const T&, const gojson::Json&> &&
         !std::derived_from<T, std::exception> && !std::same_as<T, ::tarvo::Error> &&
         fmt::is_formattable<T>::value) Arg MakeArg(const T& v) {
  std::string s = fmt::format("{}", v);
  return Arg{s, gojson::Json(s)};
}

class LoggingService {
 public:
  virtual ~LoggingService() = default;
  // A plain call: the arguments as given.
  virtual void Log(Level level, std::vector<Arg> args, const std::source_location& where) = 0;
  // A formatted call: the filled format.
  virtual void Logf(Level level, std::string text, const std::source_location& where) = 0;
  // True when an entry of `level` would be written anywhere.
  virtual bool Enabled(Level level) const = 0;
  virtual bool IsDebugLevel() const = 0;
  virtual void UpdateSettings(const Configurable& settings) = 0;
  // Returns after every line logged before the call has been written out.
  virtual void Flush() {}
};

// The fallback from process start: a prefix and the arguments on standard output, no filter.
class StdoutLog : public LoggingService {
 public:
  explicit StdoutLog(std::FILE* out = stdout) : out_(out) {}
  void Log(Level level, std::vector<Arg> args, const std::source_location& where) override;
  void Logf(Level level, std::string text, const std::source_location& where) override;
  bool Enabled(Level) const override { return true; }
  bool IsDebugLevel() const override { return debug_; }
  void UpdateSettings(const Configurable&) override {}
  void Flush() override { std::fflush(out_); }

 private:
  bool debug_ = true;
  std::FILE* out_;
};

// The current process-wide logger (never null).
LoggingService& Current();
// The same logger as a shared handle (to put it back after a temporary replacement).
std::shared_ptr<LoggingService> CurrentShared();
// Replaces the process-wide logger; done during start-up only. The previous one stays alive,
// so a thread that still holds a reference to it can finish its call.
void SetLogger(const std::shared_ptr<LoggingService>& logger);

bool IsDebugLevel();
// Flushes the process-wide logger.
void Flush();

// The optional crash-report hook: receives the text of a value recovered from a failure that
// would otherwise have ended a request or command. Nothing registers one in this program;
// `ReportRecovered` then does nothing.
using CrashReportHook = std::function<void(std::string_view recovered)>;
void SetCrashReportHook(CrashReportHook hook);
void ReportRecovered(std::string_view recovered) noexcept;

// A {fmt} format string that also records where the call was made.
template <typename... Args>
struct FormatAt {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location where = std::source_location::current())
      : format(s), where(where) {}
  fmt::format_string<Args...> format;
  std::source_location where;
};

namespace detail {
// The argument's conversion, with a throwing conversion written as Go writes a panicking one.
template <typename T>
Arg SafeArg(const T& v) {
  try {
    return MakeArg(v);
  } catch (const std::exception& e) {
    std::string text = "%!v(PANIC=" + std::string(e.what()) + ")";
    return Arg{text, gojson::Json(text)};
  } catch (...) {
    return Arg{"%!v(PANIC=unknown)", gojson::Json("%!v(PANIC=unknown)")};
  }
}
// Called when formatting threw: the bare format with a note, so the line is not lost.
std::string FormatFailure(std::string_view format, const std::exception* e) noexcept;
}  // namespace detail

// Logs a formatted line attributed to `where`. For helpers that log on behalf of their caller
// (they take a `std::source_location` defaulted at the call site and hand it on here).
template <typename... Args>
void LogfAt(Level level, const std::source_location& where, fmt::format_string<Args...> f,
            Args&&... args) noexcept {
  try {
    LoggingService& l = Current();
    if (!l.Enabled(level)) return;
    std::string text;
    try {
      text = fmt::format(f, std::forward<Args>(args)...);
    } catch (const std::exception& e) {
      fmt::string_view raw(f);
      text = detail::FormatFailure(std::string_view(raw.data(), raw.size()), &e);
    }
    l.Logf(level, std::move(text), where);
  } catch (...) {
    // Out of memory while logging: the line is lost, the caller goes on.
  }
}

// Logs a plain line attributed to `where`.
template <typename... Args>
void LogAt(Level level, const std::source_location& where, const Args&... args) noexcept {
  try {
    LoggingService& l = Current();
    if (!l.Enabled(level)) return;
    l.Log(level, std::vector<Arg>{detail::SafeArg(args)...}, where);
  } catch (...) {
  }
}

#define TARVO_LOG_FORMATTED(Name, LevelValue)                                     \
  template <typename... Args>                                                     \
  void Name(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) noexcept { \
    LogfAt<Args...>(LevelValue, f.where, f.format, std::forward<Args>(args)...);  \
  }
TARVO_LOG_FORMATTED(Errorf, Level::Error)
TARVO_LOG_FORMATTED(Warnf, Level::Warn)
TARVO_LOG_FORMATTED(Infof, Level::Info)
TARVO_LOG_FORMATTED(Debugf, Level::Debug)
TARVO_LOG_FORMATTED(Tracef, Level::Trace)
#undef TARVO_LOG_FORMATTED

// Plain variants are types so that the caller's location can follow a pack of arguments.
#define TARVO_LOG_PLAIN(Name, LevelValue)                                                     \
  template <typename... Args>                                                                 \
  struct Name {                                                                               \
    Name(const Args&... args, std::source_location where = std::source_location::current()) { \
      LogAt(LevelValue, where, args...);                                                      \
    }                                                                                         \
  };                                                                                          \
  template <typename... Args>                                                                 \
  Name(const Args&...) -> Name<Args...>;
TARVO_LOG_PLAIN(Error, Level::Error)
TARVO_LOG_PLAIN(Warn, Level::Warn)
TARVO_LOG_PLAIN(Info, Level::Info)
TARVO_LOG_PLAIN(Debug, Level::Debug)
TARVO_LOG_PLAIN(Trace, Level::Trace)
#undef TARVO_LOG_PLAIN

}  // namespace tarvo::log
