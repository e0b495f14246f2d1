// Numeric error codes shared with the vendor's other microservices, and the `CustomError` form.
//
// A `CustomError` is an `Error` made by `Error::Coded`: its text, its code and the UTC moment of
// its creation. `Error.text()` is the message alone (never the code or the time); the JSON object
// with all three comes from `CustomErrorJson`/`CustomErrorString`.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "lib/core/errors/error.h"
#include "lib/core/utils/gojson.h"

namespace tarvo::errors {

class ErrorCode {
 public:
  constexpr ErrorCode() = default;
  constexpr explicit ErrorCode(ErrorCodeValue value) : value_(value) {}

  constexpr ErrorCodeValue value() const { return value_; }
  constexpr bool operator==(const ErrorCode&) const = default;

  // A `CustomError` with this code and exactly `msg`.
  Error New(std::string msg) const { return Error::Coded(value_, std::move(msg)); }

  // A `CustomError` with this code and the formatted text.
  template <typename... Args>
  Error Newf(fmt::format_string<Args...> f, Args&&... args) const {
    return Error::Coded(value_, fmt::format(f, std::forward<Args>(args)...));
  }

  // A `CustomError` with this code whose text is the formatted text, ": " and the text of `err`;
  // `err` stays reachable as the cause. No error when `err` is no error.
  template <typename... Args>
  Error Wrapf(const Error& err, fmt::format_string<Args...> f, Args&&... args) const {
    if (err.ok()) return {};
    return WrapText(err, fmt::format(f, std::forward<Args>(args)...));
  }

  // `Wrapf` with a text taken as it is.
  Error Wrap(const Error& err, std::string_view msg) const {
    if (err.ok()) return {};
    return WrapText(err, std::string(msg));
  }

 private:
  Error WrapText(const Error& err, std::string text) const;

  ErrorCodeValue value_ = 0;
};

inline constexpr ErrorCode kUnknownError{101};
inline constexpr ErrorCode kJSONParsingError{102};
inline constexpr ErrorCode kServiceBusyError{104};
inline constexpr ErrorCode kFunctionNotImplemented{105};
inline constexpr ErrorCode kUnsupportedEndpointError{106};
inline constexpr ErrorCode kFileIOError{107};
inline constexpr ErrorCode kConfigurationError{108};
inline constexpr ErrorCode kTypeMismatchError{111};
inline constexpr ErrorCode kCSVParseError{112};
inline constexpr ErrorCode kDeviceConnectionError{113};
inline constexpr ErrorCode kInvalidTransactionParamsError{114};
inline constexpr ErrorCode kXMLParseError{115};
inline constexpr ErrorCode kTransactionError{117};
inline constexpr ErrorCode kTimeoutError{118};
inline constexpr ErrorCode kTransactionInProgressError{119};
inline constexpr ErrorCode kDeviceBufferIOError{120};

// A `CustomError` with code 101 (`kUnknownError`) and the formatted text.
template <typename... Args>
Error Newf(fmt::format_string<Args...> f, Args&&... args) {
  return kUnknownError.Newf(f, std::forward<Args>(args)...);
}

// The JSON object of a `CustomError`: "utcDateTime", "errorCode", "errorMessage" (in that order;
// "details" is never written because the constructors leave it empty). An error without a code
// gives code 0 and an empty time, like a record filled by hand; no error gives null.
gojson::Json CustomErrorJson(const Error& err);

// `String()` of a `CustomError`: the object above as Go's encoder writes it (HTML escaped).
std::string CustomErrorString(const Error& err);

}  // namespace tarvo::errors
