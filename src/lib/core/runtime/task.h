// A long-lived background task with an owner: started with a context, ended by that context or
// by `Stop`, and always joined.
//
//   BackgroundTask reload("config reload");
//   reload.Start(daemon_ctx, [cfg](const Context& ctx) { cfg->UpdatePeriodically(ctx, ...); });
//   ...
//   reload.Stop();  // cancels the task's context and joins its thread (also the destructor)
//
// The body must return soon after its context is done: every wait in it waits on the context.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/core/contracts/context.h"

namespace tarvo {

class BackgroundTask {
 public:
  explicit BackgroundTask(std::string name) : name_(std::move(name)) {}
  ~BackgroundTask() { Stop(); }
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  // Runs `body` on a thread of its own with a context derived from `parent`. A task already
  // running is stopped first. An exception escaping the body is logged.
  void Start(const Context& parent, std::function<void(const Context&)> body);
  // Cancels the task's context and waits for its thread. Idempotent.
  void Stop();
  bool Running() const;
  const std::string& Name() const { return name_; }

 private:
  const std::string name_;
  mutable std::mutex mu_;
  Context::CancelFunc cancel_;
  std::thread thread_;
};

// Short-lived tasks with one owner, any number at once: each runs on a thread of its own with a
// context derived from the one it was started with, and `Stop` (also the destructor) cancels
// them all and joins them. Finished tasks are joined when the next one starts.
//
//   TaskGroup wakeups("wake-up");
//   wakeups.Go(daemon_ctx, [this](const Context& ctx) { ServicesAwakening(ctx); });
class TaskGroup {
 public:
  explicit TaskGroup(std::string name) : name_(std::move(name)) {}
  ~TaskGroup() { Stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `body` on a thread of its own. False (and `body` dropped) once the group is stopped.
  // An exception escaping the body is logged.
  bool Go(const Context& parent, std::function<void(const Context&)> body);
  // Refuses new tasks, cancels the running ones' contexts and waits for all. Idempotent.
  void Stop();
  // Tasks started and not yet joined whose body has not returned.
  std::size_t Running() const;
  const std::string& Name() const { return name_; }

 private:
  struct Task {
    std::thread thread;
    Context::CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  // Takes the tasks whose body has returned out of `tasks_` (caller holds `mu_`).
  std::list<Task> TakeFinished();
  static void Join(std::list<Task>& tasks);

  const std::string name_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::list<Task> tasks_;
};

}  // namespace tarvo
