// The process-wide logger.
//
// Every component logs through the module functions below, which forward to the current
// `LoggingService` (a `StdoutLog` from process start until the structured logger is set up).
// Plain variants take any values (`log::Info("key", value)`); formatted variants take a {fmt}
// format (`log::Infof("port {} busy", 80)`). Both record the caller's function, file and line.
// A formatted call whose level is off costs one atomic load: nothing is formatted.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <concepts>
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
enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

// One argument of a plain log call: its text form and its JSON form.
struct Arg {
  std::string text;
  gojson::Json json;
};

Arg MakeArg(std::string_view s);
inline Arg MakeArg(const std::string& s) { return MakeArg(std::string_view(s)); }
inline Arg MakeArg(const char* s) { return MakeArg(std::string_view(s ? s : "")); }
Arg MakeArg(bool b);
Arg MakeArg(double d);
Arg MakeArg(const ::tarvo::Error& e);
Arg MakeArg(const gojson::Json& j);
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
Arg MakeArg(T v) {
  return Arg{std::to_string(v), gojson::Json(v)};
}
template <typename T>
  requires requires(const T& t) { { t.Describe() } -> std::convertible_to<std::string>; }
Arg MakeArg(const T& v) {
  std::string d = v.Describe();
  return Arg{d, gojson::Json(d)};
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

 private:
  bool debug_ = true;
  std::FILE* out_;
};

// The current process-wide logger (never null).
LoggingService& Current();
// Replaces the process-wide logger; done during start-up only. The previous one stays alive.
void SetLogger(std::shared_ptr<LoggingService> logger);

bool IsDebugLevel();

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
template <typename... Args>
void Formatted(Level level, const FormatAt<Args...>& f, Args&&... args) {
  LoggingService& l = Current();
  if (!l.Enabled(level)) return;
  l.Logf(level, fmt::format(f.format, std::forward<Args>(args)...), f.where);
}
template <typename... Args>
void Plain(Level level, const std::source_location& where, const Args&... args) {
  LoggingService& l = Current();
  if (!l.Enabled(level)) return;
  l.Log(level, std::vector<Arg>{MakeArg(args)...}, where);
}
}  // namespace detail

#define TARVO_LOG_FORMATTED(Name, LevelValue)                                       \
  template <typename... Args>                                                       \
  void Name(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {            \
    detail::Formatted<Args...>(LevelValue, f, std::forward<Args>(args)...);         \
  }
TARVO_LOG_FORMATTED(Errorf, Level::Error)
TARVO_LOG_FORMATTED(Warnf, Level::Warn)
TARVO_LOG_FORMATTED(Infof, Level::Info)
TARVO_LOG_FORMATTED(Debugf, Level::Debug)
TARVO_LOG_FORMATTED(Tracef, Level::Trace)
#undef TARVO_LOG_FORMATTED

// Plain variants are types so that the caller's location can follow a pack of arguments.
#define TARVO_LOG_PLAIN(Name, LevelValue)                                                \
  template <typename... Args>                                                            \
  struct Name {                                                                          \
    Name(const Args&... args, std::source_location where = std::source_location::current()) { \
      detail::Plain(LevelValue, where, args...);                                         \
    }                                                                                    \
  };                                                                                     \
  template <typename... Args>                                                            \
  Name(const Args&...) -> Name<Args...>;
TARVO_LOG_PLAIN(Error, Level::Error)
TARVO_LOG_PLAIN(Warn, Level::Warn)
TARVO_LOG_PLAIN(Info, Level::Info)
TARVO_LOG_PLAIN(Debug, Level::Debug)
TARVO_LOG_PLAIN(Trace, Level::Trace)
#undef TARVO_LOG_PLAIN

}  // namespace tarvo::log
