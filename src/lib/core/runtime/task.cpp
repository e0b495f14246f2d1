#include "lib/core/runtime/task.h"

#include <exception>

#include "lib/core/log/log.h"

namespace tarvo {

void BackgroundTask::Start(const Context& parent, std::function<void(const Context&)> body) {
  Stop();
  auto [ctx, cancel] = Context::WithCancel(parent);
  std::lock_guard lock(mu_);
  cancel_ = cancel;
  thread_ = std::thread([name = name_, ctx, body = std::move(body)] {
    try {
      body(ctx);
    } catch (const std::exception& e) {
      log::Errorf("{}: {}", name, e.what());
    } catch (...) {
      log::Errorf("{}: unknown exception", name);
    }
  });
}

void BackgroundTask::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    cancel_ = nullptr;
    thread.swap(thread_);
  }
  if (thread.joinable()) thread.join();
}

bool BackgroundTask::Running() const {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

}  // namespace tarvo
