/*
 * Runs scheduled updates of the services and of the installer in a background task. `Run` waits
 * for a configuration change, the update time or a periodic check, whichever comes first, and then
 * arms the update timer again from the stored schedule. A due update goes through `RunUpdate`,
 * which calls `ServiceUpdate` per service and then the installer's own update. `mu_` guards the
 * next time and the run counter, which other threads may query; the two deadlines are locals of
 * `Run`.
 */
#include "server/auto_update.h"

#include <algorithm>

#include "lib/core/log/log.h"

namespace tarvo::server {

using Steady = std::chrono::steady_clock;

// The lambdas hold `service` by reference, so it must outlive the returned operations and whatever
// copies them.
UpdateOperations UpdateOperations::Of(services::InstallerService& service) {
  return UpdateOperations{
      .info = [&service](const Context& ctx) { return service.Info(ctx, false); },
      .list = [&service](const Context& ctx,
                         const models::InstallerRequest& req) { return service.List(ctx, req); },
      .update = [&service](
                    const Context& ctx,
                    const models::InstallerRequest& req) { return service.Update(ctx, req); },
      .self_update = [&service](const Context& ctx) { return service.SelfUpdate(ctx); },
  };
}

ScheduleClock ScheduleClock::System() {
  return ScheduleClock{
      .now = [] { return ToScheduleTime(std::chrono::system_clock::now()); },
      .zone = &LocalTimeZone(),
      .random = ProcessRandom(),
  };
}

void ServiceUpdate(const Context& ctx, const UpdateOperations& ops, const std::string& name) {
  log::Infof("service for update: {}", name);
  auto listed = ops.list(ctx, models::NewInstallerRequest(name, ""));
  if (!listed) {
    log::Errorf("serviceUpdate, list available version for service {} error: {}", name,
                listed.error());
    return;
  }
  // Points into `listed`, which therefore has to stay alive until the version was taken. Null
  // covers both missing data and a missing list.
  const auto* versions = listed->Data && listed->Data->List ? &*listed->Data->List : nullptr;
  if (versions == nullptr || versions->empty()) {
    log::Errorf("serviceUpdate, list available version for service {} is empty", name);
    return;
  }
  // The last listed version is requested, for example "1.2" from {"1.0", "1.2"}. It is not
  // compared with the installed one here.
  auto updated = ops.update(ctx, models::NewInstallerRequest(name, versions->back()));
  if (!updated) {
    log::Errorf("serviceUpdate, service {} update error: {}", name, updated.error());
    return;
  }
  log::Infof("serviceUpdate, update result: status code: {}, status: {}, message: {}",
             updated->StatusCode, updated->Status, updated->Message);
}

void RunUpdate(const Context& ctx, const UpdateOperations& ops) {
  log::Debugf("runUpdate started");
  // Services first, then the installer: its update ends this process.
  if (auto info = ops.info(ctx); !info) {
    log::Errorf("runUpdate, list error: {}", info.error());
  } else if (!info->Data || info->Data->Intgrs.empty()) {
    log::Errorf("runUpdate, Tarvo updates are not found");
  } else {
    for (const auto& service : *info->Data->Intgrs.items) {
      if (ctx.Done()) {
        log::Debugf("updateServices, ctx.Done(), {}", ctx.Err());
        break;
      }
      ServiceUpdate(ctx, ops, service->Name);
    }
  }
  // Also reached when the listing failed, was empty or the loop stopped early, so trouble with the
  // services does not hold back the installer's own update.
  auto installer = ops.self_update(ctx);
  if (!installer) {
    log::Errorf("installer update error: {}", installer.error());
    return;
  }
  log::Infof("installer update, status code: {}, status: {}, status message: {},",
             installer->StatusCode, installer->Status, installer->Message);
}

void PrintUpdateStatus(const UpdateSettings& settings, ScheduleTime next, const TimeZone& zone) {
  for (const auto& line : UpdateStatusLines(settings, next, zone)) log::Infof("{}", line);
}

AutoUpdateServices::AutoUpdateServices(std::shared_ptr<config::InstallerConfig> cfg,
                                       UpdateOperations ops, std::chrono::milliseconds repeat,
                                       ScheduleClock clock)
    : cfg_(std::move(cfg)),
      ops_(std::move(ops)),
      repeat_(repeat),
      clock_(std::move(clock)),
      next_update_(ZeroScheduleTime()) {}

void AutoUpdateServices::Start(const Context& ctx) {
  // The task captures `this`, so the object must not be destroyed or moved while the task runs.
  task_.Start(ctx, [this](const Context& task_ctx) { Run(task_ctx); });
}

ScheduleTime AutoUpdateServices::NextUpdate() const {
  std::lock_guard lock(mu_);
  return next_update_;
}

int AutoUpdateServices::Runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

UpdateSettings AutoUpdateServices::Settings() const {
  return UpdateSettings::FromConfig(*cfg_->GetCopyCurrentSdkConfig());
}

void AutoUpdateServices::SetUpdateTime(const UpdateSettings& settings, bool after_run) {
  ScheduleTime next =
      NextUpdateTime(clock_.now(), after_run, settings, *clock_.zone, clock_.random);
  {
    // The lock covers only the assignment; computing the time and logging happen outside it, so
    // readers of `NextUpdate` are not held up.
    std::lock_guard lock(mu_);
    next_update_ = next;
  }
  PrintUpdateStatus(settings, next, *clock_.zone);
}

void AutoUpdateServices::Run(const Context& ctx) {
  log::Debugf("autoUpdateServices - started");
  SetUpdateTime(Settings(), false);

  // The update timer is disarmed (at the end of time) after it fired, until the schedule arms
  // it again.
  constexpr Steady::time_point kDisarmed = Steady::time_point::max();
  // Not armed at first: the earliest arming follows the first check or a configuration notice.
  // Waiting uses the steady clock while the schedule uses `clock_`, so the remaining delay is
  // worked out again after each handled wake-up.
  Steady::time_point update_at = Steady::now() + kNeverFires;
  Steady::time_point check_at = Steady::now() + kFirstCheck;

  for (;;) {
    auto notified = cfg_->AutoUpdateConfig->ReceiveUntil(ctx, std::min(update_at, check_at));
    if (ctx.Done()) {
      log::Debugf("autoUpdateServices, ctx.Done(), {}", ctx.Err());
      break;
    }
    const Steady::time_point now = Steady::now();
    if (notified) {
      // The new configuration may hold a different schedule, so the next time is computed afresh,
      // and the timer is set from it below.
      SetUpdateTime(Settings(), false);
    } else if (now >= update_at) {
      update_at = kDisarmed;
      // The setting is read again because an armed timer is not cancelled when auto-update is
      // switched off; it then fires once without running anything.
      if (Settings().auto_update) {
        {
          std::lock_guard lock(mu_);
          // Counted before the work starts, so `Runs` includes a run still in progress. The lock
          // is released before `RunUpdate`, which may take long.
          ++runs_;
        }
        RunUpdate(ctx, ops_);
        if (ctx.Done()) continue;  // logged at the top of the loop
      }
      // From a base a minute ahead (an hour more with a random start), so that the run just
      // ended is not chosen again.
      SetUpdateTime(Settings(), true);
    } else if (now >= check_at) {
      // The check does no work of its own; it leads to the re-arming below, which picks up a
      // changed setting or clock.
      check_at = now + repeat_;
    } else {
      continue;  // woken early; nothing is due yet
    }

    // Armed only for a time that is not due: an already due time (the zero time stamp of an
    // empty schedule) would run the updates back to back.
    if (Settings().auto_update) {
      if (auto delay = UpdateTimerDelay(NextUpdate(), clock_.now())) {
        update_at = Steady::now() + *delay;
      }
    }
  }
  log::Debugf("autoUpdateServices - stoped");
}

}  // namespace tarvo::server
