// Formatting of one log entry: the JSON line, the coloured text line and the source text.
//
// A JSON line is one object with the keys "timestamp", "loglevel", "message", "meta",
// "app_name", "logger", "host", "host_ip", "thread", "process_id", "source" in this order (the
// last seven left out when empty or 0), no spaces, HTML characters written as they are, ended
// by "\n". Inside "message" and "meta" the keys stand in ascending byte order.
#pragma once

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/log/config.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/gojson.h"

namespace tarvo::log {

// The text of "logger" and the key of the tool-chain version inside "meta".
inline constexpr std::string_view kLoggerText = "tarvo/log.StandardLogger";
inline constexpr std::string_view kToolchainMetaKey = "toolchainVersion";

// The message record of one call: keys in ascending byte order, each key once.
using MessageRecord = std::vector<std::pair<std::string, gojson::Json>>;

// {"text": text}: the record of a formatted call.
MessageRecord TextMessage(std::string text);
// The record of a plain call: exactly one argument gives {"text": its text form}; otherwise the
// arguments are key/value pairs (key: text form, value: JSON form), a last key without a value
// gets "(MISSING)", and a repeated key keeps its last value.
MessageRecord PlainMessage(std::vector<Arg> args);

// The fields that every line of one logger carries, fixed when the logger is set up.
struct ContextFields {
  std::vector<std::pair<std::string, std::string>> meta;  // sorted by key
  std::string app_name;
  std::string logger;
  std::string host;
  std::string host_ip;
  std::int64_t thread = 0;
  std::int64_t process_id = 0;
};

// "meta": version, release date, tool-chain version and OS; an empty value becomes "undefined".
std::vector<std::pair<std::string, std::string>> MetaFields(const AppInfo& app);
// The application's name, or the base name of `program_arg` (the first command-line argument).
std::string AppNameOf(const AppInfo& app, std::string_view program_arg);
// "[a b]" for the host's addresses; "unknown" when the look-up failed (no value).
std::string HostIpText(const std::vector<std::string>* addresses);

// "error", "warning", "info", "debug", "trace" (and "panic", "fatal").
std::string_view LevelName(Level level);

// One entry as the formatters see it.
struct Entry {
  Level level = Level::Info;
  std::chrono::system_clock::time_point time;
  const MessageRecord* message = nullptr;
  std::string_view source;
};

class JsonFormatter {
 public:
  explicit JsonFormatter(const ContextFields& fields);
  // Appends the entry's line, "\n" included.
  void Append(std::string& out, const Entry& e) const;

 private:
  std::string meta_;  // "meta" value
  std::string tail_;  // the context keys after "meta", each with its leading comma
};

// The coloured text line: level (four letters, coloured), "[" seconds since process start
// "]", the source in 44 columns, then " key=value" for every field in ascending key order.
class TextFormatter {
 public:
  explicit TextFormatter(const ContextFields& fields);
  void Append(std::string& out, const Entry& e) const;

 private:
  ContextFields fields_;
  std::string meta_text_;
};

// Go's "%v" text of a JSON value: strings bare, null "<nil>", arrays "[a b]", objects
// "map[k:v ...]" with sorted keys.
std::string GoValueText(const gojson::Json& value);
// Appends `text` as a text-format value: bare when it holds only letters, digits and
// "-./@^_+", else double-quoted with Go escapes.
void AppendTextValue(std::string& out, std::string_view text);

// The qualified name of a function from its compiler signature: return type, parameter lists
// and template bindings dropped ("void a::B::f(int) const" → "a::B::f",
// "a::f(int)::<lambda(int)>" → "a::f::<lambda>").
std::string QualifiedFunctionName(std::string_view signature);
// "%s at %s:%d": function, base name of the file, line; "cannot define source" when the
// location is empty.
std::string SourceText(const std::source_location& where);

// The moment the program started (as the logging module first saw it).
std::chrono::system_clock::time_point ProcessStart();

}  // namespace tarvo::log
