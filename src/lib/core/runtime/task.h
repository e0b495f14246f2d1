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

#include <functional>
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

}  // namespace tarvo
