// The one error vocabulary of the program.
//
// `Error` is a cheap immutable value: a shared node holding the full text, an optional error
// code with its creation time (the `CustomError` form), and an optional cause. A default
// constructed `Error` means "no error" (`ok()`). Wrapping keeps the cause, and
// `Is` walks the chain comparing node identity, so sentinel errors are matched by identity and
// never by text. `Result<T>` is `std::expected<T, Error>`.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvo {

using ErrorCodeValue = std::uint32_t;

class Error {
 public:
  Error() = default;

  // A new error with exactly this text.
  static Error New(std::string text);
  // A new error whose text is the caller's complete text and whose cause is `cause`
  // (the Go form `fmt.Errorf("...: %w", cause)`: the caller puts the cause's text in).
  static Error Wrap(Error cause, std::string text);
  // A `CustomError`: text, code and the current UTC time; `cause` may be empty.
  static Error Coded(ErrorCodeValue code, std::string text, Error cause = {});

  // True for "no error". An error does not convert to bool: a check says which sense it means.
  bool ok() const { return node_ == nullptr; }

  // The error text; empty for "no error".
  const std::string& text() const;
  // The code of the outermost node when it is a `CustomError`.
  std::optional<ErrorCodeValue> code() const;
  // "utcDateTime" of a `CustomError`; empty otherwise.
  const std::string& date_time() const;
  // The wrapped cause, or no error.
  Error cause() const;

  // True when this error or any error it wraps is `target` (identity, not text).
  bool Is(const Error& target) const;

  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands for returning failures: `return Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Converts a `Status` to a plain `Error` (no error on success).
inline Error ErrorOf(const Status& s) { return s ? Error() : s.error(); }
template <typename T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// A new error from a {fmt} format.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// A new error that wraps `cause`; the format must place the cause's text itself.
template <typename... Args>
Error WrapErrorf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

// The error of the current `errno`, as the C library describes it.
Error ErrnoError(std::string_view context, int err);

}  // namespace tarvo

template <>
struct fmt::formatter<tarvo::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tarvo::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.ok() ? std::string_view("<nil>") : e.text(), ctx);
  }
};
