// JSON as the vendor's peers and files expect it.
//
// Trees are nlohmann `ordered_json`, so members keep the order in which a record writes them.
// `Marshal` writes the exact bytes of Go's encoder: HTML characters and U+2028/U+2029 escaped
// (unless asked otherwise), floats in Go's shortest form (7777.0 is written 7777), and
// `MarshalIndent`'s layout. `ObjectReader` decodes a record the way Go's decoder does: unknown
// members ignored, member names matched without regard to case (the last match wins), null
// leaves a field as it was, a type mismatch is remembered (the first one) and decoding goes on.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/errors/error.h"

namespace tarvo::gojson {

using Json = nlohmann::ordered_json;

struct MarshalOptions {
  std::string prefix;
  std::string indent;       // empty: compact
  bool escape_html = true;  // "<", ">", "&" as \u003c, \u003e, \u0026
};

std::string Marshal(const Json& value, const MarshalOptions& options = {});
inline std::string MarshalIndent(const Json& value, std::string indent, bool escape_html = true) {
  return Marshal(value, MarshalOptions{"", std::move(indent), escape_html});
}

// Go's JSON text of a float64: shortest form, no exponent between 1e-6 and 1e21.
std::string FormatFloat(double value);
// Appends the JSON string form of `s` to `out`.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html);

// Go refuses JSON nested deeper than this (arrays and objects).
inline constexpr std::size_t kMaxNestingDepth = 10000;
// `Parse` refuses less deep text than that: its tree is copied one recursion per level, and
// 10000 levels overflowed a thread's 8 MiB stack in the sanitizer build (with half the stack
// to spare in the release build); no configuration nests anywhere near 1000.
inline constexpr std::size_t kMaxParseDepth = 1000;

// Parses JSON text; the error carries the parser's own words, except for text nested deeper
// than kMaxParseDepth, which is refused in Go's words ("invalid character '[' exceeded
// max depth") before it is parsed: a tree is copied one recursion per level.
Result<Json> Parse(std::string_view text);

// Reads the first JSON value of `text` as Go's json.Decoder.Decode does: leading white space
// skipped, anything after the first complete value ignored. Errors carry Go's texts ("EOF",
// "unexpected EOF", "invalid character 'x' looking for beginning of value", ...). Strings are
// read as Go reads them (invalid UTF-8 and unpaired surrogates become U+FFFD); integers that
// fit 64 bits stay exact, other numbers are doubles (infinite beyond the double range).
Result<Json> DecodeFirstValue(std::string_view text);

// The kind of a value in Go's words: "string", "number", "bool", "array", "object", "null".
std::string KindName(const Json& value);

// True when `a` and `b` are equal without regard to ASCII letter case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Length of the valid UTF-8 sequence at s[i] (its code point in `cp`); 0 when it is not valid.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i, unsigned& cp);

// Finds the member of `object` that Go would decode into a field called `name`: the last
// member whose name equals it without regard to ASCII case. Null when there is none.
const Json* FindMember(const Json& object, std::string_view name);

// Decodes the members of one JSON object into the fields of one record.
class ObjectReader {
 public:
  ObjectReader(const Json& object, std::string record_name)
      : object_(object), record_(std::move(record_name)) {}

  void String(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  void Int64(std::string_view key, std::int64_t& out);
  void BoolList(std::string_view key, std::vector<bool>& out);

  // Hands a present, non-null member to `decode`, which returns an error for bad content.
  template <typename F>
  void Custom(std::string_view key, F&& decode) {
    if (const Json* v = FindMember(object_, key); v != nullptr && !v->is_null()) {
      Note(decode(*v));
    }
  }
  // Like `Custom`, but also hands a null member over (for fields that act on null).
  template <typename F>
  void CustomWithNull(std::string_view key, F&& decode) {
    if (const Json* v = FindMember(object_, key); v != nullptr) Note(decode(*v));
  }

  // The error of a member whose JSON kind does not fit the field's type.
  Error TypeError(std::string_view key, const Json& value, std::string_view go_type) const;

  void Note(const Status& outcome) {
    if (!outcome.ok() && first_error_.ok()) first_error_ = outcome.error();
  }
  const Error& error() const { return first_error_; }

 private:
  const Json& object_;
  std::string record_;
  Error first_error_;
};

// The type error Go's decoder reports for a value that does not fit.
Error UnmarshalTypeError(const Json& value, std::string_view field_path, std::string_view go_type);

}  // namespace tarvo::gojson
