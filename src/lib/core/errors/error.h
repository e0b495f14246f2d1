// The one error vocabulary of the program.
//
// `Error` is a cheap immutable value: a shared node holding the full text, an optional error
// code with its creation time (the `CustomError` form), and an optional cause. A default
// constructed `Error` means "no error" (`ok()`). Wrapping keeps the cause, and
// `Is` walks the chain comparing node identity, so sentinel errors are matched by identity and
// never by text. `Status` and `Result<T>` (`std::expected` with
// `ok()`) are what operations that can fail return; success is their true value.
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

// The outcome of an operation that gives a value: the value, or the error. True on success,
// like every outcome; a discarded outcome is a compiler warning.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  // clang-tidy takes std::expected's inherited default constructor for one of ours.
  using Base::Base;  // NOLINT(modernize-use-equals-default)
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  bool ok() const { return this->has_value(); }
  // True when it failed with `target` or an error that wraps it.
  bool Is(const Error& target) const { return !ok() && this->error().Is(target); }
};

// The outcome of an operation that gives no value: success, or the error. An `Error` converts
// to a `Status` (no error is success), so `return err;` keeps its meaning.
class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using Base = std::expected<void, Error>;
  using Base::Base;
  Status() = default;
  Status(const Base& other) : Base(other) {}
  Status(Base&& other) : Base(std::move(other)) {}
  Status(Error err) {
    if (!err.ok()) Base::operator=(std::unexpected<Error>(std::move(err)));
  }

  bool ok() const { return has_value(); }
  // True when it failed with `target` or an error that wraps it.
  bool Is(const Error& target) const { return !ok() && error().Is(target); }
};

inline bool Is(const Status& outcome, const Error& target) { return outcome.Is(target); }

// Shorthands for returning failures: `return Fail(err);`, and for passing a failed outcome
// on: `if (!st) return Fail(st);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(const Status& failed) {
  return std::unexpected<Error>(failed.ok() ? Error::New("success passed on as a failure")
                                            : failed.error());
}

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
Error WrapErrorf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
Error WrapErrorf(const Status& failed, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(ErrorOf(failed), fmt::format(f, std::forward<Args>(args)...));
}

// The error of the current `errno`, as the C library describes it.
Error ErrnoError(std::string_view context, int err);

}  // namespace tarvo

template <>
struct fmt::formatter<tarvo::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tarvo::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.ok() ? std::string_view("<nil>") : e.text(),
                                                    ctx);
  }
};

// An outcome prints as its error, "<nil>" on success.
template <>
struct fmt::formatter<tarvo::Status> : fmt::formatter<tarvo::Error> {
  template <typename FormatContext>
  auto format(const tarvo::Status& s, FormatContext& ctx) const {
    return fmt::formatter<tarvo::Error>::format(s.ok() ? tarvo::Error() : s.error(), ctx);
  }
};
