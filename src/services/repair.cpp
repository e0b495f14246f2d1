// Repair at start: a version change that a crash cut short is finished when its new version was
// already running, and undone otherwise; what unfinished downloads left is removed. Runs before
// the daemon serves, so nothing else acts on the services meanwhile.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/installer_config.h"
#include "core/buildinst/files.h"
#include "core/buildinst/paths.h"
#include "core/installer/service_info.h"
#include "lib/core/build/build.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/plain_name.h"
#include "services/change_journal.h"
#include "services/file_steps.h"
#include "services/installer_service.h"

namespace tarvo::services {
namespace {

constexpr auto kRedownloadTimeout = std::chrono::minutes(10);

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The names of the managed services that have a folder below the base folder.
std::vector<std::string> ServiceNames(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(installer::BaseDir(root), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (!utils::IsServiceName(n) || n == config::kInstallerServiceName) continue;
    if (IsDir(it->path().string())) out.push_back(n);
  }
  return out;
}

// Builds that a crash left half downloaded or unpacked.
void RemoveIncoming(const std::string& root) {
  for (const auto& name : ServiceNames(root)) {
    std::string incoming = buildinst::IncomingDir(root, name);
    if (!IsDir(incoming)) continue;
    if (tarvo::Status err = buildinst::RemoveDir(root, incoming); !err.ok()) {
      log::Errorf("repair: removing an unfinished download error: {} ({})", err, incoming);
    } else {
      log::Infof("repair: an unfinished download was removed ({})", incoming);
    }
  }
}

// Version folders left empty by a download cut short, and service folders left empty after
// them: rmdir removes only what is empty.
void RemoveEmptyFolders(const std::string& root) {
  for (const auto& name : ServiceNames(root)) {
    const std::string folder = buildinst::ServiceFolder(root, name);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string path = it->path().string();
      if (it->path().filename().string().starts_with("v") && IsDir(path) &&
          ::rmdir(path.c_str()) == 0) {
        log::Infof("repair: an empty version folder was removed ({})", path);
      }
    }
    if (::rmdir(folder.c_str()) == 0) {
      log::Infof("repair: an empty service folder was removed ({})", folder);
    }
  }
}

// A control object for one version of the service, from its folder on disk.
Result<std::unique_ptr<installer::Service>> ControlOf(InstallerService& svc,
                                                      const std::string& name,
                                                      const std::string& version) {
  auto handle = svc.NewHandle(name, version);
  auto dir = handle->GetWorkingDir();
  if (!dir) return Fail(dir.error());
  auto exe = handle->GetExePath();
  if (!exe) return Fail(exe.error());
  return svc.NewControl(name, kServiceDescription, *dir, *exe, build::Version);
}

Status EnsureRunning(const Context& ctx, installer::Service& control) {
  auto status = control.Status(ctx);
  if (status && *status == installer::ServiceStatus::kRunning) return {};
  return control.Start(ctx);
}

// The new version runs: the change is completed by deleting the old version's folder.
Status FinishChange(InstallerService& svc, const ChangeRecord& r, const Context& ctx) {
  const std::string& root = svc.Platform().settings->RootDir;
  auto next = ControlOf(svc, r.name, r.to);
  if (!next) return Errorf("the new version {} is not complete: {}", r.to, next.error());
  if (tarvo::Status err = EnsureRunning(ctx, **next); !err.ok()) {
    return WrapErrorf(err, "starting {} {}: {}", r.name, r.to, err);
  }
  std::string old_folder = buildinst::ServicePath(root, r.name, r.from);
  if (r.from != r.to && IsDir(old_folder)) {
    if (tarvo::Status err = buildinst::RemoveDir(root, old_folder); !err.ok()) {
      return WrapErrorf(err, "deleting the old version {}: {}", r.from, err);
    }
  }
  return {};
}

// Undoes every step that may have begun, each in a form that is safe to repeat.
Status UndoChange(InstallerService& svc, const ChangeRecord& r, const Context& ctx) {
  const std::string& root = svc.Platform().settings->RootDir;
  const ChangeStep s = r.step;
  std::string old_folder = buildinst::ServicePath(root, r.name, r.from);
  std::string new_folder = buildinst::ServicePath(root, r.name, r.to);
  if (s >= ChangeStep::kInstallNew) {
    if (auto next = svc.NewControl(r.name, kServiceDescription, new_folder, "", build::Version)) {
      if (tarvo::Status err = (*next)->Uninstall(ctx); !err.ok()) {
        log::Infof("repair: uninstalling {} {}: {}", r.name, r.to, err);
      }
    }
  }
  if (s >= ChangeStep::kDeleteOld && !svc.NewHandle(r.name, r.from)->GetExePath()) {
    // The deletion of the old version had begun: bring its build back, then its configuration.
    auto [dctx, cancel] = Context::WithTimeout(ctx, kRedownloadTimeout);
    tarvo::Status err = svc.NewHandle(r.name, r.from)->Download(dctx);
    cancel();
    if (!err.ok()) return WrapErrorf(err, "downloading the old version {} again: {}", r.from, err);
  }
  if (s >= ChangeStep::kCarryOver && IsDir(new_folder)) {
    if (s >= ChangeStep::kDeleteOld && IsFile(new_folder + "/config.json")) {
      if (tarvo::Status err = CopyConfig(old_folder + "/config.json", new_folder + "/config.json");
          !err.ok()) {
        return WrapErrorf(err, "copying the configuration back: {}", err);
      }
    }
    if (tarvo::Status err =
            MoveFiles(old_folder + GetLogDir(old_folder), new_folder + GetLogDir(new_folder));
        !err.ok()) {
      log::Errorf("repair: moving the log files back: {}", err);
    }
  }
  if (s >= ChangeStep::kStop) {
    auto current = ControlOf(svc, r.name, r.from);
    if (!current) return Errorf("the old version {} is not complete: {}", r.from, current.error());
    if (s >= ChangeStep::kUninstall) {
      // Whatever half of the removal ran; a missing entry is fine.
      (void)(*current)->Uninstall(ctx);
      if (tarvo::Status err = (*current)->Install(ctx); !err.ok()) {
        return WrapErrorf(err, "installing {} {} again: {}", r.name, r.from, err);
      }
    }
    if (tarvo::Status err = EnsureRunning(ctx, **current); !err.ok()) {
      return WrapErrorf(err, "starting {} {}: {}", r.name, r.from, err);
    }
  }
  if (r.downloaded && r.to != r.from && IsDir(new_folder)) {
    if (tarvo::Status err = buildinst::RemoveDir(root, new_folder); !err.ok()) {
      return WrapErrorf(err, "deleting the new version {}: {}", r.to, err);
    }
  }
  return {};
}

}  // namespace

void InstallerService::RepairInterruptedChanges(const Context& ctx) {
  const std::string& root = platform_->settings->RootDir;
  RemoveIncoming(root);
  for (auto& stored : ReadChangeRecords(root)) {
    if (!stored.record) {
      log::Errorf("repair: an unreadable change record was removed: {}", stored.record.error());
      ::unlink(stored.file.c_str());
      continue;
    }
    const ChangeRecord& r = *stored.record;
    if (r.name == config::kInstallerServiceName) {
      // The installer's own change is made by renames with their own undo; never by a record.
      log::Errorf("repair: a change record of the installer itself was removed");
      ::unlink(stored.file.c_str());
      continue;
    }
    if (tarvo::Status bad = utils::CheckServiceNames(r.name, r.from); !bad.ok()) {
      log::Errorf("repair: a change record was removed: {}", bad);
      ::unlink(stored.file.c_str());
      continue;
    }
    if (tarvo::Status bad = utils::CheckServiceNames(r.name, r.to); !bad.ok()) {
      log::Errorf("repair: a change record was removed: {}", bad);
      ::unlink(stored.file.c_str());
      continue;
    }
    bool finish = r.step == ChangeStep::kDeleteOld && !r.undoing;
    log::Infof(
        "repair: the change of {} from {} to {} was cut short at the step \"{}\"{}; it will be {}",
        r.name, r.from, r.to, StepName(r.step), r.undoing ? " while being undone" : "",
        finish ? "finished" : "undone");
    tarvo::Status err = finish ? FinishChange(*this, r, ctx) : UndoChange(*this, r, ctx);
    if (!err.ok()) {
      // The record stays, so the next start tries again.
      log::Errorf("repair: the change of {} from {} to {} could not be {}: {}", r.name, r.from,
                  r.to, finish ? "finished" : "undone", err);
      continue;
    }
    log::Infof("repair: {} runs version {}", r.name, finish ? r.to : r.from);
    RemoveChangeRecord(root, r.name);
  }
  RemoveEmptyFolders(root);
}

}  // namespace tarvo::services
