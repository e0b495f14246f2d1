// Installing a downloaded version and changing the installed version of a service: the steps
// of a version change, each registering its undo step right after it succeeds. The steps take
// the request's context; the undo steps run bound to no context, since a cancelled change must
// still be undone completely.
#include <fmt/format.h>

#include <optional>

#include "config/installer_config.h"
#include "core/buildinst/files.h"
#include "core/installer/launchd.h"
#include "lib/core/build/build.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/plain_name.h"
#include "services/file_steps.h"
#include "services/health_check.h"
#include "services/installer_service.h"
#include "services/self_update.h"

namespace tarvo::services {
namespace {

// Moves the log files of the source handle's version folder to the destination's. Only a
// missing working folder is an error; a failed move is logged.
Status MoveLogs(buildinst::Handle& destination, buildinst::Handle& source) {
  auto from = source.GetWorkingDir();
  if (!from) return Errorf("error getting source working directory: {}", from.error());
  auto to = destination.GetWorkingDir();
  if (!to) return Errorf("error getting destination working directory: {}", to.error());
  // MoveFiles takes the destination first, like MoveLogs itself. Each log folder is worked out
  // from its own working directory. The result of the move never reaches the caller, so a version
  // change goes on even if logs stay behind.
  if (tarvo::Status err = MoveFiles(*to + GetLogDir(*to), *from + GetLogDir(*from)); !err.ok()) {
    log::Errorf("error moving log directory: {}", err);
  }
  return {};
}

// Replaces every occurrence from left to right. An empty `from` returns the text unchanged, since
// find would otherwise match at every position.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  // The search resumes after the inserted text, so a `to` that contains `from` cannot loop. With
  // "a/1.2/b", "1.2" and "1.2.1" the match is at 2, the text becomes "a/1.2.1/b", and the next
  // search starts at 7 and finds nothing.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// The first step of a change. If the stop fails, no undo step is registered, so a rollback does
// not try to start the service.
Status InstallerService::stopCurrentService(const Context& ctx, installer::Service& current,
                                            Rollback& undo) {
  const installer::ServiceInfo& info = current.Info();
  if (tarvo::Status err = current.Stop(ctx); !err.ok()) {
    Error failed =
        WrapErrorf(err, "{} {} stopping service error: {}", info.ServiceName, info.Version, err);
    log::Errorf("{}", failed);
    return failed;
  }
  log::Infof("{} {} service was stopped", info.ServiceName, info.Version);
  // The step holds `current` by reference but copies the name and version. The control object must
  // therefore live until the rollback has run; updateService owns it and rolls back before it
  // returns.
  undo.AddFunc([&current, name = info.ServiceName, version = info.Version] {
    log::Infof("rollback started, starting service: {} {}", name, version);
    // Registering it again has already started it (run at load), possibly before its
    // configuration was copied back: then a restart makes it read the restored file.
    auto status = current.Status();
    // A status that cannot be read counts as not running, so the undo then calls Start rather than
    // Restart.
    bool running = status && *status == installer::ServiceStatus::kRunning;
    if (tarvo::Status err = running ? current.Restart() : current.Start(); !err.ok()) {
      log::Errorf("rollback started, starting service error: {} ({} {})", err, name, version);
    }
  });
  return {};
}

// The configuration is copied, so the old version keeps its file, while the logs are moved. Each
// part registers its own undo: if the log step fails, the configuration undo is already in place
// for the caller's rollback.
Status InstallerService::copyServiceConfigAndLogs(const models::Integration& next,
                                                  const models::Integration& current,
                                                  Rollback& undo) {
  log::Debugf(
      "copyServiceConfigAndLogs, copping config file started: name:{}, dstVer:{}, srcVer:{}",
      current.Name, next.Version, current.Version);
  auto destination = NewHandle(current.Name, next.Version);
  auto source = NewHandle(current.Name, current.Version);
  std::string new_config = next.GetConfigPath();
  std::string old_config = current.GetConfigPath();
  if (tarvo::Status err = CopyConfig(new_config, old_config); !err.ok())
    return WrapErrorf(err, "copy config error: {}", err);
  // Copies in the opposite direction, from the new version's folder to the old one. This matters
  // when the old folder was deleted and downloaded again, because its configuration then exists
  // only with the new version.
  undo.AddFunc([new_config, old_config, name = current.Name] {
    log::Infof("rollback started, copping config file for service: {}", name);
    if (tarvo::Status err = CopyConfig(old_config, new_config); !err.ok()) {
      log::Errorf("rollback started, copping config file error: {} ({})", err, name);
    }
  });
  log::Debug("copyServiceConfigAndLogs, moving log files started");
  if (tarvo::Status err = MoveLogs(*destination, *source); !err.ok())
    return WrapErrorf(err, "error copping log-files: {}", err);
  // Captures texts and builds fresh handles when it runs, because the two handles above are gone
  // once this method returns.
  undo.AddFunc([this, name = current.Name, from = next.Version, to = current.Version] {
    log::Infof("rollback started, moving log files for service: {}", name);
    auto back_to = NewHandle(name, to);
    auto back_from = NewHandle(name, from);
    if (tarvo::Status err = MoveLogs(*back_to, *back_from); !err.ok()) {
      log::Errorf("rollback started, moving log files error: {} ({})", err, name);
    }
  });
  return {};
}

// Registers the version with the launch daemon, starts it and waits for the health check. The
// paths and the control are resolved before the first journal step, so a failure there has changed
// nothing of the new version yet.
Status InstallerService::installNewService(const Context& ctx, const std::string& name,
                                           const std::string& version, Rollback& undo,
                                           ChangeJournal* journal) {
  auto handle = NewHandle(name, version);
  auto work_dir = handle->GetWorkingDir();
  if (!work_dir) return work_dir.error();
  auto exe = handle->GetExePath();
  if (!exe) return exe.error();
  auto control = NewControl(name, kServiceDescription, *work_dir, *exe, build::Version);
  if (!control) return control.error();
  // Shared ownership, because the undo steps below outlive this method: changeService can still
  // fail after it returns, and the rollback then needs the same control.
  std::shared_ptr<installer::Service> svc(std::move(*control));
  // The step is marked before the work starts, so a process that ends in the middle of it leaves a
  // record naming the step that was under way.
  MarkStep(journal, ChangeStep::kInstallNew);
  if (tarvo::Status err = svc->Install(ctx); !err.ok()) {
    return WrapErrorf(err, "installing new service error: {} ({} {})", err, name, version);
  }
  // Undo steps call Uninstall, Stop and the like without `ctx`. With the request's context, a
  // cancelled request would also cancel its own rollback.
  undo.AddFunc([svc, name, version] {
    log::Infof("rollback started, uninstalling service {} {}", name, version);
    if (tarvo::Status err = svc->Uninstall(); !err.ok()) {
      log::Errorf("rollback started, uninstalling service error: {} ({} {})", err, name, version);
    }
  });
  MarkStep(journal, ChangeStep::kStartNew);
  if (tarvo::Status err = svc->Start(ctx); !err.ok()) {
    return WrapErrorf(err, "starting new service error: {} ({} {})", err, name, version);
  }
  if (tarvo::Status err = checkStartedService(ctx, *svc, *work_dir); !err.ok()) return err;
  // Reached only by a service that passed its check, so it serves a failure in a later step, the
  // deletion of the old version. Being registered after the uninstall step, it runs before it.
  undo.AddFunc([svc, name, version] {
    log::Infof("rollback started, stopping service {} {}", name, version);
    if (tarvo::Status err = svc->Stop(); !err.ok()) {
      log::Errorf("rollback started, stopping service error: {} ({} {})", err, name, version);
    }
  });
  return {};
}

// Decides whether a started service counts as installed. An error here fails the whole change, and
// updateService then brings the old version back.
Status InstallerService::checkStartedService(const Context& ctx, installer::Service& svc,
                                             const std::string& work_dir) {
  const installer::ServiceInfo& info = svc.Info();
  auto settle = HealthSettlePeriod(platform_->settings->HealthSettleMillis);
  // A settle period of 0 turns the check off, and the start alone counts as success. A setting
  // that cannot be read is different: it becomes the error below and fails the change.
  if (settle && settle->count() == 0) return {};
  tarvo::Status err;
  if (!settle) {
    err = settle.error();
  } else {
    // A configuration without a readable port is only watched for staying up.
    auto port = installer::GetPortFromConfigFile(work_dir + "/config.json");
    // Port 0 stands for "no port known", which is passed when config.json gives none. The missing
    // port is not itself a failure.
    err = WatchStartedService(ctx, *platform_->commands, platform_->settings->LaunchctlPath,
                              installer::MakeConfig(info).name, port ? static_cast<int>(*port) : 0,
                              *settle);
  }
  if (!err.ok()) {
    Error failed = WrapErrorf(err.error(), "new service failed its health check: {} ({} {})", err,
                              info.ServiceName, info.Version);
    log::Errorf("{}", failed);
    return failed;
  }
  log::Infof("{} {} service is healthy after {} ms", info.ServiceName, info.Version,
             settle->count());
  return {};
}

// An installer entry with an empty version is deleted by the root folder, as there is no version
// to build a handle from. updateService hands the installer to replaceInstaller before it gets to
// changeService, so on that path only the handle's deletion applies.
Status InstallerService::deleteCurrentService(const models::Integration& current) {
  if (current.Name == config::kInstallerServiceName && current.Version.empty()) {
    return DeleteOldInstaller(platform_->settings->RootDir);
  }
  return NewHandle(current.Name, current.Version)->Delete(true);
}

// Swaps the registrations and deletes the old files last. The old version stays on disk until the
// new one has started and passed its check, so a failure before that point can be undone without a
// download.
Status InstallerService::changeService(const Context& ctx, const models::Integration& next,
                                       const models::Integration& current,
                                       installer::Service& current_control, Rollback& undo,
                                       ChangeJournal* journal) {
  MarkStep(journal, ChangeStep::kUninstall);
  if (tarvo::Status err = current_control.Uninstall(ctx); !err.ok()) return err;
  log::Infof("{} {} service was uninstalled", current.Name, current.Version);
  // Runs after the undo steps of installNewService, so the new version is unregistered before the
  // old one is registered again.
  undo.AddFunc([&current_control, name = current.Name, version = current.Version] {
    log::Infof("rollback started, installing service: {} {}", name, version);
    if (tarvo::Status err = current_control.Install(); !err.ok()) {
      log::Errorf("rollback started, installing service error: {} ({} {})", err, name, version);
    }
  });
  if (tarvo::Status err = installNewService(ctx, next.Name, next.Version, undo, journal);
      !err.ok()) {
    log::Errorf("installing new service, error: {}", err);
    return err;
  }
  log::Infof("{} service, a new version: {} was installed", next.Name, next.Version);
  // Registered before the deletion, so that it also runs when the deletion fails part way.
  undo.AddFunc([this, name = current.Name, version = current.Version] {
    log::Infof("rollback started, downloading service {} {}", name, version);
    // Brings back only the files of the old version. Its logs and configuration follow from the
    // steps registered earlier by copyServiceConfigAndLogs, which run later in the rollback.
    if (tarvo::Status err = NewHandle(name, version)->Download(); !err.ok()) {
      log::Errorf("rollback started, downloading service error: {} ({} {})", err, name, version);
    }
  });
  // From here on the new version runs: a change cut short is finished, not undone.
  MarkStep(journal, ChangeStep::kDeleteOld);
  // An error returned here is still a failed change: updateService marks the record as undoing and
  // rolls back, although the new version was already running. Only a process that ends during the
  // deletion leaves the record at this step.
  if (tarvo::Status err = deleteCurrentService(current); !err.ok()) {
    Error failed = Errorf("deletion a service old version {} {} error: {}", current.Name,
                          current.Version, err);
    log::Errorf("{}", failed);
    return failed;
  }
  log::Infof("{} service, an old version: {} was deleted", current.Name, current.Version);
  return {};
}

// Runs stop, carry-over and change in that order, each only if the one before succeeded, and
// undoes them together on the first failure. The caller must hold the lock of the service name.
Status InstallerService::updateService(const Context& ctx, const models::Integration& current,
                                       const models::Integration& next, ChangeJournal* journal) {
  // The path and the control are resolved while the old service still runs, so a failure up to
  // here leaves it untouched and needs no rollback.
  auto exe = NewHandle(current.Name, current.Version)->GetExePath();
  if (!exe) return exe.error();
  auto control =
      NewControl(current.Name, kServiceDescription, current.WorkingDir, *exe, build::Version);
  if (!control) {
    log::Errorf("creating service description error: {} ({} {})", control.error(), current.Name,
                current.Version);
    return control.error();
  }
  // The installer leaves before the first journal mark and without using the Rollback below. The
  // callers pass it a null journal.
  if (current.Name == config::kInstallerServiceName) {
    return replaceInstaller(ctx, next, **control);
  }
  // Lives in the same scope as `control`, which the undo steps refer to. Do not hand it on to code
  // that runs after this method.
  Rollback undo;
  MarkStep(journal, ChangeStep::kStop);
  tarvo::Status err = stopCurrentService(ctx, **control, undo);
  if (err.ok()) {
    MarkStep(journal, ChangeStep::kCarryOver);
    err = copyServiceConfigAndLogs(next, current, undo);
  }
  if (err.ok()) {
    log::Infof(
        "updating {} service, config-file was copied from {} to {} version, log files were moved",
        current.Name, current.Version, next.Version);
    err = changeService(ctx, next, current, **control, undo, journal);
  }
  if (!err.ok()) {
    // The mark comes before the first undo step, so an interruption during the rollback is not
    // taken for a change still going forward.
    if (journal != nullptr) journal->MarkUndoing();
    // Must finish before the caller undoes its own download, because the configuration and logs
    // are brought back from the new version's folder. Failures of undo steps are only logged; the
    // caller gets the error that started the rollback.
    undo.DoRollback();
  }
  return err;
}

// Turns an install over an existing registration into a version change. `control` was built for
// the requested version, so it describes `next`; updateService builds a separate control for the
// version being replaced.
Reply InstallerService::handleInstalledStatus(const Context& ctx, installer::Service& control) {
  const installer::ServiceInfo& info = control.Info();
  std::string service_folder = buildinst::OneLevelUp(info.WorkDir);
  // The version returned here is taken as the one now installed. If this fails, the running
  // service has not been stopped.
  auto kept = CleanServiceDir(platform_->settings->RootDir, service_folder, info.Version);
  if (!kept) return Fail(kept.error());
  models::Integration next;
  next.Name = info.ServiceName;
  next.Filename = info.BinPath;
  next.Version = info.Version;
  next.WorkingDir = info.WorkDir;
  models::Integration current;
  current.Name = info.ServiceName;
  current.Version = *kept;
  // The old paths are derived from the new ones by swapping the version text: with 1.3.0 requested
  // and 1.2.0 kept, a folder ending in "/1.3.0" becomes one ending in "/1.2.0".
  current.Filename = ReplaceAll(next.Filename, next.Version, *kept);
  current.WorkingDir = ReplaceAll(next.WorkingDir, next.Version, *kept);
  // The new version's folder was there before this change: an undo keeps it. The installer's
  // own change keeps no record (see Update).
  std::optional<ChangeJournal> journal;
  if (next.Name != config::kInstallerServiceName) {
    journal.emplace(platform_->settings->RootDir, next.Name, current.Version, next.Version,
                    /*downloaded=*/false);
  }
  if (tarvo::Status err = updateService(ctx, current, next, journal ? &*journal : nullptr);
      !err.ok()) {
    log::Infof("{} {} unable to update service: {}", next.Name, next.Version, err);
    // The failure travels as a normal reply with the status "FAIL", not as an error. Callers have
    // to check both, as downloadAndInstallService does.
    return InstallerResponseOf(
        "FAIL", "unable to install binary as a service:" + err.error().text(), std::nullopt);
  }
  return InstallerResponseOf(
      "OK", fmt::format("{} version {} was installed", next.Name, next.Version), std::nullopt);
}

Reply InstallerService::Install(const Context& ctx, const models::InstallerRequest& req) {
  if (tarvo::Status bad = utils::CheckServiceNames(req.Desc.Entity, req.Desc.Version); !bad.ok()) {
    return BadResponse(bad.error().text());
  }
  // The guard lives until the return, so the lock covers all of installLocked, including a
  // rollback.
  auto guard = locks_.Acquire(ctx, req.Desc.Entity);
  if (!guard) return BadResponse(guard.error().text());
  return installLocked(ctx, req);
}

// Requires that the caller holds the lock of this name and has checked the names. It does not take
// the lock itself, since downloadAndInstallService calls it while already holding it and the lock
// is not reentrant.
Reply InstallerService::installLocked(const Context& ctx, const models::InstallerRequest& req) {
  const std::string& name = req.Desc.Entity;
  const std::string& version = req.Desc.Version;
  auto fail = [](std::string message) {
    log::Infof("{}", message);
    return BadResponse(message);
  };
  auto handle = NewHandle(name, version);
  auto work_dir = handle->GetWorkingDir();
  if (!work_dir)
    return fail(
        fmt::format("{} {} unable to get working dir: {}", name, version, work_dir.error()));
  auto exe = handle->GetExePath();
  if (!exe)
    return fail(fmt::format("{} {} unable to get binary path: {}", name, version, exe.error()));
  auto control = NewControl(name, kServiceDescription, *work_dir, *exe, build::Version);
  if (!control) {
    return fail(
        fmt::format("unable to initialize installer: {} ({} {})", control.error(), name, version));
  }
  auto status = (*control)->Status(ctx);
  // These three states mean that a registration exists and must be replaced with an undo path. Any
  // other state, or a status that cannot be read, leads to a plain install.
  if (status && (*status == installer::ServiceStatus::kRunning ||
                 *status == installer::ServiceStatus::kStopped ||
                 *status == installer::ServiceStatus::kActivating)) {
    log::Infof("service is already installed ({}), current service will update", name);
    return handleInstalledStatus(ctx, **control);
  }
  if (!status) {
    log::Infof("service status error: {}, service will be installed ({} {})", status.error(), name,
               version);
  }
  progress::Scope progress_entry(name, "install");
  // Nothing is replaced on this path, so there is no rollback, journal or health check.
  // Registration also starts the service (run at load), which is why no Start follows.
  if (tarvo::Status err = (*control)->Install(ctx); !err.ok()) {
    return fail(fmt::format("{} {} unable to install: {}", name, version, err));
  }
  SendData();
  return OkResponse(fmt::format("{} version {} was installed", name, version));
}

// Reports the outcome in the entry's Status text instead of an error, so one bad request cannot
// end the list in InstallServices.
models::Integration InstallerService::downloadAndInstallService(
    const Context& ctx, const models::InstallerRequest& req) {
  models::Integration entry;
  entry.Name = req.Desc.Entity;
  entry.Version = req.Desc.Version;
  // Folds the two forms of failure, an error and a "FAIL" reply, into one optional text; nullopt
  // means success.
  auto failure = [](const Reply& reply) -> std::optional<std::string> {
    if (!reply) return reply.error().text();
    if (reply->Status == "FAIL") return reply->Message;
    return std::nullopt;
  };
  // The download and the install of one entry form one change: nothing of the same service
  // runs between them.
  if (tarvo::Status bad = utils::CheckServiceNames(entry.Name, entry.Version); !bad.ok()) {
    entry.Status = "downloading error: " + bad.error().text();
    return entry;
  }
  // Held across both steps, which is why the Locked variants are called below: Install would ask
  // for the same lock and wait for itself until the time-out. A failed download skips the install.
  auto guard = locks_.Acquire(ctx, entry.Name);
  if (!guard) {
    entry.Status = "downloading error: " + guard.error().text();
  } else if (auto why = failure(downloadLocked(ctx, req))) {
    entry.Status = "downloading error: " + *why;
  } else if (auto why = failure(installLocked(ctx, req))) {
    entry.Status = "installing error: " + *why;
  } else {
    entry.Status = "service installed";
  }
  return entry;
}

// Works through the list one by one and returns one result per request in the same order. The
// reply is OK even if every entry failed, so the caller must read each Status. A name listed twice
// is handled twice, as each entry releases its lock before the next begins.
Reply InstallerService::InstallServices(const Context& ctx,
                                        const std::vector<models::InstallerRequest>& list) {
  if (list.empty()) return BadResponse("empty list");
  std::vector<std::shared_ptr<models::Integration>> results;
  results.reserve(list.size());
  for (const auto& req : list) {
    results.push_back(std::make_shared<models::Integration>(downloadAndInstallService(ctx, req)));
  }
  SendData();
  auto reply = OkResponse("installation results");
  reply.ServiceList = models::Integrations{std::move(results)};
  return reply;
}

}  // namespace tarvo::services
