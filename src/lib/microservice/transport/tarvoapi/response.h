// A decoded answer of the account API: either the envelope ({"data", "records", "status",
// "message", "statusCode"}) or a bare JSON array, which is the whole answer.
#pragma once

#include <string>
#include <vector>

#include "lib/core/errors/error.h"
#include "lib/core/messages/response.h"
#include "lib/microservice/transport/tarvoapi/records.h"

namespace tarvo::tarvoapi {

class TarvoResponse {
 public:
  // The whole body read as a list of `PavoConfiguration`; error "decoding to PAVO
  // configuration, error: %s".
  Result<std::vector<PavoConfiguration>> PavoConfigurationSlice() const;
  // The decoding or API error found when the answer was built (Go's `Error()`).
  const Error& AsError() const { return error_; }
  // The envelope's "data" and "records" bytes; empty without an envelope or when absent.
  const std::string& RawData() const { return envelope_.Data; }
  const std::string& RawRecords() const { return envelope_.Records; }
  const std::string& RawResponse() const { return body_; }
  // The "records" array split into its elements' bytes. Nothing, and no error, without an
  // envelope, without records or with null records; a value that is not an array is an error.
  Result<std::vector<std::string>> RawSlice() const;
  // From the envelope's "statusCode" when present: "bad status code: %s %s" for a value that is
  // not an integer, "status code: %s, message: %s" for one outside 200-299; else none.
  Error StatusCodeError() const;
  // Like `PavoConfigurationSlice`, giving templates; an empty list on failure.
  std::vector<TemplateMessage> TemplateSlice() const;

  bool has_envelope() const { return has_envelope_; }
  const messages::Response& envelope() const { return envelope_; }

 private:
  friend TarvoResponse NewTarvoResponse(std::string body);

  std::string body_;
  bool has_envelope_ = false;
  messages::Response envelope_;
  Error error_;
};

// Builds the answer of `body`: a JSON array is taken whole without an envelope; anything else is
// read as the envelope (a JSON error becomes `AsError`), whose non-zero "status"."errorCode"
// gives "error code: %d, message: %s" with "status"."responseStatus".
TarvoResponse NewTarvoResponse(std::string body);

}  // namespace tarvo::tarvoapi
