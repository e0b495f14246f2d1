/*
 * Builds coded errors around a cause and renders an error's text, code and creation time as JSON;
 * WrapText leaves the check for an empty cause to its callers.
 */
#include "lib/core/errors/codes.h"

namespace tarvo::errors {

Error ErrorCode::WrapText(const Error& err, std::string text) const {
  text += ": ";
  text += err.text();
  return Error::Coded(value_, std::move(text), err);
}

gojson::Json CustomErrorJson(const Error& err) {
  if (err.ok()) return gojson::Json(nullptr);
  gojson::Json j = gojson::Json::object();
  j["utcDateTime"] = err.date_time();
  j["errorCode"] = err.code().value_or(0);
  j["errorMessage"] = err.text();
  return j;
}

std::string CustomErrorString(const Error& err) { return gojson::Marshal(CustomErrorJson(err)); }

}  // namespace tarvo::errors
