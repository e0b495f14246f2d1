// Changing the installed version of a service, and removing a service while keeping its logs.
#include <fmt/format.h>

#include <optional>

#include "lib/core/build/build.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/plain_name.h"
#include "services/errors.h"
#include "services/file_steps.h"
#include "services/installer_service.h"

namespace tarvo::services {
namespace {

// A record printed with its field names, for the debug line of an update.
std::string Describe(const models::Integration& e) {
  return fmt::format("{{Name:{} Filename:{} Port:{} Status:{} Version:{} WorkingDir:{} Config:{}}}",
                     e.Name, e.Filename, e.Port, e.Status, e.Version, e.WorkingDir, e.Config);
}

}  // namespace

Reply InstallerService::Update(const Context& ctx, const models::InstallerRequest& req) {
  if (tarvo::Status bad = utils::CheckServiceNames(req.Desc.Entity, req.Desc.Version); !bad.ok())
    return Fail(bad);
  auto guard = locks_.Acquire(ctx, req.Desc.Entity);
  if (!guard) return Fail(guard.error());
  return updateLocked(ctx, req);
}

Reply InstallerService::updateLocked(const Context& ctx, const models::InstallerRequest& req) {
  const std::string& name = req.Desc.Entity;
  auto found = GetCurrentAndNewServiceInfo(ctx, name, req.Desc.Version);
  if (!found) {
    if (found.error().Is(ErrorNewVersionNotFound())) {
      return OkResponse("the latest version is already installed");
    }
    return Fail(found.error());
  }
  const auto& [current, next] = *found;
  log::Debugf("Update, currIntegration: {}, newIntegration: {}", Describe(current), Describe(next));
  if (current.Version == next.Version) {
    return OkResponse(fmt::format("{} version is already installed", next.Version));
  }
  std::string current_version =
      current.Name == config::kInstallerServiceName && current.Version.empty() ? build::Version
                                                                               : current.Version;
  log::Infof("{} service will be updated from {} to {} version", name, current_version,
             next.Version);
  // The installer's own change replaces its binary by renames with their own undo, and ends
  // this process: it keeps no change record.
  std::optional<ChangeJournal> journal;
  if (name != config::kInstallerServiceName) {
    journal.emplace(platform_->settings->RootDir, name, current.Version, next.Version,
                    /*downloaded=*/true);
  }
  ChangeJournal* record = journal ? &*journal : nullptr;
  Rollback undo;
  if (tarvo::Status err = downloadService(ctx, next.Name, next.Version, &undo); !err.ok())
    return Fail(err);
  log::Infof("updating {} service, the new version {} was downloaded", name, next.Version);
  if (tarvo::Status err = updateService(ctx, current, next, record); !err.ok()) {
    if (record != nullptr) record->MarkUndoing();
    undo.DoRollback();
    return Fail(err);
  }
  SendData();
  return OkResponse(fmt::format("version of the {} service was successfully changed from {} to {}",
                                name, current_version, next.Version));
}

Reply InstallerService::Remove(const Context& ctx, const models::InstallerRequest& req) {
  const std::string& entity = req.Desc.Entity;
  const std::string& version = req.Desc.Version;
  if (tarvo::Status bad = utils::CheckServiceNames(entity, version); !bad.ok()) return Fail(bad);
  auto guard = locks_.Acquire(ctx, entity);
  if (!guard) return Fail(guard.error());
  auto cfg = c_->Copy();
  buildinst::Handle handle(platform_->settings, entity, version, false,
                           cfg->GetSdkConfig()->Source);
  std::string folder;
  if (auto dir = handle.GetWorkingDir()) {
    folder = *dir;
  } else {
    log::Errorf("{} {} unable to get working dir: {}", entity, version, dir.error());
  }
  std::string binary;
  if (auto exe = handle.GetExePath()) {
    binary = *exe;
  } else {
    log::Errorf("{} {} unable to get binary path: {}", entity, version, exe.error());
  }
  auto control = NewControl(entity, kServiceDescription, folder, binary, "");
  if (!control) {
    log::Infof("{} {} unable to initialize installer: {}", entity, version, control.error());
    return Fail(control.error());
  }
  // A service the launch daemon has no job for (a folder that was never registered, or is
  // left from a failed operation) has nothing to stop: that is "not started", not a failure.
  if (tarvo::Status err = (*control)->Stop(ctx); !err.ok() && !Is(err, installer::ErrNotLoaded())) {
    log::Errorf("{} {} unable to stop: {}", entity, version, err);
    return Fail(WrapErrorf(err, "{} unable to stop: {}", entity, err));
  }
  if (tarvo::Status err = (*control)->Uninstall(ctx); !err.ok()) {
    log::Errorf("{} unable to remove: {}", entity, err);
    // Cancelled before the launch-daemon entry went: the service stays as it was (stopped).
    if (ctx.Done()) return Fail(WrapErrorf(err, "{} unable to remove: {}", entity, err));
  }
  // Without a version folder there are no logs to keep; an empty folder would point the move
  // at "/logs" of the system.
  if (tarvo::Status err = folder.empty()
                              ? Error()
                              : SaveLogs(platform_->settings->RootDir, entity, version, folder);
      !err.ok()) {
    log::Errorf("remove service, saving log files, error: {} (service: {} {})", err, entity,
                version);
  }
  if (tarvo::Status err = handle.Delete(false); !err.ok()) {
    log::Errorf("{} {} unable to delete build: {}", entity, version, err);
  }
  SendData();
  return OkResponse(fmt::format("{} was removed", entity));
}

}  // namespace tarvo::services
