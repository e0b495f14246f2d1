/*
 * Converts account API answers between JSON text and records, and reduces a decoded answer to one
 * error value. Decoding parses the whole text first, cuts out "data" and "records" as raw text,
 * and reads the other members through an ObjectReader, whose error is returned at the end.
 * Encoding goes the opposite way: the raw texts are checked and compacted before they are joined
 * with the status block, which has its own reader and writer. The integration protocol's status
 * entry decodes by the same pattern but stands apart from the envelope.
 */
#include "lib/core/messages/response.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "lib/core/utils/raw_json.h"

namespace tarvo::messages {
namespace {

using utils::IsJsonSpace;
using utils::RawMember;
using utils::RawMembers;

// The raw bytes of the last member named `name` without regard to case, as Go's decoder picks.
std::optional<std::string_view> FindRaw(const std::vector<RawMember>& members,
                                        std::string_view name) {
  // The loop runs on after a match so that a later duplicate wins: with "data" and then "DATA" in
  // one object, the value of "DATA" is returned.
  std::optional<std::string_view> found;
  for (const auto& m : members) {
    if (gojson::EqualFoldAscii(m.key, name)) found = m.value;
  }
  return found;
}

// Go's compaction of a raw member on output: insignificant white space removed and, when asked,
// "<", ">", "&", U+2028 and U+2029 escaped inside strings. `raw` must be valid JSON.
std::string Compact(std::string_view raw, bool escape_html) {
  std::string out;
  out.reserve(raw.size());
  // White space may be dropped only outside strings, so the scan tracks whether it is inside one.
  // `{ "a b": 1 }` becomes `{"a b":1}`, with the blank in the key kept.
  bool in_string = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!in_string) {
      if (IsJsonSpace(c)) continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    // The character after a backslash is copied unread; otherwise the escaped quote in `"a\"b"`
    // would end the string early and the blanks after it would be lost.
    if (c == '\\') {
      out += c;
      if (i + 1 < raw.size()) out += raw[++i];
      continue;
    }
    if (c == '"') in_string = false;
    if (escape_html && (c == '<' || c == '>' || c == '&')) {
      out += fmt::format("\\u00{:02x}", static_cast<unsigned char>(c));
      continue;
    }
    // U+2028 and U+2029 are three bytes in UTF-8, E2 80 A8 and E2 80 A9. The length check keeps
    // the look-ahead inside `raw`, and `i += 2` skips the two bytes already read.
    if (escape_html && c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
        (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

// Parses `raw` only to learn whether it is valid, and wraps the parse error in the text Go gives
// for a bad raw member. Callers skip empty text first, since that means an absent member.
Error RawMemberError(std::string_view raw) {
  auto parsed = gojson::Parse(raw);
  if (parsed) return {};
  return WrapErrorf(parsed.error(), "json: error calling MarshalJSON for type json.RawMessage: {}",
                    parsed.error());
}

// Accepts integers as well as fractions (3 is read as 3.0). A value of another kind leaves `out`
// untouched and becomes a type error.
void DecodeFloat(gojson::ObjectReader& r, std::string_view key, double& out) {
  r.Custom(key, [&](const gojson::Json& v) -> tarvo::Status {
    if (!v.is_number()) return r.TypeError(key, v, "float64");
    out = v.get<double>();
    return {};
  });
}

// Go's error for a whole document of the wrong kind ("json: cannot unmarshal array into Go value
// of type messages.Response").
Error ValueTypeError(const gojson::Json& value, std::string_view go_type) {
  // A number is named together with its value, so the kind is followed by a space and the number's
  // own JSON text; other kinds appear by name alone.
  std::string kind = gojson::KindName(value);
  if (value.is_number()) kind += " " + gojson::Marshal(value);
  return Errorf("json: cannot unmarshal {} into Go value of type {}", kind, go_type);
}

}  // namespace

// The static gives every call the same object, which comparison by identity relies on.
const Error& ErrorEmptyResponse() {
  static const Error err = Error::New("empty response");
  return err;
}

const Error& ErrorDocumentNotFound() {
  static const Error err = Error::New("document not found");
  return err;
}

Error ApiStatus::AsError() const {
  if (ErrorCode == 0) return {};
  return Errorf("error code: {}, message: {}", ErrorCode, ResponseStatus);
}

gojson::Json ApiStatus::ToJson() const {
  gojson::Json j = gojson::Json::object();
  if (ErrorCode != 0) j["errorCode"] = ErrorCode;
  if (GenerationTime != 0) j["generationTime"] = GenerationTime;
  if (RecordsInResponse != 0) j["recordsInResponse"] = RecordsInResponse;
  if (RecordsTotal != 0) j["recordsTotal"] = RecordsTotal;
  if (!Request.empty()) j["request"] = Request;
  if (RequestUnixTime != 0) j["requestUnixTime"] = RequestUnixTime;
  if (!ResponseStatus.empty()) j["responseStatus"] = ResponseStatus;
  return j;
}

Status ApiStatus::FromJson(const gojson::Json& object, std::string_view path) {
  // Null returns before the object check, because it counts as "no change" and not as a type
  // mismatch.
  if (object.is_null()) return {};
  if (!object.is_object()) return ValueTypeError(object, "messages.Status");
  gojson::ObjectReader r(object, std::string(path));
  r.Int64("errorCode", ErrorCode);
  DecodeFloat(r, "generationTime", GenerationTime);
  r.Int64("recordsInResponse", RecordsInResponse);
  r.Int64("recordsTotal", RecordsTotal);
  r.String("request", Request);
  r.Int64("requestUnixTime", RequestUnixTime);
  r.String("responseStatus", ResponseStatus);
  return r.error();
}

Error Response::AsError() const {
  if (Status.ErrorCode != 0) {
    return Errorf("error code: {}, message: {}", Status.ErrorCode, Status.ResponseStatus);
  }
  // This tests the raw text, not what it holds: "[]" and "null" both count as records. It also
  // comes before the "200" check, so a "200" answer without a "records" member still gives
  // `ErrorDocumentNotFound`.
  if (Records.empty()) return ErrorDocumentNotFound();
  if (StatusCode == "200") return {};
  return Errorf("error code: {}, message: {}", StatusCode, Message);
}

Error ResponseError(const Response* response) {
  if (response == nullptr) return ErrorEmptyResponse();
  return response->AsError();
}

Result<std::string> Response::MarshalJSON(bool escape_html) const {
  std::string out = "{";
  // Each raw member ends with a comma, which is correct only because "status" is always written
  // after it. Checking before appending keeps invalid text away from `Compact`, which does not
  // validate.
  auto raw_member = [&](std::string_view key, const std::string& raw) -> tarvo::Status {
    if (raw.empty()) return {};
    if (Error err = RawMemberError(raw); !err.ok()) return err;
    gojson::AppendQuoted(out, key, escape_html);
    out += ':';
    out += Compact(raw, escape_html);
    out += ',';
    return {};
  };
  if (tarvo::Status st = raw_member("data", Data); !st.ok()) return Fail(st);
  if (tarvo::Status st = raw_member("records", Records); !st.ok()) return Fail(st);
  out += "\"status\":";
  out += gojson::Marshal(Status.ToJson(), gojson::MarshalOptions{"", "", escape_html});
  // From here the comma goes in front, since "status" has already been written and either text
  // member may be missing. With only `StatusCode` "200" set, the output ends in
  // `,"statusCode":"200"}`.
  auto text_member = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    out += ',';
    gojson::AppendQuoted(out, key, escape_html);
    out += ':';
    gojson::AppendQuoted(out, value, escape_html);
  };
  text_member("message", Message);
  text_member("statusCode", StatusCode);
  out += '}';
  return out;
}

Status Response::UnmarshalJSON(std::string_view text) {
  auto parsed = gojson::Parse(text);
  if (!parsed) return parsed.error();
  const gojson::Json& object = *parsed;
  if (object.is_null()) return {};
  if (!object.is_object()) return ValueTypeError(object, "messages.Response");
  // `RawMembers` runs on text already known to be a valid object. Both fields are assigned before
  // the typed members are read, so they keep their new values even if an error is returned below.
  // An absent member leaves the old value, so use a fresh record for each answer.
  const auto members = RawMembers(text);
  if (auto raw = FindRaw(members, "data")) Data = std::string(*raw);
  if (auto raw = FindRaw(members, "records")) Records = std::string(*raw);

  gojson::ObjectReader r(object, "Response");
  r.Custom("status", [&](const gojson::Json& v) -> tarvo::Status {
    if (!v.is_object()) return r.TypeError("status", v, "messages.Status");
    return Status.FromJson(v, "Status.status");
  });
  r.String("message", Message);
  r.String("statusCode", StatusCode);
  return r.error();
}

gojson::Json BaseResponseMessage::ToJson() const {
  gojson::Json j = gojson::Json::object();
  j["statusCode"] = StatusCode;
  j["statusMessage"] = StatusMessage;
  return j;
}

Status BaseResponseMessage::FromJson(const gojson::Json& object) {
  if (object.is_null()) return {};
  if (!object.is_object()) return ValueTypeError(object, "messages.BaseResponseMessage");
  gojson::ObjectReader r(object, "BaseResponseMessage");
  r.String("statusCode", StatusCode);
  r.String("statusMessage", StatusMessage);
  return r.error();
}

}  // namespace tarvo::messages
