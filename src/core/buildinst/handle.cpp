#include "core/buildinst/handle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/buildinst/archive.h"
#include "core/buildinst/catalogue.h"
#include "core/buildinst/download.h"
#include "core/buildinst/files.h"
#include "core/buildinst/installer_package.h"
#include "lib/core/build/settings.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/plain_name.h"
#include "lib/core/utils/quote.h"

namespace tarvo::buildinst {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string SourceFromConfig(const std::string& configured_source) {
  if (configured_source.empty()) return "s3://" + build::GetSettings().AwsDownloadBucket;
  std::string s = configured_source;
  if (s.back() == '/') s.pop_back();
  return s;
}

Handle::Handle(std::string name, std::string version, bool production,
               const std::string& configured_source)
    : name_(std::move(name)),
      version_(std::move(version)),
      production_(production),
      source_(SourceFromConfig(configured_source)),
      paths_(name_, version_) {}

std::unique_ptr<buildsrc::Service> NewService(std::string name, std::string version,
                                              bool production,
                                              const std::string& configured_source) {
  return std::make_unique<Handle>(std::move(name), std::move(version), production,
                                  configured_source);
}

std::string Handle::ServicePath() { return buildinst::ServicePath(name_, version_); }

Result<std::vector<buildsrc::BuildInfo>> Handle::List() {
  auto keys = GetBuildList(source_, production_, name_.empty());
  if (!keys) return Fail(keys.error());
  std::vector<buildsrc::BuildInfo> out;
  for (auto& b : GetBuilds(source_, *keys)) {
    if ((name_.empty() || b.Name == name_) && b.SatisfyConditions(production_)) {
      out.push_back(std::move(b));
    }
  }
  return out;
}

Error Handle::Download(const Context& ctx) {
  auto selected = GetZip(source_, name_, version_, production_, ctx);
  if (!selected) return selected.error();
  if (Error bad = utils::CheckServiceNames(name_, version_)) return bad;
  const buildsrc::BuildInfo& build = selected->info;
  log::Infof("source for download: {}", build.Url);
  std::string folder = ServicePath();
  std::string archive = folder + "/" + build.Filename;
  log::Infof("archive path {}", folder);

  // A failed download or unpacking leaves nothing of itself: the archive goes, and so does
  // the version folder when this call made it.
  bool folder_existed = Exists(folder);
  auto clean_up = [&] {
    std::error_code ec;
    if (folder_existed) {
      std::filesystem::remove(archive, ec);
    } else {
      std::filesystem::remove_all(folder, ec);
    }
    if (ec)
      log::Warnf("download clean-up error: {} ({})", ErrnoError("remove", ec.value()), folder);
  };

  if (Error err =
          GetFile(archive, build.Url, ctx, {.etag = selected->etag, .size = selected->size})) {
    clean_up();
    return err;
  }
  if (Error err = Unzip(archive, folder)) {
    clean_up();
    return err;
  }
  if (::unlink(archive.c_str()) != 0) {
    log::Warnf("deleting zip-file error: {} ({})", ErrnoError("remove " + archive, errno), archive);
  } else {
    log::Infof("zip-file deleted: {}", archive);
  }
  return {};
}

Error Handle::Delete(bool save_parent) {
  if (Error bad = utils::CheckServiceNames(name_, version_)) return bad;
  std::string folder = ServicePath();
  if (!save_parent) {
    std::string service_folder = OneLevelUp(folder);
    Error err = RemoveDir(service_folder);
    if (!err) {
      log::Infof("directory {} is deleted", service_folder);
      return {};
    }
    log::Errorf("delete service folder: {}, error: {}", service_folder, err);
  }
  if (Error err = RemoveDir(folder)) {
    return Errorf("delete service error, service folder: {}, error: {}", folder, err);
  }
  return {};
}

Error Handle::SelfUpdate(const std::string& source_checksum) {
  return buildinst::SelfUpdate(source_, production_, source_checksum);
}

}  // namespace tarvo::buildinst
