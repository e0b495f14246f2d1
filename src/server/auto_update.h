// The update scheduler: a background task that brings every installed service, then the
// installer itself, to the newest version of the repository at the times the installer
// configuration's schedule names. The time calculations live in update_schedule.h; this is the
// loop of timers around them and the update run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config/installer_config.h"
#include "lib/core/contracts/context.h"
#include "lib/core/runtime/task.h"
#include "server/update_schedule.h"
#include "services/installer_service.h"

namespace tarvo::server {

// The service-manager operations the update run uses. `Of` binds them to the service manager;
// tests may bind others (the installer's own update ends the process that runs it).
struct UpdateOperations {
  std::function<services::Reply(const Context&)> info;  // the installed services
  std::function<services::Reply(const Context&, const models::InstallerRequest&)> list;
  std::function<services::Reply(const Context&, const models::InstallerRequest&)> update;
  std::function<services::Reply(const Context&)> self_update;

  static UpdateOperations Of(services::InstallerService& service);
};

// What the schedule is computed against: the current time, the time zone and the random
// source of a random start. The defaults are the system clock, the workstation's zone and the
// process's generator.
struct ScheduleClock {
  std::function<ScheduleTime()> now;
  const TimeZone* zone = nullptr;
  RandomIntn random;

  static ScheduleClock System();
};

// `runUpdate`: updates each installed service to its newest version, then the installer.
// Failures are logged and never stop the run; an ended context stops it before the next
// service.
void RunUpdate(const Context& ctx, const UpdateOperations& ops);

// `serviceUpdate`: updates one service to the highest version of its list.
void ServiceUpdate(const Context& ctx, const UpdateOperations& ops, const std::string& name);

// `printUpdateStatus`: logs the schedule and the next run time.
void PrintUpdateStatus(const UpdateSettings& settings, ScheduleTime next, const TimeZone& zone);

// `autoUpdateServices`: the task. It reads the schedule from a fresh copy of the configuration
// at each use, takes the configuration's change notifications, checks every `repeat` (first
// after 1 s) that the update timer is armed for the next run, and runs the updates on its own
// thread when the timer fires.
class AutoUpdateServices {
 public:
  static constexpr std::chrono::milliseconds kFirstCheck{1000};
  static constexpr std::chrono::hours kNeverFires{3650 * 24};

  AutoUpdateServices(std::shared_ptr<config::InstallerConfig> cfg, UpdateOperations ops,
                     std::chrono::milliseconds repeat,
                     ScheduleClock clock = ScheduleClock::System());
  ~AutoUpdateServices() { Stop(); }

  // Starts the task on `ctx`; it ends with `ctx` or `Stop`, and is joined by `Stop`.
  void Start(const Context& ctx);
  void Stop() { task_.Stop(); }

  // The next run time as last computed (the zero time stamp before the first computation).
  ScheduleTime NextUpdate() const;
  // Update runs started so far.
  int Runs() const;

  // The loop; returns when `ctx` ends.
  void Run(const Context& ctx);

 private:
  UpdateSettings Settings() const;
  void SetUpdateTime(const UpdateSettings& settings, bool after_run);

  std::shared_ptr<config::InstallerConfig> cfg_;
  UpdateOperations ops_;
  std::chrono::milliseconds repeat_;
  ScheduleClock clock_;
  mutable std::mutex mu_;  // guards next_update_ and runs_ for readers on other threads
  ScheduleTime next_update_;
  int runs_ = 0;
  BackgroundTask task_{"update scheduler"};
};

}  // namespace tarvo::server
