// Message records shared with the vendor's other services: the account API's response envelope
// with its status block, and one status entry of the integration protocol.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core/errors/error.h"
#include "lib/core/utils/gojson.h"

namespace tarvo::messages {

// The shared errors of an account API answer, compared by identity (`Is`), never by text.
const Error& ErrorEmptyResponse();     // "empty response"
const Error& ErrorDocumentNotFound();  // "document not found"

// The status block of an account API answer. Called `ApiStatus` here because `tarvo::Status`
// already names `std::expected<void, Error>`.
struct ApiStatus {
  std::int64_t ErrorCode = 0;
  double GenerationTime = 0;
  std::int64_t RecordsInResponse = 0;
  std::int64_t RecordsTotal = 0;
  std::string Request;
  std::int64_t RequestUnixTime = 0;
  std::string ResponseStatus;

  // No error when `ErrorCode` is 0, else "error code: <code>, message: <ResponseStatus>".
  Error AsError() const;

  // Every member omitted when zero or empty.
  gojson::Json ToJson() const;
  // Go's decoder: members matched without regard to case, unknown ones ignored, null leaves a
  // field as it was; the first type mismatch is returned after every member was tried.
  // `path` names the record in type errors of its members ("Status" alone, "Status.status"
  // inside a `Response`, as Go writes them).
  Status FromJson(const gojson::Json& object, std::string_view path = "Status");
};

// The envelope of an account API answer. "data" and "records" are kept as the raw JSON text of
// their values, undecoded.
struct Response {
  std::string Data;     // raw JSON; empty when absent
  std::string Records;  // raw JSON; empty when absent
  ApiStatus Status;
  std::string Message;
  std::string StatusCode;

  // In order: a non-zero status code gives "error code: %d, message: %s"; no records gives
  // `ErrorDocumentNotFound`; "statusCode" "200" gives no error; anything else gives
  // "error code: %s, message: %s" with `StatusCode` and `Message`.
  Error AsError() const;

  // The bytes Go's encoder writes: "data" and "records" (compacted, left out when empty),
  // "status", then "message" and "statusCode" (left out when empty). Fails when a raw member is
  // not valid JSON.
  Result<std::string> MarshalJSON(bool escape_html = true) const;
  // Reads an answer the way Go's decoder does; raw members keep their exact bytes (a null is
  // kept as "null"). A JSON null is no error and changes nothing; another non-object is a type
  // error. The first type mismatch is returned after every member was tried.
  tarvo::Status UnmarshalJSON(std::string_view text);
};

// `Response.Error()` of a possibly absent answer: `ErrorEmptyResponse` for none.
Error ResponseError(const Response* response);

// One status entry of the integration protocol.
struct BaseResponseMessage {
  std::string StatusCode;
  std::string StatusMessage;

  // Marks the record as a message of the integration protocol.
  bool IsVeskMessage() const { return true; }

  // "statusCode", "statusMessage"; neither is omitted.
  gojson::Json ToJson() const;
  Status FromJson(const gojson::Json& object);
};

}  // namespace tarvo::messages
