#include "lib/core/log/line_queue.h"

#include <cstdlib>
#include <set>

namespace tarvo::log {
namespace {

// The live queues, drained at normal exit (process-wide loggers are never destroyed).
struct LiveQueues {
  std::mutex mu;
  std::set<LineQueue*> all;
};

LiveQueues& Live() {
  static LiveQueues* live = [] {
    auto* l = new LiveQueues();  // outlives every static destructor
    std::atexit([] {
      LiveQueues& q = Live();
      std::lock_guard lock(q.mu);
      for (LineQueue* queue : q.all) {
        queue->Drain();
        queue->JoinIdleThread();
      }
    });
    return l;
  }();
  return *live;
}

// Set while this thread is inside a sink: a sink that logged must not wait for itself.
thread_local bool in_sink = false;

}  // namespace

LineQueue::LineQueue(Sink sink, Limits limits) : sink_(std::move(sink)), limits_(limits) {
  LiveQueues& live = Live();
  std::lock_guard lock(live.mu);
  live.all.insert(this);
}

LineQueue::~LineQueue() {
  {
    LiveQueues& live = Live();
    std::lock_guard lock(live.mu);
    live.all.erase(this);
  }
  Drain();
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    thread.swap(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

void LineQueue::Push(std::string_view line, bool wait) {
  std::unique_lock lock(mu_);
  bool was_empty = pending_.empty();
  bool was_small = pending_.size() < limits_.batch_bytes;
  pending_.append(line);
  std::uint64_t seq = ++queued_;
  if (!running_) {
    // The last thread left after an idle spell (and released the lock as it did): joining it
    // is immediate.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
  }
  if (wait || pending_.size() > limits_.max_pending) {
    WriteOut(lock, seq);
    return;
  }
  // Wake-ups only where they change something: the thread sleeps without a deadline while
  // the buffer is empty, and gathers with one otherwise.
  if (was_empty || (was_small && pending_.size() >= limits_.batch_bytes)) work_cv_.notify_one();
}

void LineQueue::JoinIdleThread() {
  std::lock_guard lock(mu_);
  // A thread that left after an idle spell has released the lock: the join is immediate.
  if (!running_ && thread_.joinable()) thread_.join();
}

void LineQueue::Drain() {
  std::unique_lock lock(mu_);
  WriteOut(lock, queued_);
}

void LineQueue::WriteOut(std::unique_lock<std::mutex>& lock, std::uint64_t seq) {
  if (in_sink) return;
  std::string batch;
  while (written_ < seq) {
    if (writing_) {
      done_cv_.wait(lock);  // the current writer may take our lines with it
      continue;
    }
    writing_ = true;
    WriteBatch(lock, batch);
  }
}

void LineQueue::WriteBatch(std::unique_lock<std::mutex>& lock, std::string& batch) {
  batch.swap(pending_);
  std::uint64_t upto = queued_;
  lock.unlock();
  in_sink = true;
  sink_(batch);
  in_sink = false;
  batch.clear();
  if (batch.capacity() > (4u << 20)) std::string().swap(batch);
  lock.lock();
  written_ = upto;
  writing_ = false;
  done_cv_.notify_all();
}

void LineQueue::Run(const std::stop_token& stop) {
  std::string batch;
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait_for(lock, stop, limits_.idle_exit, [&] { return !pending_.empty(); });
    if (pending_.empty()) {
      running_ = false;  // stopped, or idle for long enough: the next line starts a thread
      return;
    }
    work_cv_.wait_for(lock, stop, limits_.gather,
                      [&] { return pending_.size() >= limits_.batch_bytes; });
    done_cv_.wait(lock, [&] { return !writing_; });
    if (pending_.empty()) continue;  // a caller wrote it out meanwhile
    writing_ = true;
    WriteBatch(lock, batch);
  }
}

}  // namespace tarvo::log
