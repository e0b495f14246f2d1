#include "lib/core/contracts/number_string.h"

#include <charconv>
#include <cmath>

namespace tarvo {

Status NumberString::UnmarshalJSON(const gojson::Json& value) {
  auto store_number = [&](double d) {
    f_ = d;
    i_.reset();
  };
  if (value.is_number()) {
    store_number(value.get<double>());
    return {};
  }
  if (value.is_null()) {
    s_ = std::string();  // Go decodes null into the string as empty text
    return {};
  }
  if (!value.is_string()) {
    return gojson::UnmarshalTypeError(value, "NumberString", "string");
  }
  const std::string& text = value.get_ref<const std::string&>();
  // A string whose content is itself a JSON number is that number.
  if (!text.empty()) {
    auto parsed = gojson::Parse(text);
    if (parsed && parsed->is_number()) {
      store_number(parsed->get<double>());
      return {};
    }
  }
  s_ = text;
  return {};
}

gojson::Json NumberString::MarshalJSON() const {
  if (i_) return gojson::Json(*i_);
  if (f_) return gojson::Json(*f_);
  if (s_) return gojson::Json(*s_);
  return gojson::Json(nullptr);
}

std::string NumberString::String() const {
  if (i_) return std::to_string(*i_);
  if (f_) {
    // Shortest form without exponent ('f' with precision -1).
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, *f_, std::chars_format::fixed);
    if (r.ec == std::errc()) return std::string(buf, r.ptr);
    return gojson::FormatFloat(*f_);
  }
  if (s_) return *s_;
  return std::string();
}

std::int64_t NumberString::Int() const {
  if (i_) return *i_;
  // A number with no 64-bit integer form (infinite, or beyond +-2^63) counts as 0, like an
  // absent one: converting it would be undefined.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (f_ && std::isfinite(*f_) && std::trunc(*f_) >= -kLimit && std::trunc(*f_) < kLimit) {
    return static_cast<std::int64_t>(std::trunc(*f_));
  }
  return 0;
}

double NumberString::Float64() const {
  if (i_) return static_cast<double>(*i_);
  if (f_) return *f_;
  return 0;
}

void NumberString::SetInt(std::int64_t v) {
  i_ = v;
  f_.reset();
  s_.reset();
}

void NumberString::SetFloat64(double v) {
  f_ = v;
  i_.reset();
  s_.reset();
}

void NumberString::SetString(std::string v) {
  s_ = std::move(v);
  i_.reset();
  f_.reset();
}

}  // namespace tarvo
