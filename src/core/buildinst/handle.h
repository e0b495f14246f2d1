// The build-source handle: one service (or all services) at one version, reached through the
// repository named by the installer configuration's source. A handle lives for one operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/buildinst/paths.h"
#include "core/buildsrc/build_info.h"
#include "lib/core/build/settings.h"
#include "lib/core/contracts/context.h"

namespace tarvo::buildinst {

// The repository a handle uses: the configured source with one trailing "/" removed, or
// "s3://" + `default_bucket` (the AwsDownloadBucket setting) when none is configured.
std::string SourceFromConfig(const std::string& default_bucket,
                             const std::string& configured_source);

struct ListedObject;
class ListingCache;

class Handle : public buildsrc::Service {
 public:
  // `source` as the configuration holds it (see SourceFromConfig). Listings go through
  // `cache` (see GetBucketList); without one each listing reads the repository. `settings`
  // (never null): the deployment settings the folders, limits and checks follow.
  Handle(std::shared_ptr<const build::Settings> settings, std::string name, std::string version,
         bool production, const std::string& configured_source,
         std::shared_ptr<ListingCache> cache = nullptr);

  // Selects the build in the catalogue, downloads it, checks it against the listing, unpacks
  // it beside the version folder (IncomingDir), deletes the archive and moves the build into
  // the version folder. On failure nothing of the download stays behind and the version folder
  // is as it was.
  Status Download(const Context& ctx) override;
  // Download and List bound to no caller (tests, benchmarks).
  Status Download() { return Download(Context::Background()); }
  // Before anything is written, checks that the build (its archive, what it unpacks to when
  // that can be read beforehand, and the undo reserve) fits on the target file system
  // (space.h). Download checks this too; this form lets a caller check before it prepares the
  // folders. A build that cannot be selected is left to Download to report. Error: "not
  // enough disk space: need N, have M" (wrapping ErrNotEnoughSpace()).
  Status CheckFreeSpace(const Context& ctx);
  // Bytes that must stay free beyond the build, for undoing the change the download belongs
  // to (the current version's folder, which its undo may bring back).
  void SetUndoReserve(std::uint64_t bytes) { undo_reserve_ = bytes; }
  // Removes the service folder (save_parent false; on failure falls back to the version
  // folder) or only the version folder.
  Status Delete(bool save_parent) override;
  Result<std::string> GetConfigPath() override { return paths_.GetConfigPath(); }
  Result<std::string> GetExePath() override { return paths_.GetExePath(); }
  Result<std::string> GetWorkingDir() override { return paths_.GetWorkingDir(); }
  // The service's builds for this system (every service's when the name is empty, which
  // also refreshes the listing cache), in listing order.
  Result<std::vector<buildsrc::BuildInfo>> List(const Context& ctx) override;
  Result<std::vector<buildsrc::BuildInfo>> List() { return List(Context::Background()); }
  Status SelfUpdate(const Context& ctx, const std::string& source_checksum) override;
  std::string ServicePath() override;

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  bool production() const { return production_; }
  const std::string& source() const { return source_; }

 private:
  std::shared_ptr<const build::Settings> settings_;
  std::string name_;
  std::string version_;
  bool production_;
  std::string source_;
  std::shared_ptr<ListingCache> cache_;
  BuildPaths paths_;
  std::uint64_t undo_reserve_ = 0;

  // The free-space check for `selected` before its download; whether the unpacked size was
  // part of it is left in `unpacked_known`.
  Status CheckSpaceBefore(const ListedObject& selected, bool& unpacked_known);
};

}  // namespace tarvo::buildinst
