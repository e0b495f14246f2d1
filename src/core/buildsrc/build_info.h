// Catalogue entries of the build repository and the build-source interface through which the
// service manager reaches every repository operation.
#pragma once

#include <string>
#include <vector>

#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"

namespace tarvo::buildsrc {

// One object of a repository listing, as the XML listing names its elements.
struct BucketContent {
  std::string Text;
  std::string Key;
  std::string LastModified;
  std::string ETag;
  std::string Size;
  std::string StorageClass;
};

// One build of the catalogue, parsed from an object key
// environment/section/name/version/os/arch/file.
struct BuildInfo {
  std::string Name;
  std::string Os;
  std::string Arch;
  std::string Version;
  std::string Section;
  std::string Filename;
  std::string Url;  // the source, "/" and the whole key
  bool Production = false;

  // `Version` when `show_version`, otherwise `Name`.
  std::string String(bool show_version) const { return show_version ? Version : Name; }
  // A zip build of the "builds" section for this system on amd64, in the given environment.
  bool SatisfyConditions(bool production) const;

  bool operator==(const BuildInfo&) const = default;
};

// The repository operations of one service (or of all services when the name is empty) at
// one version; a handle lives for one operation.
class Service {
 public:
  virtual ~Service() = default;
  virtual Status Delete(bool save_parent) = 0;
  // The repository operations take the caller's context: cancelling it ends a transfer under
  // way, and the operation fails with an error wrapping ctx.Err().
  virtual Status Download(const Context& ctx) = 0;
  virtual Result<std::string> GetConfigPath() = 0;
  virtual Result<std::string> GetExePath() = 0;
  virtual Result<std::string> GetWorkingDir() = 0;
  virtual Result<std::vector<BuildInfo>> List(const Context& ctx) = 0;
  virtual Status SelfUpdate(const Context& ctx, const std::string& source_checksum) = 0;
  virtual std::string ServicePath() = 0;
};

}  // namespace tarvo::buildsrc
