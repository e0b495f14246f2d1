// The daemon's threads, with one owner.
//
// `main` makes one `Runtime`. It owns:
//   - the I/O threads that run the Asio context (sockets, strands, timers, signals);
//   - one bounded pool for blocking work (launchctl, downloads, file trees): at most
//     `blocking_threads` threads, started on demand and ended after `idle_time` without work,
//     and a queue of at most `blocking_queue` tasks; a task that finds both full is refused at
//     once instead of waiting;
//   - timers: waiting is a timer on the I/O context, never a sleeping thread.
// `Stop` (also the destructor) refuses new work, cancels the timers, lets the running blocking
// tasks finish and joins every thread. Code that must block for longer than a request (the
// reload and notification tasks, the log writer) runs as a `BackgroundTask` (task.h) instead.
//
// While a runtime lives, `Context` deadlines fire on its timers (see context.h).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace tarvo {

class Runtime {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    unsigned io_threads = 0;         // 0: the cores, at least 2 and at most 4
    unsigned blocking_threads = 0;   // 0: 4 per core, at least 8
    std::size_t blocking_queue = 0;  // 0: 4 per blocking thread
    std::chrono::milliseconds idle_time{std::chrono::seconds(5)};
    // The process's runtime (`Current`): `Context` deadlines and delayed work of code that
    // has no runtime of its own use its timers. The daemon's runtime is; a server's private
    // runtime in a test is not.
    bool process_wide = false;
  };

  // A pending timer. Destroying the handle leaves the timer running; `Cancel` withdraws it
  // (the callback then never runs, unless it has already started).
  class Timer {
   public:
    Timer() = default;
    void Cancel();
    bool Pending() const;

   private:
    friend class Runtime;
    struct State;
    std::shared_ptr<State> state_;
  };

  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& Io();
  boost::asio::any_io_executor Executor();

  // Runs `task` on the blocking pool. False (and `task` dropped) when every thread is busy and
  // the queue is full, or when the runtime is stopping. An exception escaping the task is
  // logged and swallowed.
  [[nodiscard]] bool TryPost(std::function<void()> task);

  // Runs `fn` on an I/O thread once `delay` has passed, unless cancelled or the runtime stops
  // first. `fn` must not block.
  Timer After(Clock::duration delay, std::function<void()> fn);

  // Refuses new work, cancels the timers, waits for the blocking tasks under way and joins
  // every thread. Idempotent; must not be called from a thread of the runtime.
  void Stop();
  // `Stop`, waiting at most `bound` for the blocking tasks under way. False (and nothing
  // joined, the I/O threads still running) when some task has not ended by then: the caller
  // is ending the process and must not wait for it any longer.
  [[nodiscard]] bool StopWithin(Clock::duration bound);

  // Threads of the runtime alive now (I/O and blocking); for tests and benchmarks.
  std::size_t ThreadCount() const;
  // Blocking tasks accepted and not yet taken by a thread; for tests and benchmarks.
  std::size_t QueuedTasks() const;

  // The process-wide runtime while one lives (the daemon's), otherwise null.
  static Runtime* Current();
  // `After` on the process-wide runtime, made safely against its destruction; nothing (and
  // nothing armed) when there is none.
  static std::optional<Timer> AfterOnCurrent(Clock::duration delay, std::function<void()> fn);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo
