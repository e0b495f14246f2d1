/*
 * Runs bodies on threads of their own under contexts derived from the caller's, and ends them by
 * cancelling first and joining second. Both classes change their thread state under `mu_` but join
 * after releasing it, so a slow body does not hold up other calls. The group also keeps a finished
 * flag per thread, which lets `Go` reap ended threads and `Running` count live ones.
 */
#include "lib/core/runtime/task.h"

#include <exception>

#include "lib/core/log/log.h"

namespace tarvo {
namespace {

// Runs a task's body; an exception escaping it is logged with the task's name instead of
// ending the process.
void RunLogged(const std::string& name, const std::function<void(const Context&)>& body,
               const Context& ctx) {
  try {
    body(ctx);
  } catch (const std::exception& e) {
    log::Errorf("{}: {}", name, e.what());
  } catch (...) {
    log::Errorf("{}: unknown exception", name);
  }
}

}  // namespace

void BackgroundTask::Start(const Context& parent, std::function<void(const Context&)> body) {
  Stop();
  auto [ctx, cancel] = Context::WithCancel(parent);
  std::lock_guard lock(mu_);
  cancel_ = cancel;
  thread_ =
      std::thread([name = name_, ctx, body = std::move(body)] { RunLogged(name, body, ctx); });
}

void BackgroundTask::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    cancel_ = nullptr;
    // Once the handle has left the member, a later `Stop` finds nothing to join. The body must not
    // call `Stop` itself, since a thread cannot join itself.
    thread.swap(thread_);
  }
  if (thread.joinable()) thread.join();
}

bool BackgroundTask::Running() const {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

void TaskGroup::Join(std::list<Task>& tasks) {
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

std::list<TaskGroup::Task> TaskGroup::TakeFinished() {
  std::list<Task> done;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // `splice` moves the node into `done`, so its successor in `tasks_` is read first.
    auto next = std::next(it);
    if (it->finished->load()) done.splice(done.end(), tasks_, it);
    it = next;
  }
  return done;
}

bool TaskGroup::Go(const Context& parent, std::function<void(const Context&)> body) {
  std::list<Task> done;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    done = TakeFinished();
    auto [ctx, cancel] = Context::WithCancel(parent);
    Task task{std::thread(), cancel, std::make_shared<std::atomic<bool>>(false)};
    task.thread =
        std::thread([name = name_, ctx, cancel, finished = task.finished, body = std::move(body)] {
          RunLogged(name, body, ctx);
          cancel();  // releases the derived context's registration with its parent
          finished->store(true);
        });
    tasks_.push_back(std::move(task));
  }
  // Outside the lock: the finished threads only have their last instructions left.
  Join(done);
  return true;
}

void TaskGroup::Stop() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    all.swap(tasks_);
  }
  // Cancelling all before the first join lets the bodies wind down together: three that need a
  // second each take about one second, not three.
  for (auto& t : all) t.cancel();
  Join(all);
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& t : tasks_) n += !t.finished->load();
  return n;
}

}  // namespace tarvo
