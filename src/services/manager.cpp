/*
 * Sets up and shuts down the service manager, reports changes in the background, and supplies the
 * build listings, handles, control objects and replies that its operations are built from. New
 * starts a task that waits for signals from SendData, gathers each burst into one and calls the
 * current report function. FullServiceList fetches builds, groups them by name and keeps a copy
 * that later calls can reuse. The report function and the kept list are each guarded by their own
 * mutex, because the task and the callers may use them at the same time.
 */
#include <algorithm>

#include "core/installer/service_info.h"
#include "lib/core/build/build.h"
#include "lib/core/log/log.h"
#include "services/installer_service.h"
#include "services/version_order.h"

namespace tarvo::services {

// Only stores its arguments; the context, the report function and the background task are set up
// by New, so an object must come from there.
InstallerService::InstallerService(std::shared_ptr<config::InstallerConfig> cfg,
                                   Context::CancelFunc cancel,
                                   std::shared_ptr<const platform::Platform> platform)
    : c_(std::move(cfg)), platform_(std::move(platform)), cancel_(std::move(cancel)) {}

std::unique_ptr<InstallerService> InstallerService::New(
    const Context& ctx, std::shared_ptr<config::InstallerConfig> cfg, Context::CancelFunc cancel,
    std::shared_ptr<const platform::Platform> platform) {
  std::unique_ptr<InstallerService> s(
      new InstallerService(std::move(cfg), std::move(cancel), std::move(platform)));
  s->ctx_ = ctx;
  // The change report goes to the metrics collector unless a test sets another one.
  s->report_ = [svc = s.get()](const Context& report_ctx) {
    tarvo::Status st = svc->UpdateInfoInPavoByMetricsCollector(report_ctx);
    return st ? Error() : st.error();
  };
  if (std::string_view(build::kOperationSystem) == "windows") s->startStopServices(ctx, "starting");
  // The task starts last because it reads report_, which is set above without the lock.
  s->notify_task_.Start(
      ctx, [svc = s.get()](const Context& task_ctx) { svc->SendDataToPavo(task_ctx); });
  return s;
}

InstallerService::~InstallerService() {
  // Both are stopped before the members go away, since the notify task works on them through its
  // plain pointer.
  wakeups_.Stop();
  notify_task_.Stop();
}

void InstallerService::SetReportFunc(ReportFunc report) {
  // The loop copies the function under the same lock, so a new one takes effect with the next
  // report and does not disturb one already running.
  std::lock_guard lock(report_mu_);
  report_ = std::move(report);
}

void InstallerService::SetQuietPeriod(std::chrono::milliseconds period) {
  quiet_ms_ = period.count();
}

void InstallerService::SendData() {
  if (send_to_pavo_.TrySend(Signal{})) return;
  // When the signal is not taken at once, the caller waits about a millisecond at most; after that
  // the signal is given up without an error.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  send_to_pavo_.Send(Signal{}, ctx);
  cancel();
}

// One report per burst of changes: each signal restarts a quiet period, and the report goes
// out when a whole period passes without one.
void InstallerService::SendDataToPavo(const Context& ctx) {
  while (send_to_pavo_.Receive(ctx)) {
    // With a quiet period of 5 s and signals at 0, 3 and 4 s, the deadline moves from 5 to 8 to 9
    // s and one report goes out at 9 s. Signals that keep coming sooner than that keep putting it
    // off.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(quiet_ms_.load());
    while (true) {
      auto more = send_to_pavo_.ReceiveUntil(ctx, deadline);
      // Cancellation is tested before the empty result, so that a shutdown is not taken for the
      // end of a quiet period and no report is sent.
      if (ctx.Done()) return;
      if (!more) break;
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(quiet_ms_.load());
    }
    ReportFunc report;
    {
      // The function is copied under the lock but called outside it, so a slow report does not
      // block SetReportFunc.
      std::lock_guard lock(report_mu_);
      report = report_;
    }
    Error err = report ? report(ctx) : Error::New("the report to PAVO is not available");
    if (!err.ok()) log::Errorf("updating service, send info to PAVO, error: {}", err);
  }
}

std::unique_ptr<buildinst::Handle> InstallerService::NewHandle(const std::string& name,
                                                               const std::string& version) const {
  // The settings come from a config copy made for this call, so later config changes reach new
  // handles only. An empty name is used to list the builds of all services.
  auto cfg = c_->Copy();
  return std::make_unique<buildinst::Handle>(platform_->settings, name, version,
                                             cfg->SrvCfg()->Production, cfg->GetSdkConfig()->Source,
                                             listing_cache_);
}

Result<ServiceList> InstallerService::FullServiceList(const Context& ctx, bool use_cache) {
  if (use_cache) {
    std::lock_guard lock(service_list_mu_);
    // An empty cached list counts as no cache, so the builds are fetched again.
    if (!service_list_.empty()) return service_list_;
  }
  // No lock is held during the fetch. Two callers may fetch at once and the later one's list is
  // kept; a failed fetch leaves the old list in place.
  auto builds = NewHandle("", "")->List(ctx);
  if (!builds) {
    log::Errorf("unable to get build list: {}", builds.error());
    return Fail(builds.error());
  }
  ServiceList grouped;
  for (auto& b : *builds) grouped[b.Name].push_back(std::move(b));
  // FirstInstalled relies on this order to find the lowest usable version.
  for (auto& [name, list] : grouped) SortBuildListByVersion(list);
  {
    std::lock_guard lock(service_list_mu_);
    service_list_ = grouped;
  }
  return grouped;
}

ServiceList InstallerService::CachedServiceList() const {
  // The caller gets a copy and can walk it without the lock.
  std::lock_guard lock(service_list_mu_);
  return service_list_;
}

Result<std::unique_ptr<installer::Service>> InstallerService::NewControl(
    const std::string& name, const std::string& description, const std::string& work_dir,
    const std::string& bin_path, const std::string& installer_version) const {
  auto info = installer::NewServiceInfo(platform_->settings->RootDir, name, "", description,
                                        work_dir, bin_path, installer_version);
  return installer::NewInstaller(info, platform_->commands, platform_->settings->LaunchctlPath);
}

models::InstallerResponse InstallerResponseOf(const std::string& status, const std::string& message,
                                              std::optional<models::InstallerData> data) {
  models::InstallerResponse r;
  r.Status = status;
  r.Message = message;
  r.Data = std::move(data);
  return r;
}

models::InstallerResponse OkResponse(const std::string& message,
                                     std::optional<models::InstallerData> data) {
  return InstallerResponseOf("OK", message, std::move(data));
}

// A failure still carries data with an empty integrations list, not an absent data part.
models::InstallerResponse BadResponse(const std::string& message) {
  return InstallerResponseOf("FAIL", message,
                             models::NewInstallerData(models::Integrations::Empty(), ""));
}

}  // namespace tarvo::services
