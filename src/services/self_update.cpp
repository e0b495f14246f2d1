// The installer branch of a version change and what surrounds it: the binary replacement, the
// restart after it, the installer's own entry in listings when it runs from its old-style
// folder, and the removal of that folder's content.
#include "services/self_update.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "config/installer_config.h"
#include "core/buildinst/files.h"
#include "core/buildinst/installer_package.h"
#include "core/installer/command_runner.h"
#include "lib/core/build/build.h"
#include "lib/core/build/settings.h"
#include "lib/core/log/log.h"
#include "lib/core/runtime/runtime.h"
#include "services/installer_service.h"

namespace tarvo::services {
namespace {

// The wait between arming the restart and running its callback, so restartAfterSelfUpdate returns
// to its caller before the restart begins.
constexpr std::chrono::seconds kRestartDelay{1};

// Debug text of a reply, with field names.
std::string Describe(const models::InstallerResponse& r) {
  // Doubled braces are fmt's escape for literal ones: the text reads {StatusCode:200 Status:... },
  // with single braces around the fields.
  return fmt::format("{{StatusCode:{} Status:{} Message:{} DateTime:{}}}", r.StatusCode, r.Status,
                     r.Message, r.DateTime);
}

}  // namespace

// The order is stat, chmod, rename. The mode is set on the source while it still has its own name,
// so the file never appears at the destination with other permission bits. A missing destination
// ends the call at the stat, before anything has changed.
Status UpdateFile(const std::string& destination, const std::string& source, Rollback* undo) {
  struct stat st {};
  if (::stat(destination.c_str(), &st) != 0) return ErrnoError("stat " + destination, errno);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits: a
  // mode of 0100755 gives 0755.
  if (::chmod(source.c_str(), st.st_mode & 07777) != 0) {
    return ErrnoError("chmod " + source, errno);
  }
  // One rename on one file system: the destination holds the old or the new file, never a part.
  if (::rename(source.c_str(), destination.c_str()) != 0) {
    return ErrnoError("rename " + source + " " + destination, errno);
  }
  // Reached only after the rename succeeded, so a failed move adds no step and the caller's list
  // stays as it was.
  if (undo) {
    // Both paths are captured by value because the step can run after this call and its reference
    // parameters are gone.
    undo->AddFunc([destination, source] {
      log::Infof("rollback started, moving file, from: {}, to: {}", destination, source);
      if (::rename(destination.c_str(), source.c_str()) != 0) {
        log::Errorf("rollback started, moving file error: {} (from: {}, to: {})",
                    ErrnoError("rename " + destination + " " + source, errno), destination, source);
      }
    });
  }
  return {};
}

// Each way to fail passes through `refused`, which puts the same prefix with the binary's path
// before the reason. A nullptr-like "no limit" does not exist here: a setting text that cannot be
// parsed refuses the binary, and only a parsed 0 skips the run.
Status TrialRunInstaller(const Context& ctx, const std::string& binary,
                         const std::string& trial_millis) {
  auto bound = build::ParseByteCount("SelfUpdateTrialMillis", trial_millis);
  if (bound && *bound == 0) return {};
  auto refused = [&binary](const Error& why) {
    return WrapErrorf(why, "staged installer binary {} refused: {}", binary, why);
  };
  if (!bound) return refused(bound.error());
  // Its own runner, not the launchctl seam: this is the new program itself.
  installer::ProcessRunner runner;
  // The bound is capped at 3600000 ms, one hour: 30000 stays 30 seconds, 7200000 becomes 3600000.
  // The cap is applied to the unsigned value before it becomes a duration, so a huge setting
  // cannot overflow the signed count.
  auto ran = runner.Run(ctx, binary, {"-v"},
                        std::chrono::milliseconds(std::min<std::uint64_t>(*bound, 3600000)));
  if (!ran) return refused(ran.error());
  if (ran->exit_status != 0) {
    return refused(Errorf("-v ended with exit status {}", ran->exit_status));
  }
  // Trailing line ends are cut to keep the log entry from breaking after the banner: "2.4.0\r\n"
  // becomes "2.4.0". Line ends inside the text stay.
  std::string banner = ran->out;
  while (!banner.empty() && (banner.back() == '\n' || banner.back() == '\r')) banner.pop_back();
  log::Infof("staged installer binary {} runs: {}", binary, banner);
  return {};
}

Status MoveFileWithRollback(const std::string& destination, const std::string& source,
                            Rollback& undo) {
  log::Debugf("moveFileWithRollback, file will move from: {}, to: {}", source, destination);
  // `undo` is a reference here, so UpdateFile always receives a list and a successful move is
  // always recorded.
  if (tarvo::Status err = UpdateFile(destination, source, &undo); !err.ok()) {
    log::Errorf("moveFileWithRollback, updateFile error: {}", err);
    return err;
  }
  return {};
}

Status DeleteOldInstaller(const std::string& root) {
  if (!config::IsItOldInstallerMode()) return {};
  std::error_code ec;
  auto folder = std::filesystem::current_path(ec);
  if (ec) return ErrnoError("getwd", ec.value());
  // The paths are collected first and removed after the listing has ended, so the folder does not
  // change under the iterator.
  std::vector<std::filesystem::path> doomed;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Only the first letter counts: "v2.3.0" stays, and so does any other name that begins with
    // "v".
    if (!it->path().filename().string().starts_with("v")) doomed.push_back(it->path());
  }
  // A listing that broke off returns before the first removal, so a partial list is never acted
  // on.
  if (ec) return ErrnoError("open " + folder.string(), ec.value());
  for (const auto& path : doomed) {
    if (tarvo::Status err = buildinst::RemoveDir(root, path.string()); !err.ok()) {
      log::Errorf("{} can't be removed, error: {}", path.filename().string(), err);
    }
  }
  return {};
}

// Consumes the view from the front: the "v", then three runs of digits with a dot before the
// second and third. "v2.3" fails at the third part for want of a dot, and "v2..0" fails because a
// part needs at least one digit.
bool IsVersionFolderName(std::string_view name) {
  if (!name.starts_with('v')) return false;
  name.remove_prefix(1);
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (!name.starts_with('.')) return false;
      name.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0) return false;
    name.remove_prefix(digits);
  }
  // Anything left after the third number rejects the name: "v2.4.0-beta" leaves "-beta" here.
  return name.empty();
}

void RemoveOldVersions() {
  log::Debug("removeOldVersions - started");
  std::error_code ec;
  auto folder = std::filesystem::current_path(ec);
  if (!ec && config::IsItOldInstallerMode()) {
    std::vector<std::filesystem::path> doomed;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      // This picks the strict version names, while DeleteOldInstaller removes names without a
      // leading "v"; a folder such as "v2.4.0-beta" is left by both.
      if (IsVersionFolderName(it->path().filename().string())) doomed.push_back(it->path());
    }
    if (ec) {
      log::Infof("reading folder error: {} ({})", ErrnoError("open " + folder.string(), ec.value()),
                 folder.string());
    } else {
      for (const auto& path : doomed) {
        const std::string name = path.filename().string();
        // remove_all removes a link itself and follows none inside the tree.
        std::error_code rm;
        // The error_code overload does not report filesystem errors by throwing, so one entry that
        // cannot be removed does not stop the loop.
        std::filesystem::remove_all(path, rm);
        if (rm) {
          log::Infof("{} can't be removed, error: {}", name,
                     ErrnoError("remove " + path.string(), rm.value()));
        } else {
          log::Infof("{} removed", name);
        }
      }
    }
  }
  log::Debug("removeOldVersions - stoped");
}

// The order matters: the staged binary is tried first, moved over the current one next, then its
// emptied-out folder is deleted and the restart armed. An error before or during the move returns
// with no restart.
Status InstallerService::replaceInstaller(const Context& ctx, const models::Integration& next,
                                          installer::Service& current_control) {
  Rollback undo;
  const build::Settings& s = *platform_->settings;
  auto info = installer::NewServiceInfo(s.RootDir, next.Name, "", kServiceDescription,
                                        next.WorkingDir, "", next.Version);
  if (tarvo::Status err = TrialRunInstaller(ctx, info.FullBinaryPath(), s.SelfUpdateTrialMillis);
      !err.ok()) {
    log::Errorf("{}", err);
    return err;
  }
  // Only the "windows" build stops every service around the replacement; this is the macOS one.
  if (tarvo::Status err = MoveFileWithRollback(current_control.Info().FullBinaryPath(),
                                               info.FullBinaryPath(), undo);
      !err.ok()) {
    undo.DoRollback();
    return err;
  }
  // Must come after the move, because the folder holds the staged binary until then. A failure is
  // only logged: the new binary is already in place, and leftovers do not undo that.
  if (tarvo::Status err = buildinst::RemoveDir(s.RootDir, next.WorkingDir); !err.ok()) {
    log::Errorf("unable delete file/folder, error: {}", err);
  }
  restartAfterSelfUpdate();
  return {};
}

void InstallerService::restartAfterSelfUpdate() {
  // If the timer cannot be armed, the replaced file stays in place while this process goes on
  // running the program it was started from.
  log::Debug("installer will be restarted");
  // A timer of the daemon's runtime; the callback uses nothing of this object. The installer's
  // restart only arms another timer (the kill), so the callback does not block.
  const bool armed = Runtime::AfterOnCurrent(kRestartDelay, [platform = platform_] {
                       log::Debug("restart func");
                       // The control object is built when the timer fires, from the captured
                       // platform. No caller is left to receive an error by then, so failures end
                       // in the log.
                       auto self = CreateInstallerService(*platform->settings, platform->commands);
                       if (!self) {
                         log::Errorf("create installer object error: {}", self.error());
                         return;
                       }
                       if (tarvo::Status err = (*self)->Restart(); !err.ok())
                         log::Errorf("installer restart error: {}", err);
                       log::Debugf("restartAfterSelfUpdate, srv: {}", (*self)->Info().Describe());
                     }).has_value();
  if (!armed) log::Warnf("installer restart: no runtime to wait on, the restart is not made");
}

Reply InstallerService::SelfUpdate(const Context& ctx) {
  log::Info("self update started");
  models::InstallerRequest req;
  req.Desc.Entity = config::kInstallerServiceName;
  // Taken under the installer's own name before updateLocked runs; the guard stays in scope until
  // this method returns. Failing to get it, for example because `ctx` ended, returns before any
  // change.
  auto guard = locks_.Acquire(ctx, req.Desc.Entity);
  if (!guard) return Fail(guard.error());
  auto updated = updateLocked(ctx, req);
  if (!updated) return Fail(updated.error());
  log::Info("installer updated");
  SendData();
  log::Debugf("installer updated: {}", Describe(*updated));
  return OkResponse("installer was updated successfully. Please reboot the computer.");
}

// The entry describes the running process itself, which is why its status is a constant and its
// version the one built into this program. Outside old-installer mode the list is left untouched.
void InstallerService::addInstallerOldVersion(
    std::vector<std::shared_ptr<models::Integration>>& list, bool with_config) {
  if (!config::IsItOldInstallerMode()) return;
  std::error_code ec;
  std::string folder = std::filesystem::current_path(ec).string();
  auto entry = std::make_shared<models::Integration>();
  entry->Name = config::kInstallerServiceName;
  entry->Filename = buildinst::InstallerBinaryFileInSource();
  entry->Status = "StatusRunning";
  entry->Version = build::Version;
  entry->WorkingDir = folder;
  entry->Config = getConfigFromFile(folder, with_config);
  // A missing file is logged here too, with the open error's text.
  auto port = installer::GetPortFromConfigFile(folder + "/config.json");
  // A port that cannot be read does not drop the entry: it is still listed, with Port left at its
  // initial value.
  if (port) {
    entry->Port = *port;
  } else {
    log::Errorf("{}", port.error());
  }
  list.push_back(std::move(entry));
}

}  // namespace tarvo::services
