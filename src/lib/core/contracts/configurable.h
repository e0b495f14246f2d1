// The interface of every configuration section and of whole configuration records.
#pragma once

#include <memory>
#include <string>

#include "lib/core/errors/error.h"
#include "lib/core/utils/gojson.h"

namespace tarvo {

class Configurable {
 public:
  virtual ~Configurable() = default;

  // A new record holding this record's defaults.
  virtual std::shared_ptr<Configurable> GetDefaults() const = 0;
  // The record's JSON object, members in the record's order and with its omission rules.
  // Fails only when a value cannot be encoded (an encrypted password whose cipher fails).
  virtual Result<gojson::Json> ToJson() const = 0;
  // Takes the members of `object` that the record knows; the first decoding error is returned
  // after every member has been tried (Go's decoder behaviour).
  virtual Status FromJson(const gojson::Json& object) = 0;
  // The record printed with its field names ("%+v").
  virtual std::string Describe() const = 0;
};

}  // namespace tarvo
