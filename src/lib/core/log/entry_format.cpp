/*
 * Renders log entries as one line of JSON or one coloured line of text, and prepares the pieces
 * they are made of. Message arguments become a list of key and value pairs sorted by key, and a
 * source location is reduced to a short function name, file and line. Both formatters take the
 * fields that stay the same for the whole run in their constructors, so Append handles only the
 * time, level, message and source of one entry. Append adds to the caller's buffer and does not
 * clear it. The caches for timestamps and function names are per thread and need no lock.
 */
#include "lib/core/log/entry_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "lib/core/utils/quote.h"
#include "lib/core/utils/timefmt.h"

namespace tarvo::log {
namespace {

using gojson::Json;

// Taken while static objects are built, so that it is close to the real start.
[[maybe_unused]] const std::chrono::system_clock::time_point kStartTouch = ProcessStart();

// Sorts by key and removes nothing; PlainMessage has already merged repeated keys when it calls
// this.
void SortUnique(MessageRecord& rec) {
  std::stable_sort(rec.begin(), rec.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

// A JSON string without HTML escaping. Texts of plain printable ASCII (nearly every log text)
// are copied in one piece; the rest goes through the encoder's full rules.
void AppendString(std::string& out, std::string_view s) {
  bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative without this cast.
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    gojson::AppendQuoted(out, s, false);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

void AppendJsonValue(std::string& out, const Json& v) {
  if (v.is_string()) {
    AppendString(out, v.get_ref<const std::string&>());
  } else {
    out += gojson::Marshal(v, gojson::MarshalOptions{"", "", /*escape_html=*/false});
  }
}

// The local RFC 3339 text of `t`'s second, computed once per second and thread.
const std::string& TimestampText(std::chrono::system_clock::time_point t) {
  struct Cache {
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    std::string text;
  };
  // The returned reference points into this cache, so a later call on the same thread with another
  // second changes the text behind it. The smallest int64 as the starting second makes the first
  // call fill the cache.
  thread_local Cache cache;
  auto sec = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  if (sec != cache.second) {
    cache.text = utils::LocalRfc3339Seconds(t);
    cache.second = sec;
  }
  return cache.text;
}

// ANSI foreground colours: red for errors and worse, yellow for warnings, cyan for info, white for
// the rest.
int LevelColour(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error:
      return 31;
    case Level::Warn:
      return 33;
    case Level::Info:
      return 36;
    default:
      return 37;
  }
}

std::string_view LevelShort(Level level) {
  switch (level) {
    case Level::Panic:
      return "PANI";
    case Level::Fatal:
      return "FATA";
    case Level::Error:
      return "ERRO";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBU";
    case Level::Trace:
      return "TRAC";
  }
  return "UNKN";
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "é", stored as C3 A9, counts
  // as one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return gojson::FormatFloat(d);
}

// An empty tail passes too. In "f(int)::<lambda(int)>" the tail after the last ")" is ">", which
// fails, so the lambda's parameters are not mistaken for the outer list.
bool IsQualifierTail(std::string_view tail) {
  for (char c : tail) {
    if (!(c == ' ' || c == '&' || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Index of the "(" that opens the group closed at `close`, or npos.
std::size_t MatchOpen(std::string_view s, std::size_t close) {
  int depth = 0;
  // Starting at close + 1 and decrementing inside the test visits index 0 without wrapping the
  // unsigned counter. The ")" at `close` raises the depth to 1, and the "(" that brings it back to
  // 0 is the partner: for "f(g(int))" with close 8, that is index 1.
  for (std::size_t i = close + 1; i-- > 0;) {
    if (s[i] == ')') ++depth;
    if (s[i] == '(' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// Lets the name reduction tell the brackets of "operator<" or "operator()" from those that open a
// group.
bool EndsWithOperator(std::string_view s) {
  return s.size() >= 8 && s.substr(s.size() - 8) == "operator";
}

}  // namespace

std::chrono::system_clock::time_point ProcessStart() {
  // The first call fixes the moment for good; kStartTouch makes sure one happens during static
  // initialisation.
  static const auto start = std::chrono::system_clock::now();
  return start;
}

MessageRecord TextMessage(std::string text) {
  MessageRecord rec;
  rec.emplace_back("text", Json(std::move(text)));
  return rec;
}

// A single argument goes under "text"; otherwise arguments are taken in pairs. "a", 1, "b" gives a
// = 1 and b = "(MISSING)", and "a", 1, "a", 2 gives a = 2, the last value winning. No arguments
// give an empty record.
MessageRecord PlainMessage(std::vector<Arg> args) {
  if (args.size() == 1) return TextMessage(std::move(args[0].text));
  MessageRecord rec;
  // Rounds up so that an unpaired last key has room: 3 arguments need 2 entries.
  rec.reserve((args.size() + 1) / 2);
  for (std::size_t i = 0; i < args.size(); i += 2) {
    Json value = i + 1 < args.size() ? std::move(args[i + 1].json) : Json("(MISSING)");
    auto same = std::find_if(rec.begin(), rec.end(),
                             [&](const auto& kv) { return kv.first == args[i].text; });
    if (same != rec.end()) {
      same->second = std::move(value);
    } else {
      rec.emplace_back(std::move(args[i].text), std::move(value));
    }
  }
  SortUnique(rec);
  return rec;
}

std::vector<std::pair<std::string, std::string>> MetaFields(const AppInfo& app) {
  auto or_undefined = [](const std::string& v) { return v.empty() ? std::string("undefined") : v; };
  std::vector<std::pair<std::string, std::string>> meta = {
      {"version", or_undefined(app.Version)},
      {"releaseDate", or_undefined(app.ReleaseDate)},
      {std::string(kToolchainMetaKey), or_undefined(app.ToolchainVersion)},
      {"os", or_undefined(app.OS)},
  };
  // Both formatters write these fields in the order given, so the sorting has to happen here.
  std::sort(meta.begin(), meta.end());
  return meta;
}

std::string AppNameOf(const AppInfo& app, std::string_view program_arg) {
  if (!app.Name.empty()) return app.Name;
  auto slash = program_arg.rfind('/');
  // "/usr/bin/app" gives "app"; an argument without a slash is used whole.
  return std::string(slash == std::string_view::npos ? program_arg : program_arg.substr(slash + 1));
}

std::string HostIpText(const std::vector<std::string>* addresses) {
  // Null gives "unknown", whereas an empty list gives "[]".
  if (addresses == nullptr) return "unknown";
  std::string out = "[";
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    if (i > 0) out += ' ';
    out += (*addresses)[i];
  }
  return out + "]";
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

// Each part of tail_ begins with its own comma, so Append can put it straight after the meta
// object whichever fields were left out. Empty texts and zero numbers write no key.
JsonFormatter::JsonFormatter(const ContextFields& f) {
  meta_ = "{";
  for (std::size_t i = 0; i < f.meta.size(); ++i) {
    if (i > 0) meta_ += ',';
    gojson::AppendQuoted(meta_, f.meta[i].first, false);
    meta_ += ':';
    gojson::AppendQuoted(meta_, f.meta[i].second, false);
  }
  meta_ += '}';
  auto text = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    tail_ += fmt::format(",\"{}\":", key);
    gojson::AppendQuoted(tail_, v, false);
  };
  auto number = [&](std::string_view key, std::int64_t v) {
    if (v != 0) tail_ += fmt::format(",\"{}\":{}", key, v);
  };
  text("app_name", f.app_name);
  text("logger", f.logger);
  text("host", f.host);
  text("host_ip", f.host_ip);
  number("thread", f.thread);
  number("process_id", f.process_id);
}

void JsonFormatter::Append(std::string& out, const Entry& e) const {
  out += "{\"timestamp\":\"";
  out += TimestampText(e.time);  // digits, "-", ":", "T", "Z", "+": nothing to escape
  out += "\",\"loglevel\":\"";
  out += LevelName(e.level);
  out += "\",\"message\":{";
  // A missing message still writes "message":{}, so the key is present on every line.
  if (e.message != nullptr) {
    bool first = true;
    for (const auto& [key, value] : *e.message) {
      if (!first) out += ',';
      first = false;
      AppendString(out, key);
      out += ':';
      AppendJsonValue(out, value);
    }
  }
  out += "},\"meta\":";
  out += meta_;
  out += tail_;
  if (!e.source.empty()) {
    out += ",\"source\":";
    AppendString(out, e.source);
  }
  out += "}\n";
}

TextFormatter::TextFormatter(const ContextFields& fields) : fields_(fields) {
  meta_text_ = "map[";
  for (std::size_t i = 0; i < fields_.meta.size(); ++i) {
    if (i > 0) meta_text_ += ' ';
    meta_text_ += fields_.meta[i].first + ":" + fields_.meta[i].second;
  }
  meta_text_ += ']';
}

void TextFormatter::Append(std::string& out, const Entry& e) const {
  int colour = LevelColour(e.level);
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(e.time - ProcessStart()).count();
  // An error logged seven seconds after the start begins with a red "ERRO" followed by "[0007] ".
  out += fmt::format("\x1b[{}m{}\x1b[0m[{:04d}] ", colour, LevelShort(e.level), elapsed);
  out += e.source;
  // Pads the source to 44 characters, counted as code points so that multi-byte names line up. A
  // longer source is not cut, and the blank added afterwards still separates it from the fields.
  for (std::size_t n = RuneCount(e.source); n < 44; ++n) out += ' ';
  out += ' ';

  std::string message = "map[";
  if (e.message != nullptr) {
    bool first = true;
    for (const auto& [key, value] : *e.message) {
      if (!first) message += ' ';
      first = false;
      message += key + ":" + GoValueText(value);
    }
  }
  message += ']';

  // Keys in ascending order.
  const std::pair<std::string_view, std::string> fields[] = {
      {"app_name", fields_.app_name},
      {"host", fields_.host},
      {"host_ip", fields_.host_ip},
      {"logger", fields_.logger},
      {"message", std::move(message)},
      {"meta", meta_text_},
      {"process_id", std::to_string(fields_.process_id)},
      {"thread", std::to_string(fields_.thread)},
  };
  for (const auto& [key, value] : fields) {
    out += fmt::format(" \x1b[{}m{}\x1b[0m=", colour, key);
    AppendTextValue(out, value);
  }
  out += '\n';
}

// Recurses through arrays and objects, writing object keys in sorted order:
// {"b":[1,true],"a":null} becomes "map[a:<nil> b:[1 true]]". Strings are inserted without quotes;
// AppendTextValue quotes the finished text as a whole.
std::string GoValueText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get_ref<const std::string&>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return FloatText(v.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += GoValueText(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::vector<std::pair<std::string, const Json*>> items;
      // The pointers refer into `v`, which outlives the list, so sorting moves no JSON values.
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
      std::stable_sort(items.begin(), items.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string out = "map[";
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ' ';
        out += items[i].first + ":" + GoValueText(*items[i].second);
      }
      return out + "]";
    }
    case Json::value_t::binary:
      return "[]";
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "<nil>";
  }
  return "<nil>";
}

void AppendTextValue(std::string& out, std::string_view text) {
  // Empty text passes as bare and writes nothing after the "=". The brackets of "map[...]" are not
  // in the set, so message and meta are always quoted.
  bool bare = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
  });
  if (bare) {
    out += text;
  } else {
    out += utils::Quote(text);
  }
}

// Cuts from both ends, then cleans the middle: "void ns::A::g(int) const" loses its parameter list
// and qualifier, then "void ", leaving "ns::A::g". The parameters have to go first, or a blank
// after the list, as in ") const", would be taken for the end of the return type.
std::string QualifiedFunctionName(std::string_view sig) {
  // Template bindings: "f(T) [with T = int]".
  if (auto with = sig.find(" [with "); with != std::string_view::npos) sig = sig.substr(0, with);
  // The parameter list: the last group, followed by nothing but qualifiers ("const", "&").
  if (auto close = sig.rfind(')');
      close != std::string_view::npos && IsQualifierTail(sig.substr(close + 1))) {
    // A group opening at index 0 is kept, because cutting there would leave no name.
    if (auto open = MatchOpen(sig, close); open != std::string_view::npos && open > 0) {
      sig = sig.substr(0, open);
    }
  }
  // The return type and specifiers: everything up to the last blank outside brackets.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    char c = sig[i];
    if (c == '(' || c == '<' || c == '[' || c == '{') {
      // The "<" of "operator<" opens nothing; counting it would hide later blanks from the search.
      if (!(c == '<' && EndsWithOperator(sig.substr(0, i)))) ++depth;
    } else if (c == ')' || c == '>' || c == ']' || c == '}') {
      // The ">" of "->" closes nothing, and the depth test keeps an unmatched closer such as
      // "operator>" from driving the count below zero.
      if (depth > 0 && !(c == '>' && i > 0 && sig[i - 1] == '-')) --depth;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
    }
  }
  sig = sig.substr(start);
  // Parameter lists of enclosing functions and lambdas: "f(int)::<lambda(int)>" → "f::<lambda>".
  std::string out;
  out.reserve(sig.size());
  constexpr std::string_view kAnonymous = "(anonymous namespace)";  // clang's spelling
  for (std::size_t i = 0; i < sig.size(); ++i) {
    if (sig.substr(i).starts_with(kAnonymous)) {
      out += kAnonymous;
      i += kAnonymous.size() - 1;
      continue;
    }
    bool follows_name = !out.empty() && (std::isalnum(static_cast<unsigned char>(out.back())) ||
                                         out.back() == '_' || out.back() == '>');
    // Only brackets right after a name or a template's ">" are parameter lists. "bool
    // A::operator()(int)" has lost "(int)" above, and the check for "operator" keeps the remaining
    // pair, giving "A::operator()".
    if (sig[i] == '(' && follows_name && !EndsWithOperator(out)) {
      int d = 0;
      std::size_t j = i;
      for (; j < sig.size(); ++j) {
        if (sig[j] == '(') ++d;
        if (sig[j] == ')' && --d == 0) break;
      }
      if (j == sig.size()) {  // unbalanced: keep the rest as it is
        out += sig.substr(i);
        break;
      }
      // Stops on the closing bracket; the loop's own increment then steps past it.
      i = j;
      continue;
    }
    out += sig[i];
  }
  return out;
}

std::string SourceText(const std::source_location& where) {
  const char* fn = where.function_name();
  std::string_view file = where.file_name() ? where.file_name() : "";
  if ((fn == nullptr || *fn == '\0') && file.empty()) return "cannot define source";
  // Compiler signatures are static texts: their reduced form is worth keeping per thread.
  thread_local std::unordered_map<const char*, std::string> names;
  // Looks up by address, not by content, which is quick and relies on the signature staying in
  // place for the whole run.
  auto it = names.find(fn);
  if (it == names.end()) {
    // Bounds the memory of each thread. Clearing comes before the insertion, so `it` refers to an
    // entry that is still there when the text is formatted.
    if (names.size() > 4096) names.clear();
    it = names.emplace(fn, QualifiedFunctionName(fn ? fn : "")).first;
  }
  auto slash = file.rfind('/');
  if (slash != std::string_view::npos) file = file.substr(slash + 1);
  return fmt::format("{} at {}:{}", it->second, file, where.line());
}

}  // namespace tarvo::log
