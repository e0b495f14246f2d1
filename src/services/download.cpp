// Bringing a build of a managed service from the repository into its version folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "core/buildinst/files.h"
#include "core/buildinst/paths.h"
#include "core/buildinst/space.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/plain_name.h"
#include "services/installer_service.h"

namespace tarvo::services {
namespace {

// Removes the service folder after a failed download when that download made it and it is
// empty (rmdir removes nothing else).
void ForgetEmptyServiceFolder(const std::string& service_folder, bool existed) {
  // The caller looks for the folder before creating anything, so a service folder that was there
  // earlier stays even when it is empty.
  if (existed) return;
  // These three errors are ordinary outcomes: the folder is already gone, or it still holds
  // entries and has to stay. Other failures are only logged, so the caller's own error remains the
  // answer.
  if (::rmdir(service_folder.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY &&
      errno != EEXIST) {
    log::Warnf("download clean-up error: {} ({})", ErrnoError("rmdir " + service_folder, errno),
               service_folder);
  }
}

// Room for the undo of a change: the service's other version folders (normally only the
// current version), which the undo of a change may have to bring back.
std::uint64_t OtherVersionsSize(const build::Settings& s, const std::string& service_folder,
                                const std::string& version) {
  // With the space check switched off the sum is not needed, so the folders are not walked.
  std::uint64_t total = 0;
  if (!buildinst::DiskSpaceCheckOn(s)) return total;
  std::error_code ec;
  // A service folder that can't be opened, as before the first download of a service, ends the
  // loop at once and gives 0. An error part way keeps the sum reached so far.
  for (std::filesystem::directory_iterator it(service_folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    std::error_code kind;
    // is_directory follows symbolic links, so links are ruled out separately. With folders v1.0
    // (40 MB) and v1.1, a download of v1.1 reserves 40 MB: its own folder is about to be replaced
    // and does not count.
    if (entry.starts_with("v") && entry != version && it->is_directory(kind) &&
        !it->is_symlink(kind)) {
      total = buildinst::AddBytes(total, buildinst::FolderSize(it->path().string()));
    }
  }
  return total;
}

}  // namespace

// Runs under the service's lock, which the caller holds. The order matters: names, free space,
// removal of the old folder, creation of the new one, download, and last the undo step. A refusal
// for lack of space therefore leaves an existing copy of this version untouched.
Status InstallerService::downloadService(const Context& ctx, const std::string& name,
                                         const std::string& version, Rollback* undo) {
  if (tarvo::Status bad = utils::CheckServiceNames(name, version); !bad.ok()) return bad;
  const build::Settings& s = *platform_->settings;
  auto handle = NewHandle(name, version);
  // The reserve has to be set before CheckFreeSpace is called on the same handle.
  handle->SetUndoReserve(OtherVersionsSize(s, buildinst::ServiceFolder(s.RootDir, name), version));
  // Before anything below is written (the folder of this version removed, a new one made).
  if (tarvo::Status err = handle->CheckFreeSpace(ctx); !err.ok()) return err;
  // An earlier copy of this version is removed whole, so its files can't mix with the new ones. If
  // that fails, nothing is downloaded.
  if (auto existing = handle->GetWorkingDir()) {
    if (tarvo::Status err = buildinst::RemoveDir(s.RootDir, *existing); !err.ok()) {
      return Errorf("version exists, deleting folder error: {} (service: {} {}, folder: {})", err,
                    name, version, *existing);
    }
    log::Debugf("folder {} deleted", *existing);
  }
  std::string folder = handle->ServicePath();
  const std::string service_folder = buildinst::ServiceFolder(s.RootDir, name);
  struct stat st {};
  // Must come before create_directories, which makes the service folder along with the version
  // folder. lstat does not follow links, so even a dangling link counts as existing.
  const bool service_folder_existed = ::lstat(service_folder.c_str(), &st) == 0;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec && ec != std::errc::file_exists) {
    Error err =
        Errorf("creating folder error: {} ({})", ErrnoError("mkdir " + folder, ec.value()), folder);
    // create_directories may have made the service folder before failing on the version folder
    // below it.
    ForgetEmptyServiceFolder(service_folder, service_folder_existed);
    return err;
  }
  if (tarvo::Status err = handle->Download(ctx); !err.ok()) {
    // The folders made above hold nothing of use: leave no empty version or service behind.
    if (tarvo::Status removed = buildinst::RemoveDir(s.RootDir, folder); !removed.ok()) {
      // Only a warning: the caller needs the reason the download failed, not that of the clean-up.
      log::Warnf("download clean-up error: {} ({})", removed, folder);
    }
    // The version folder has to go first, because rmdir takes only an empty folder. When the first
    // download of a service fails, both folders disappear; when the service already had a folder,
    // only the version folder does.
    ForgetEmptyServiceFolder(service_folder, service_folder_existed);
    // Found short only once the archive was there: the same answer as before the download.
    if (err.Is(buildinst::ErrNotEnoughSpace())) return err;
    return WrapErrorf(err, "service {} version: {} download error: {}", name, version, err);
  }
  // Registered only after success, since a failed download has already cleaned up above.
  if (undo != nullptr) {
    // Name and version are captured by value because the step may run long after this call has
    // returned. The manager is captured by pointer and has to outlive the rollback.
    undo->AddFunc([this, name, version] {
      log::Infof("rollback started, deleting of the downloaded service: {} {}", name, version);
      if (tarvo::Status err = NewHandle(name, version)->Delete(true); !err.ok()) {
        log::Errorf("rollback started, deleting of the downloaded service error: {} ({})", err,
                    name + " " + version);
      }
    });
  }
  return {};
}

Reply InstallerService::Download(const Context& ctx, const models::InstallerRequest& req) {
  if (tarvo::Status bad = utils::CheckServiceNames(req.Desc.Entity, req.Desc.Version); !bad.ok()) {
    return BadResponse(bad.error().text());
  }
  // The guard lives until the return, so the installed check and the download in downloadLocked
  // run as one step for this service.
  auto guard = locks_.Acquire(ctx, req.Desc.Entity);
  if (!guard) return BadResponse(guard.error().text());
  return downloadLocked(ctx, req);
}

Reply InstallerService::downloadLocked(const Context& ctx, const models::InstallerRequest& req) {
  const std::string& name = req.Desc.Entity;
  const std::string& version = req.Desc.Version;
  // A reply that is not an error counts as installed. Status takes no lock, so it can be called
  // while this service's lock is held.
  if (Status(ctx, req)) {
    std::string message = fmt::format(
        "service is already installed. Remove old service before download  ({} {})", name, version);
    log::Infof("{}", message);
    return BadResponse(message);
  }
  // Without a rollback the downloaded version stays in place for a later Install.
  if (tarvo::Status err = downloadService(ctx, name, version, nullptr); !err.ok()) {
    std::string message = fmt::format("{} {} unable to download zip file: {}", name, version, err);
    log::Infof("{}", message);
    return BadResponse(message);
  }
  // Signalled only after a successful download; the refusals above change nothing worth reporting.
  SendData();
  return OkResponse(fmt::format("{} version {} was downloaded", name, version));
}

// Uses the handle directly instead of downloadService, so the folder replacement and the clean-up
// done there do not happen here, and no change signal is posted. An existing binary, not the
// service's status, decides whether the request is refused.
Reply InstallerService::DownloadOld(const Context& ctx, const models::InstallerRequest& req) {
  const std::string& name = req.Desc.Entity;
  const std::string& version = req.Desc.Version;
  if (tarvo::Status bad = utils::CheckServiceNames(name, version); !bad.ok())
    return BadResponse(bad.error().text());
  auto guard = locks_.Acquire(ctx, name);
  if (!guard) return BadResponse(guard.error().text());
  auto handle = NewHandle(name, version);
  auto exe = handle->GetExePath();
  // A failed lookup is logged and does not stop the download; only a non-empty path does.
  if (!exe) log::Infof("{} unable to get binary path: {}", name, exe.error());
  if (exe && !exe->empty()) {
    std::string message = fmt::format(
        "service is already installed. Remove old service before download ({} {})", name, version);
    log::Infof("{}", message);
    return BadResponse(message);
  }
  if (tarvo::Status err = handle->Download(ctx); !err.ok()) {
    std::string message = fmt::format("{} {} unable to download zip file: {}", name, version, err);
    log::Infof("{}", message);
    return BadResponse(message);
  }
  return OkResponse(fmt::format("{} version {} was downloaded", name, version));
}

}  // namespace tarvo::services
