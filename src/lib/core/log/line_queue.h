// Hands log lines to a slow sink (a file, a terminal) on a thread of its own.
//
// A write system call costs about a microsecond or more; callers should not pay it per line,
// nor a wake-up of the queue's thread per line. `Push` appends the line to a pending buffer and
// returns. The thread wakes at the first line after a quiet spell, gathers lines for at most
// `gather` (or until `batch_bytes` are pending) and hands them to the sink in one batch.
//
// A caller that must know its line is out (error lines, `Drain`, or a buffer over
// `max_pending` bytes) writes what is pending itself, on its own thread, so it pays the write
// and not a round trip through the queue's thread. Batches reach the sink one at a time and in
// the order their lines were pushed.
//
// The thread starts with the first line and ends after `idle_exit` without lines, so a quiet
// process keeps no writer threads; the next line starts it again. Every live queue is drained
// when the process exits normally.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace tarvo::log {

class LineQueue {
 public:
  // Receives one or more whole lines; must not throw and must not log.
  using Sink = std::function<void(std::string_view batch)>;

  struct Limits {
    std::chrono::milliseconds gather{2};
    std::size_t batch_bytes = 64 << 10;
    std::size_t max_pending = 1 << 20;
    std::chrono::milliseconds idle_exit{std::chrono::seconds(2)};
  };

  explicit LineQueue(Sink sink) : LineQueue(std::move(sink), Limits{}) {}
  LineQueue(Sink sink, Limits limits);
  // Hands what is pending to the sink, then stops and joins the thread.
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Queues `line`. With `wait`, returns after the line has been handed to the sink.
  void Push(std::string_view line, bool wait);
  // Returns after everything queued before the call has been handed to the sink.
  void Drain();
  // Joins the thread when it has ended after an idle spell (a process-wide queue is never
  // destroyed: its last thread is joined at exit this way).
  void JoinIdleThread();

 private:
  void Run(const std::stop_token& stop);
  // Hands batches to the sink (or waits for the one who does) until line `seq` is out.
  void WriteOut(std::unique_lock<std::mutex>& lock, std::uint64_t seq);
  // Takes the pending lines and hands them over; called with `writing_` set by the caller.
  void WriteBatch(std::unique_lock<std::mutex>& lock, std::string& batch);

  Sink sink_;
  const Limits limits_;

  std::mutex mu_;
  std::condition_variable_any work_cv_;  // the thread waits for lines
  std::condition_variable done_cv_;      // waits for the current writer to finish
  std::string pending_;
  std::uint64_t queued_ = 0;   // lines queued so far
  std::uint64_t written_ = 0;  // lines handed to the sink so far
  bool writing_ = false;       // someone is in the sink
  bool running_ = false;       // the thread is in `Run` (it clears this as it leaves)
  std::jthread thread_;        // last: stops before the members above go
};

}  // namespace tarvo::log
