/*
 * Writes JSON values as text in Go's format, parses text with a nesting limit, and reads object
 * members into typed variables with Go's error wording. `Marshal` hands the value to the recursive
 * `Write`, which leaves strings to `AppendQuoted` and doubles to `FormatFloat`. The typed readers
 * of `ObjectReader` pass a callback that checks the JSON type before it assigns, and build their
 * errors through `UnmarshalTypeError`, which uses `Marshal` again to show a rejected number.
 */
#include "lib/core/utils/gojson.h"

#include <charconv>
#include <cmath>

namespace tarvo::gojson {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// `depth` is the level of the value's own closing bracket, and its children sit one deeper. With
// an indent of two spaces, {"a":[1]} puts "a" after 2 spaces, 1 after 4, the ']' after 2 and the
// '}' after none. The prefix follows each newline, so the first line has none.
void Write(std::string& out, const Json& v, const MarshalOptions& o, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out += o.prefix;
    for (int i = 0; i < d; ++i) out += o.indent;
  };
  const bool pretty = !o.indent.empty() || !o.prefix.empty();
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      out += FormatFloat(v.get<double>());
      break;
    case Json::value_t::string:
      AppendQuoted(out, v.get_ref<const std::string&>(), o.escape_html);
      break;
    case Json::value_t::binary:
      out += "null";
      break;
    case Json::value_t::array: {
      // An empty array or object stays on one line even in the indented layout.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        Write(out, e, o, depth + 1);
      }
      if (pretty) newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        AppendQuoted(out, it.key(), o.escape_html);
        out += pretty ? ": " : ":";
        Write(out, it.value(), o, depth + 1);
      }
      if (pretty) newline(depth);
      out += '}';
      break;
    }
  }
}

// The first bracket of `text` that opens a level deeper than Go allows, or 0; brackets in
// strings do not count. The text need not be valid JSON.
char BracketBeyondMaxDepth(std::string_view text) {
  // Runs before the real parser and only counts brackets, so text that nests too deeply gets the
  // depth error even if it is malformed elsewhere.
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // Skipping the character after a backslash keeps an escaped quote from ending the string
        // early.
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxParseDepth) return c;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The check for a positive depth keeps stray closing brackets from wrapping the unsigned
      // counter.
      --depth;
    }
  }
  return 0;
}

}  // namespace

// Returns the byte length of the sequence at `i` and its code point in `cp`, or 0 when it is
// invalid, in which case `cp` has no meaning. `i` must lie inside `s`. For the bytes C3 A9 the
// lead gives 3, and (3 << 6) | 0x29 is 0xE9 with length 2.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i, unsigned& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  std::size_t n = 0;
  unsigned min = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // `min` rejects overlong forms: C0 80 would decode to 0, which is below 0x80. Surrogates and
  // values above 0x10FFFF are no valid characters either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}
// Folds only A to Z; any other byte, including those of non-ASCII letters, must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    std::size_t n = Utf8SequenceLength(s, i, cp);
    // Advancing by one byte gives each byte of a broken sequence its own replacement: a text
    // ending in E2 82 yields two.
    if (n == 0) {
      out += "\\ufffd";  // invalid UTF-8 byte, as Go writes it
      ++i;
      continue;
    }
    // These two line separators are escaped whatever `escape_html` says, since older JavaScript
    // treats them as line ends inside string literals.
    if (cp == 0x2028 || cp == 0x2029) {
      AppendUnicodeEscape(out, cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string FormatFloat(double f) {
  if (std::isnan(f) || std::isinf(f)) return "null";
  // Zero is handled before the range test, which would otherwise choose the exponent form for it.
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  double a = std::fabs(f);
  bool exp = a < 1e-6 || a >= 1e21;
  // Without a precision, `to_chars` writes the shortest digits that read back as the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // Go writes e-07 as e-7 and e+21 as e+21.
    auto e = s.find('e');
    // A length of 4 from the 'e' means a two-digit exponent: "1e-07" becomes "1e-7", while "1e-10"
    // and "1e+21" have no leading zero to drop.
    if (e != std::string::npos && e + 3 < s.size() + 1 && s.size() - e == 4 && s[e + 2] == '0') {
      s.erase(e + 2, 1);
    }
  }
  return s;
}

std::string Marshal(const Json& value, const MarshalOptions& options) {
  std::string out;
  out += "";
  Write(out, value, options, 0);
  return out;
}

Result<Json> Parse(std::string_view text) {
  if (char c = BracketBeyondMaxDepth(text); c != 0) {
    return Fail(Errorf("invalid character '{}' exceeded max depth", c));
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

std::string KindName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

const Json* FindMember(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  // The loop does not stop at a match, so among names differing only in letter case the last in
  // iteration order wins. The pointer refers into `object`.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFoldAscii(it.key(), name)) found = &it.value();
  }
  return found;
}

Error UnmarshalTypeError(const Json& value, std::string_view field_path, std::string_view go_type) {
  std::string kind = KindName(value);
  // Numbers are shown with their value: 3.5 for an int64 field `Config.port` reads "cannot
  // unmarshal number 3.5 into Go struct field Config.port of type int64".
  if (value.is_number()) kind += " " + Marshal(value);
  return Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", kind, field_path,
                go_type);
}

Error ObjectReader::TypeError(std::string_view key, const Json& value,
                              std::string_view go_type) const {
  return UnmarshalTypeError(value, record_ + "." + std::string(key), go_type);
}

void ObjectReader::String(std::string_view key, std::string& out) {
  Custom(key, [&](const Json& v) -> tarvo::Status {
    // Checking before assigning leaves `out` as it was on a mismatch.
    if (!v.is_string()) return TypeError(key, v, "string");
    out = v.get<std::string>();
    return {};
  });
}

void ObjectReader::Bool(std::string_view key, bool& out) {
  Custom(key, [&](const Json& v) -> tarvo::Status {
    if (!v.is_boolean()) return TypeError(key, v, "bool");
    out = v.get<bool>();
    return {};
  });
}

void ObjectReader::Int64(std::string_view key, std::int64_t& out) {
  Custom(key, [&](const Json& v) -> tarvo::Status {
    if (v.is_number_integer()) {
      out = v.get<std::int64_t>();
      return {};
    }
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) {
      out = static_cast<std::int64_t>(v.get<std::uint64_t>());
      return {};
    }
    // Floats end here, even whole ones such as 3.0.
    return TypeError(key, v, "int64");
  });
}

void ObjectReader::BoolList(std::string_view key, std::vector<bool>& out) {
  CustomWithNull(key, [&](const Json& v) -> tarvo::Status {
    if (v.is_null()) {
      out.clear();  // Go sets a slice to nil on null
      return {};
    }
    if (!v.is_array()) return TypeError(key, v, "[]bool");
    std::vector<bool> result;
    Error first;
    for (const auto& e : v) {
      if (e.is_boolean()) {
        result.push_back(e.get<bool>());
      } else {
        // The placeholder keeps later elements at their positions. [true, null, "x", 2] gives
        // true, false, false, false, and the error names the string "x", the first bad element;
        // null alone is no error.
        result.push_back(false);
        if (!e.is_null() && first.ok()) first = TypeError(key, e, "bool");
      }
    }
    // The list is replaced even when an element was wrong, unlike for a value that is not an
    // array, which leaves `out` untouched.
    out = std::move(result);
    return first;
  });
}

}  // namespace tarvo::gojson
