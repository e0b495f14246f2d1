// Threads for short-lived tasks that may block (request handlers, their watchdogs), reused
// instead of started anew for every task: a task goes to an idle worker when there is one and
// to a new thread otherwise, so a blocking task never delays another. A worker idle for longer
// than the idle time ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tarvo {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::seconds idle_time) : idle_time_(idle_time) {}
  // Waits until every worker has finished its task and ended.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on another thread. An exception escaping it is swallowed. Throws
  // std::system_error when a needed thread cannot be started.
  void Run(std::function<void()> task);

 private:
  void Work(std::function<void()> first);

  const std::chrono::seconds idle_time_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t workers_ = 0;
  bool stopping_ = false;
  std::condition_variable all_ended_;
};

// The process-wide pool (workers idle for 30 s end); never destroyed.
TaskPool& SharedTaskPool();

}  // namespace tarvo
