/*
 * Puts together the paths of an unpacked service build and checks with stat what is really there.
 * The free functions join names below the base folder; BuildPaths adds the checks. Its lookups
 * start from GetWorkingDir, except for the installer's own binary, whose name and path are fixed.
 * Once a binary is found, the object keeps its extension, so a later change of extension is not
 * noticed by the same object.
 */
#include "core/buildinst/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "config/installer_config.h"
#include "core/installer/service_info.h"
#include "lib/core/build/build.h"
#include "lib/core/log/log.h"

namespace tarvo::buildinst {
namespace {

// kFailed is kept apart from kNo because a stat refused for lack of permission, for example, does
// not show that the path is missing.
enum class Exists { kYes, kNo, kFailed };

// `err` is set only when the answer is not kYes. ENOTDIR counts as missing too: a parent in the
// path is then a plain file, so nothing can exist below it.
Exists Check(const std::string& path, Error& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Exists::kYes;
  err = ErrnoError("stat " + path, errno);
  return errno == ENOENT || errno == ENOTDIR ? Exists::kNo : Exists::kFailed;
}

}  // namespace

std::string ServiceFolder(const std::string& root, const std::string& name) {
  return installer::BaseDir(root) + "/" + name;
}

std::string IncomingDir(const std::string& root, const std::string& name) {
  return ServiceFolder(root, name) + "/" + std::string(kIncomingFolder);
}

// A given version is joined without looking at the disk; GetWorkingDir does the check.
std::string ServicePath(const std::string& root, const std::string& name,
                        const std::string& version) {
  std::filesystem::path dir = std::filesystem::path(installer::BaseDir(root)) / name;
  if (!version.empty()) return (dir / version).lexically_normal().string();
  std::error_code ec;
  std::vector<std::string> entries;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path().filename().string());
  }
  if (ec) {
    log::Errorf("reading directory error: {} ({})", ErrnoError("open " + dir.string(), ec.value()),
                dir.string());
    return "";
  }
  // Directory order is unspecified, so sorting makes the choice repeatable. It compares text, not
  // version numbers: of "v1.9.0" and "v1.10.0" the latter comes first and is taken.
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    if (!e.empty() && e[0] == 'v') return (dir / e).lexically_normal().string();
  }
  return "";
}

const Error& ErrPathNotFound() {
  static const Error e = Error::New("the path does not exist");
  return e;
}

Result<std::string> BuildPaths::GetWorkingDir() const {
  std::string path = ServicePath(root_, name_, version_);
  Error err;
  // An empty path from ServicePath fails stat with ENOENT, so "no version folder found" also ends
  // as ErrPathNotFound.
  switch (Check(path.empty() ? std::string() : path, err)) {
    case Exists::kYes:
      return path;
    case Exists::kNo:
      return Fail(WrapErrorf(ErrPathNotFound(), "path does not exist: {}, error; {}", path, err));
    case Exists::kFailed:
      return Fail(err);
  }
  return Fail(err);
}

std::string BuildPaths::FileName() const {
  if (!version_.empty()) {
    return name_ + "_" + version_ + "_" + build::kOperationSystem + "_" + installer::kArchitecture;
  }
  if (std::string(build::kOperationSystem) == "windows") return config::kInstallerServiceName;
  return name_ + "_" + build::kOperationSystem;
}

std::string BuildPaths::GetBinaryName() const {
  if (name_ == config::kInstallerServiceName) {
    return std::string(config::kInstallerServiceName) + "_" + build::kOperationSystem;
  }
  auto dir = GetWorkingDir();
  if (!dir) {
    log::Errorf("get working folder error: {}", dir.error());
    return "";
  }
  // Only a successful search is remembered; a binary that was missing is looked for again at the
  // next call.
  if (exec_type_known_) return FileName() + exec_type_;
  std::string base = *dir + "/" + FileName();
  // When several launch kinds have a file here, the first in the order of ExecTypes() wins.
  for (const auto& [ext, prefix] : installer::ExecTypes()) {
    Error err;
    if (Check(base + ext, err) == Exists::kYes) {
      exec_type_ = ext;
      exec_type_known_ = true;
      return FileName() + ext;
    }
  }
  log::Errorf("getBinaryName, executable file did not found: {}", base);
  return "";
}

Result<std::string> BuildPaths::GetExePath() const {
  if (name_ == config::kInstallerServiceName) {
    return installer::BaseDir(root_) + "/installer2/installer2_darwin";
  }
  auto dir = GetWorkingDir();
  if (!dir) return Fail(dir.error());
  std::string bin = GetBinaryName();
  if (bin.empty()) {
    return Fail(Error::Wrap(ErrPathNotFound(), "binary file does not exist in the work directory"));
  }
  std::string path = *dir + "/" + bin;
  Error err;
  // Needed even after GetBinaryName: with a remembered extension it returns the name without
  // looking, and the file may have gone since.
  switch (Check(path, err)) {
    case Exists::kYes:
      return path;
    case Exists::kNo:
      return Fail(WrapErrorf(ErrPathNotFound(), "file does not exist: {}, error: {}", path, err));
    case Exists::kFailed:
      return Fail(err);
  }
  return Fail(err);
}

Result<std::string> BuildPaths::GetConfigPath() const {
  auto dir = GetWorkingDir();
  if (!dir) return Fail(dir.error());
  std::string path = *dir + "/config.json";
  Error err;
  // This is the plain stat error, not one wrapping ErrPathNotFound as for a missing folder. When
  // stat fails for another reason the path is still returned, and the reader of the file meets the
  // error.
  if (Check(path, err) == Exists::kNo) return Fail(err);
  return path;
}

}  // namespace tarvo::buildinst
