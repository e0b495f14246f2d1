#include "lib/core/contracts/task_pool.h"

#include <thread>

namespace tarvo {
namespace {

void RunGuarded(std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    // The task owns its failures; the worker stays usable.
  }
  task = nullptr;  // release what the task holds before waiting for the next one
}

}  // namespace

TaskPool::~TaskPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  all_ended_.wait(lock, [this] { return workers_ == 0; });
}

void TaskPool::Run(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (idle_ > queue_.size()) {
    queue_.push_back(std::move(task));
    wake_.notify_one();
    return;
  }
  std::thread([this, first = std::move(task)]() mutable { Work(std::move(first)); }).detach();
  ++workers_;
}

void TaskPool::Work(std::function<void()> first) {
  RunGuarded(first);
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool got =
        wake_.wait_for(lock, idle_time_, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!got || queue_.empty()) {
      --workers_;
      all_ended_.notify_all();
      return;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    RunGuarded(task);
    lock.lock();
  }
}

TaskPool& SharedTaskPool() {
  static TaskPool* pool = new TaskPool(std::chrono::seconds(30));
  return *pool;
}

}  // namespace tarvo
