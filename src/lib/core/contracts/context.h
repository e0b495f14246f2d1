// Cancellation, deadlines and request-scoped values, in the manner of Go's context package.
//
// A `Context` is a cheap handle. Cancelling a context cancels every context derived from it;
// a deadline cancels it (with `DeadlineExceeded()`) on a timer of the process's runtime
// (runtime.h; without one, on a timer thread joined at exit), and `Err`/`Done` see a passed
// deadline even before its timer ran.
// Cancellation callbacks (`OnCancel`) let blocking operations (sockets, transfers, queues) give
// up early; they run once, on the cancelling thread, and never after their registration has
// been destroyed.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/core/errors/error.h"

namespace tarvo {

// "context canceled" and "context deadline exceeded", compared by identity.
const Error& ContextCanceled();
const Error& DeadlineExceeded();

class CancelRegistration;

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // The empty background context: never cancelled, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t);
  // A context that carries `value` under `key` (a later value under the same key shadows it).
  Context WithValue(std::string key, std::any value) const;

  bool Done() const;
  // No error while running; `ContextCanceled()` or `DeadlineExceeded()` once done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // The value under `key`, or null when none is held or it has another type.
  template <typename T>
  const T* Value(const std::string& key) const {
    const std::any* v = FindValue(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Waits `d` or until the context is done; true when it is done.
  bool WaitFor(Clock::duration d) const;
  // Waits until the context is done.
  void Wait() const;

  // Runs `callback` when the context is cancelled or reaches its deadline (at once when it
  // already is done). It may run on a timer's I/O thread: it must not block. Destroying the
  // registration withdraws the callback and waits if it runs.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> callback) const;

  struct CancelState;
  struct ValueNode;

 private:
  const std::any* FindValue(const std::string& key) const;
  std::shared_ptr<CancelState> cancel_;
  std::shared_ptr<const ValueNode> values_;
};

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

 private:
  friend class Context;
  std::shared_ptr<Context::CancelState> state_;
  std::uint64_t id_ = 0;
};

}  // namespace tarvo
