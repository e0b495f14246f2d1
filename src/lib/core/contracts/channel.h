// A bounded queue between tasks, in the manner of a Go channel.
//
// Capacity n > 0 holds up to n pending values; capacity 0 is a rendezvous: `Send` returns only
// once a receiver has taken the value. Every blocking operation takes a `Context` and gives up
// when it is done; closing wakes every waiter. Thread-safe; takes only its own lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "lib/core/contracts/context.h"

namespace tarvo {

template <typename T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the value is queued (or, unbuffered, taken). False when the context ended or
  // the channel is closed; the value is then not delivered.
  bool Send(T value, const Context& ctx = Context()) {
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    // An unbuffered channel holds at most the one value being handed over.
    const std::size_t room = capacity_ > 0 ? capacity_ : 1;
    cv_.wait(lock, [&] { return closed_ || ctx.Done() || queue_.size() < room; });
    if (closed_ || ctx.Done()) return false;
    const std::uint64_t ticket = ++sent_;
    queue_.push_back(std::move(value));
    cv_.notify_all();
    if (capacity_ > 0) return true;
    // Rendezvous: wait until a receiver has taken this value.
    cv_.wait(lock, [&] { return taken_ >= ticket || closed_ || ctx.Done(); });
    if (taken_ >= ticket) return true;
    // Withdraw the value nobody took.
    if (!queue_.empty()) {
      queue_.pop_back();
      --sent_;
    }
    return false;
  }

  // Queues the value only when that needs no waiting (room in the buffer, or for an
  // unbuffered channel a receiver already waiting). False when it was dropped.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ > 0 ? queue_.size() >= capacity_ : (waiting_receivers_ <= queue_.size()))
      return false;
    ++sent_;
    queue_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Blocks until a value arrives; none when the context ended or the channel is closed and
  // drained.
  std::optional<T> Receive(const Context& ctx = Context()) {
    return ReceiveUntil(ctx, std::nullopt);
  }

  // Like `Receive`, but also gives up at `deadline`.
  std::optional<T> ReceiveUntil(const Context& ctx, std::optional<Clock::time_point> deadline) {
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    auto ready = [&] { return !queue_.empty() || closed_ || ctx.Done(); };
    if (deadline) {
      cv_.wait_until(lock, *deadline, ready);
    } else {
      cv_.wait(lock, ready);
    }
    --waiting_receivers_;
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    ++taken_;
    cv_.notify_all();
    return value;
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    ++taken_;
    cv_.notify_all();
    return value;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  void Wake() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
  std::uint64_t sent_ = 0;   // values queued so far (tickets)
  std::uint64_t taken_ = 0;  // values received so far
  std::size_t waiting_receivers_ = 0;
};

// A signal that carries no value.
struct Signal {};

}  // namespace tarvo
