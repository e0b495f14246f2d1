#include "core/buildinst/handle.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/buildinst/archive.h"
#include "core/buildinst/catalogue.h"
#include "core/buildinst/download.h"
#include "core/buildinst/files.h"
#include "core/buildinst/installer_package.h"
#include "core/buildinst/space.h"
#include "lib/core/build/settings.h"
#include "lib/core/log/log.h"
#include "lib/core/progress/progress.h"
#include "lib/core/utils/plain_name.h"
#include "lib/core/utils/quote.h"

namespace tarvo::buildinst {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Makes the renames inside `dir` durable before the caller records its next step.
Status SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoError("open " + dir, errno);
  if (::fsync(fd.get()) != 0) return ErrnoError("sync " + dir, errno);
  return {};
}

// Moves the unpacked build `staging` to `folder`. A missing or empty folder is replaced in one
// rename. Into a folder that holds files already (a version folder restored over what a
// failed deletion left) the build's entries are moved one by one, replacing those of the same
// name, as unpacking over it would.
Status MoveIntoPlace(const std::string& root, const std::string& staging,
                     const std::string& folder) {
  if (::rename(staging.c_str(), folder.c_str()) == 0) return SyncDir(OneLevelUp(folder));
  if (errno != ENOTEMPTY && errno != EEXIST) {
    return ErrnoError("rename " + staging + " " + folder, errno);
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(staging, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string from = it->path().string();
    std::string to = folder + "/" + it->path().filename().string();
    if (Exists(to)) {
      if (Status err = RemoveDir(root, to); !err.ok()) return err;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return ErrnoError(fmt::format("rename {} {}", from, to), errno);
    }
  }
  if (ec) return ErrnoError("open " + staging, ec.value());
  ::rmdir(staging.c_str());
  return SyncDir(folder);
}

}  // namespace

std::string SourceFromConfig(const std::string& default_bucket,
                             const std::string& configured_source) {
  if (configured_source.empty()) return "s3://" + default_bucket;
  std::string s = configured_source;
  if (s.back() == '/') s.pop_back();
  return s;
}

Handle::Handle(std::shared_ptr<const build::Settings> settings, std::string name,
               std::string version, bool production, const std::string& configured_source,
               std::shared_ptr<ListingCache> cache)
    : settings_(std::move(settings)),
      name_(std::move(name)),
      version_(std::move(version)),
      production_(production),
      source_(SourceFromConfig(settings_->AwsDownloadBucket, configured_source)),
      cache_(std::move(cache)),
      paths_(settings_->RootDir, name_, version_) {}

std::string Handle::ServicePath() {
  return buildinst::ServicePath(settings_->RootDir, name_, version_);
}

Result<std::vector<buildsrc::BuildInfo>> Handle::List(const Context& ctx) {
  auto keys = GetBuildList(*settings_, source_, production_, name_.empty(), cache_.get(), ctx);
  if (!keys) return Fail(keys.error());
  std::vector<buildsrc::BuildInfo> out;
  for (auto& b : GetBuilds(source_, *keys)) {
    if ((name_.empty() || b.Name == name_) && b.SatisfyConditions(production_)) {
      out.push_back(std::move(b));
    }
  }
  return out;
}

Status Handle::CheckSpaceBefore(const ListedObject& selected, bool& unpacked_known) {
  unpacked_known = false;
  if (!DiskSpaceCheckOn(*settings_)) return {};
  const std::string& url = selected.info.Url;
  std::uint64_t archive = 0;
  std::uint64_t unpacked = 0;
  if (!IsURL(url)) {
    // A local repository file: its size and its central directory can be read in place.
    std::error_code ec;
    auto size = std::filesystem::file_size(url, ec);
    if (!ec) archive = size;
    if (auto bytes = UnpackedSize(url)) {
      unpacked = *bytes;
      unpacked_known = true;
    }
  } else if (auto listed = build::ParseByteCount("size", selected.size)) {
    archive = *listed;
  }
  return buildinst::CheckFreeSpace(*settings_, ServicePath(),
                                   AddBytes(AddBytes(archive, unpacked), undo_reserve_));
}

Status Handle::CheckFreeSpace(const Context& ctx) {
  if (!DiskSpaceCheckOn(*settings_)) return {};
  auto selected = GetZip(*settings_, source_, name_, version_, production_, cache_.get(), ctx);
  if (!selected) return {};
  bool unpacked_known = false;
  return CheckSpaceBefore(*selected, unpacked_known);
}

Status Handle::Download(const Context& ctx) {
  auto selected = GetZip(*settings_, source_, name_, version_, production_, cache_.get(), ctx);
  if (!selected) return selected.error();
  if (Status bad = utils::CheckServiceNames(name_, version_); !bad.ok()) return bad;
  bool unpacked_known = false;
  if (Status err = CheckSpaceBefore(*selected, unpacked_known); !err.ok()) return err;
  const buildsrc::BuildInfo& build = selected->info;
  log::Infof("source for download: {}", build.Url);
  std::string folder = ServicePath();
  std::string incoming = IncomingDir(settings_->RootDir, name_);
  std::string staging = incoming + "/" + version_;
  std::string archive = staging + "/" + build.Filename;
  log::Infof("archive path {}", folder);

  // The build is downloaded and unpacked aside and moved into the version folder only when
  // complete: a crash never leaves a partial version folder, and a failure leaves nothing of
  // the download (the version folder is not touched).
  auto clean_up = [&] {
    if (Status err = RemoveDir(settings_->RootDir, staging); !err.ok())
      log::Warnf("download clean-up error: {} ({})", err, staging);
    ::rmdir(incoming.c_str());
  };
  if (Exists(staging)) clean_up();
  std::error_code ec;
  std::filesystem::create_directories(staging, ec);
  if (ec) return ErrnoError("mkdir " + staging, ec.value());

  // Visible through the local API while it runs; a version change around it shares the entry.
  progress::Scope progress_entry(name_, "download");
  if (Status err = GetFile(
          *settings_, archive, build.Url,
          progress::WithService(ctx, name_, progress::LogInterval(settings_->ProgressLogSeconds)),
          {.etag = selected->etag, .size = selected->size});
      !err.ok()) {
    clean_up();
    return err;
  }
  if (DiskSpaceCheckOn(*settings_) && !unpacked_known) {
    // Known only now, from the downloaded archive's central directory; the archive itself
    // already takes its room.
    auto unpacked = UnpackedSize(archive);
    Status err = unpacked ? buildinst::CheckFreeSpace(*settings_, ServicePath(),
                                                      AddBytes(*unpacked, undo_reserve_))
                          : Status();
    if (!err.ok()) {
      clean_up();
      return err;
    }
  }
  progress::SetStep(name_, "unpack");
  if (Status err = Unzip(archive, staging, settings_->MaxUnpackedBytes); !err.ok()) {
    clean_up();
    return err;
  }
  if (::unlink(archive.c_str()) != 0) {
    log::Warnf("deleting zip-file error: {} ({})", ErrnoError("remove " + archive, errno), archive);
  } else {
    log::Infof("zip-file deleted: {}", archive);
  }
  if (Status err = MoveIntoPlace(settings_->RootDir, staging, folder); !err.ok()) {
    clean_up();
    return err;
  }
  ::rmdir(incoming.c_str());
  return {};
}

Status Handle::Delete(bool save_parent) {
  if (Status bad = utils::CheckServiceNames(name_, version_); !bad.ok()) return bad;
  std::string folder = ServicePath();
  if (!save_parent) {
    // Named directly, not as the version folder's parent: a service whose folder holds no
    // version folder has no version folder to go up from.
    std::string service_folder = ServiceFolder(settings_->RootDir, name_);
    Status err = RemoveDir(settings_->RootDir, service_folder);
    if (err.ok()) {
      log::Infof("directory {} is deleted", service_folder);
      return {};
    }
    log::Errorf("delete service folder: {}, error: {}", service_folder, err);
  }
  if (Status err = RemoveDir(settings_->RootDir, folder); !err.ok()) {
    return WrapErrorf(err, "delete service error, service folder: {}, error: {}", folder, err);
  }
  return {};
}

Status Handle::SelfUpdate(const Context& ctx, const std::string& source_checksum) {
  return buildinst::SelfUpdate(ctx, *settings_, source_, production_, source_checksum);
}

}  // namespace tarvo::buildinst
