/*
 * Turns the text of an account API answer into a `TarvoResponse` and reads lists, raw elements and
 * status errors out of it. `NewTarvoResponse` keeps the body and decides between a bare array and
 * an envelope; the accessors then decode on demand. Two of them read the whole body again, while
 * `RawSlice` and `StatusCodeError` work from the envelope. None of these consults the error stored
 * at construction, so a caller has to look at `AsError` itself.
 */
#include "lib/microservice/transport/tarvoapi/response.h"

#include <fmt/format.h>

#include <charconv>

#include "lib/core/utils/raw_json.h"

namespace tarvo::tarvoapi {
namespace {

// The elements' bytes of a valid JSON array text.
std::vector<std::string> SplitArray(std::string_view s) {
  // Cutting the text instead of re-marshalling parsed values keeps each element byte for byte:
  // `[1, {"a":2}]` gives `1` and `{"a":2}`.
  std::vector<std::string> out;
  std::size_t i = utils::SkipJsonSpace(s, 0);
  if (i >= s.size() || s[i] != '[') return out;
  i = utils::SkipJsonSpace(s, i + 1);
  while (i < s.size() && s[i] != ']') {
    std::size_t end = utils::SkipJsonValue(s, i);
    out.emplace_back(s.substr(i, end - i));
    i = utils::SkipJsonSpace(s, end);
    if (i < s.size() && s[i] == ',') i = utils::SkipJsonSpace(s, i + 1);
  }
  return out;
}

// Go's strconv.Atoi: an optional sign and decimal digits that fit the integer.
bool ParseInt(const std::string& text, long long& out) {
  std::string_view s = text;
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // `from_chars` takes a minus but no plus, so the plus is stripped by hand; this check then stops
  // "+-5" from being read as -5.
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end check rejects trailing text such as "200x", where `from_chars` succeeds on the digits
  // alone.
  return ec == std::errc() && end == s.data() + s.size();
}

// Go's syntax error for a body that is not one JSON value. It names one character at most: the
// parser's own words would quote a piece of the body, which may hold a session key.
Error SyntaxError(std::string_view body) {
  auto first = gojson::DecodeFirstValue(body);
  if (!first) {
    // A whole-document read words the end of the input its own way.
    const std::string& text = first.error().text();
    if (text == "EOF" || text == "unexpected EOF")
      return Error::New("unexpected end of JSON input");
    return first.error();
  }
  // Here the first value is well formed, so the fault is whatever follows it: for `{} x` the scan
  // stops at `x`.
  std::size_t end = utils::SkipJsonValue(body, utils::SkipJsonSpace(body, 0));
  std::size_t at = utils::SkipJsonSpace(body, end);
  unsigned char c = at < body.size() ? static_cast<unsigned char>(body[at]) : 0;
  std::string shown = c >= 0x20 && c < 0x7f && c != '\\' && c != '\''
                          ? fmt::format("'{}'", static_cast<char>(c))
                          : fmt::format("'\\x{:02x}'", c);
  return Errorf("invalid character {} after top-level value", shown);
}

}  // namespace

TarvoResponse NewTarvoResponse(std::string body) {
  TarvoResponse r;
  r.body_ = std::move(body);
  auto parsed = gojson::Parse(r.body_);
  if (parsed && parsed->is_array()) return r;
  // Set before the error checks, so a body that fails to parse still counts as having an envelope.
  r.has_envelope_ = true;
  if (!parsed) {
    r.error_ = SyntaxError(r.body_);
    return r;
  }
  if (Status e = r.envelope_.UnmarshalJSON(r.body_); !e.ok()) {
    r.error_ = e.error();
    return r;
  }
  // The API's own error is taken only from an envelope that decoded without one.
  r.error_ = r.envelope_.Status.AsError();
  return r;
}

Result<std::vector<PavoConfiguration>> TarvoResponse::PavoConfigurationSlice() const {
  auto list = DecodeRecordList<PavoConfiguration>(body_, "[]tarvoapi.PavoConfiguration");
  if (!list) {
    return Fail(
        WrapErrorf(list.error(), "decoding to PAVO configuration, error: {}", list.error()));
  }
  return list;
}

std::vector<TemplateMessage> TarvoResponse::TemplateSlice() const {
  auto list = DecodeRecordList<TemplateMessage>(body_, "[]tarvoapi.TemplateMessage");
  // One bad element empties the whole list, and the caller cannot tell that from an answer without
  // templates.
  return list ? std::move(*list) : std::vector<TemplateMessage>{};
}

Result<std::vector<std::string>> TarvoResponse::RawSlice() const {
  const std::string& records = envelope_.Records;
  if (!has_envelope_ || records.empty()) return std::vector<std::string>{};
  // Parsing comes first because `SplitArray` does no validation of its own.
  auto parsed = gojson::Parse(records);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return std::vector<std::string>{};
  if (!parsed->is_array()) return Fail(ListTypeError(*parsed, "[]json.RawMessage"));
  return SplitArray(records);
}

Error TarvoResponse::StatusCodeError() const {
  const std::string& code = envelope_.StatusCode;
  if (code.empty()) return {};
  long long n = 0;
  // A code too large for the integer also ends here, quoted as received.
  if (!ParseInt(code, n)) return Errorf("bad status code: {} {}", code, envelope_.Message);
  if (n < 200 || n > 299) return Errorf("status code: {}, message: {}", code, envelope_.Message);
  return {};
}

}  // namespace tarvo::tarvoapi
