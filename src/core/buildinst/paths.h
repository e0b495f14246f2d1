// Where a build of a service lives once unpacked, seen from the build side: the version
// folder, the binary (with its launch kind) and the configuration file.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/errors/error.h"

namespace tarvo::buildinst {

// The folder below a service folder where its builds are unpacked before they are moved into
// their version folder; what a crash leaves there is removed at the next start.
inline constexpr std::string_view kIncomingFolder = ".incoming";

// The folders below take `root`, the RootDir setting the folder tree lies below.

// /Library/Tarvo/<name>: the folder of all versions of a service.
std::string ServiceFolder(const std::string& root, const std::string& name);
// /Library/Tarvo/<name>/.incoming (kIncomingFolder).
std::string IncomingDir(const std::string& root, const std::string& name);

// /Library/Tarvo/<name>/<version>; with an empty version, the first folder of the service
// folder (by name) that begins with "v", or "" when there is none or it cannot be listed.
std::string ServicePath(const std::string& root, const std::string& name,
                        const std::string& version);

// "the path does not exist": a version folder or its binary is missing (compared by identity).
const Error& ErrPathNotFound();

class BuildPaths {
 public:
  BuildPaths(std::string root, std::string name, std::string version)
      : root_(std::move(root)), name_(std::move(name)), version_(std::move(version)) {}

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }

  // The version folder when it exists; "path does not exist: %s, error; %s" otherwise (wrapping
  // ErrPathNotFound).
  Result<std::string> GetWorkingDir() const;
  // The binary's full path; the installer's own binary without any check. A missing folder or
  // binary is an error wrapping ErrPathNotFound.
  Result<std::string> GetExePath() const;
  // The version folder's config.json; only its absence is an error.
  Result<std::string> GetConfigPath() const;

  // <name>_<version>_darwin_amd64, or <name>_darwin without a version.
  std::string FileName() const;
  // FileName() with the extension of the launch kind found in the version folder; "" when
  // there is no binary (logged).
  std::string GetBinaryName() const;

 private:
  std::string root_;
  std::string name_;
  std::string version_;
  mutable std::string exec_type_;
  mutable bool exec_type_known_ = false;
};

}  // namespace tarvo::buildinst
