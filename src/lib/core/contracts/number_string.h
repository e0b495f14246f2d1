// A value read from JSON that may arrive as a number or as a string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/core/errors/error.h"
#include "lib/core/utils/gojson.h"

namespace tarvo {

class NumberString {
 public:
  NumberString() = default;
  static NumberString FromInt(std::int64_t v) {
    NumberString n;
    n.SetInt(v);
    return n;
  }

  // Every JSON number, and a string whose content is a JSON number, becomes the float part;
  // another string becomes the text part. Anything else is an error and changes nothing.
  Status UnmarshalJSON(const gojson::Json& value);
  // The integer part, else the float part, else the text as a JSON string; null when unset.
  gojson::Json MarshalJSON() const;

  // Integer part in decimal; else the float part, shortest, without exponent; else the text.
  std::string String() const;
  // The integer part, else the float part truncated toward zero (0 when it has no int64 form),
  // else 0.
  std::int64_t Int() const;
  double Float64() const;
  float Float32() const { return static_cast<float>(Float64()); }

  void SetInt(std::int64_t v);
  void SetFloat64(double v);
  void SetFloat32(float v) { SetFloat64(static_cast<double>(v)); }
  void SetString(std::string v);

  const std::optional<double>& f() const { return f_; }
  const std::optional<std::int64_t>& i() const { return i_; }
  const std::optional<std::string>& s() const { return s_; }

 private:
  std::optional<double> f_;
  std::optional<std::int64_t> i_;
  std::optional<std::string> s_;
};

}  // namespace tarvo
