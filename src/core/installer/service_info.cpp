/*
 * Turns a service's name and version into the places where its binary, configuration and
 * launch-daemon file live, and reads back from disk what can be learned there. A descriptor is
 * built from a working folder, whose last element supplies the version; the path methods then
 * compute each location afresh from root, name and version instead of using the stored WorkDir and
 * BinPath. The port lookup runs along that chain: computed folder, existence check of config.json,
 * JSON decoding, range check. Failures travel as error results through the free functions, and the
 * descriptor's own methods turn them into a log line and an empty or zero value.
 */
#include "core/installer/service_info.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "config/installer_config.h"
#include "lib/core/build/build.h"
#include "lib/core/build/settings.h"
#include "lib/core/config/config.h"
#include "lib/core/log/log.h"

namespace tarvo::installer {

std::string BaseDir(const std::string& root) { return build::RootPath(root, "/Library/Tarvo"); }
std::string LaunchDaemonsDir(const std::string& root) {
  return build::RootPath(root, "/Library/LaunchDaemons");
}

// Works on the text alone and never looks at the disk. "/Library/Tarvo/demo/v1.2.0" gives
// "v1.2.0", while "/Library/Tarvo/demo" gives "" because "demo" has no "v". The letter may stand
// anywhere in the last element, and a path ending in "/" has an empty last element, so it gives ""
// too.
std::string VersionFromDir(const std::string& dir) {
  auto slash = dir.rfind('/');
  // Without a slash the whole string is the last element; otherwise the slash itself is skipped,
  // since the path methods add their own separators.
  std::string last = slash == std::string::npos ? dir : dir.substr(slash + 1);
  return last.find('v') != std::string::npos ? last : std::string();
}

// The display name parameter is left unnamed because its value has no effect on the result. The
// version is not a parameter either: it follows from `work_dir`, so a caller chooses the version
// by the folder it passes.
ServiceInfo NewServiceInfo(const std::string& root, const std::string& service_name,
                           const std::string& /*display_name*/, const std::string& description,
                           const std::string& work_dir, const std::string& bin_path,
                           const std::string& installer_version) {
  ServiceInfo s;
  s.ServiceName = service_name;
  // On "darwin" the field keeps its empty default; on another system the name is generated from
  // the service name.
  if (std::string(build::kOperationSystem) != "darwin") {
    s.DisplayName = fmt::format("Tarvo {} service", service_name);
  }
  s.Description = description.empty() ? kDefaultDescription : description;
  s.WorkDir = work_dir;
  s.BinPath = bin_path;
  // An empty version here changes later results: WorkDirectory() then stops at the service's
  // folder, and the installer gets its short binary name.
  s.Version = VersionFromDir(work_dir);
  s.InstallerVersion = installer_version;
  s.RootDir = root;
  return s;
}

std::string ServiceInfo::BinaryFileName() const {
  // Both conditions must hold: an installer whose working folder carries a version is named like
  // the other services, with version and architecture.
  if (ServiceName == config::kInstallerServiceName && Version.empty()) {
    return std::string(config::kInstallerServiceName) + "_" + build::kOperationSystem;
  }
  return fmt::format("{}_{}_{}_{}", ServiceName, Version, build::kOperationSystem, kArchitecture);
}

// Built from RootDir, ServiceName and Version, so changing the WorkDir field does not move it.
// Name "demo" with version "v1.2.0" below the root "/" ends in "demo/v1.2.0"; without a version
// the separator is left out as well, so no trailing slash appears.
std::string ServiceInfo::WorkDirectory() const {
  std::string dir = BaseDir(RootDir) + "/" + ServiceName;
  if (!Version.empty()) dir += "/" + Version;
  return dir;
}

std::string ServiceInfo::FullBinaryPath() const { return WorkDirectory() + "/" + BinaryFileName(); }

std::string ServiceInfo::FileServiceName() const {
  return fmt::format("com.Tarvo.{}.plist", ServiceName);
}

// The file name depends on the service name only, so two versions of one service share a single
// launch-daemon file.
std::string ServiceInfo::FullPathFileServiceName() const {
  return LaunchDaemonsDir(RootDir) + "/" + FileServiceName();
}

std::string ServiceInfo::FullConfigFileName() const {
  // MakePath fails when the file does not exist, so a non-empty result means it was there at the
  // moment of the check; it can still vanish before it is opened.
  auto path = MakePath({WorkDirectory(), "config.json"});
  if (!path) {
    log::Errorf("getting config file name, error: {}", path.error());
    return "";
  }
  return *path;
}

std::int64_t ServiceInfo::GetPort() const {
  // A missing config.json yields an empty file name, which cannot be opened, so that case passes
  // through the error branch below and logs a second line.
  auto port = GetPortFromConfigFile(FullConfigFileName());
  if (!port) {
    log::Errorf("{}", port.error());
    // Zero cannot be confused with a configured port, because the reader accepts nothing below 1.
    return 0;
  }
  return *port;
}

std::string ServiceInfo::Describe() const {
  return fmt::format(
      "{{ServiceName:{} DisplayName:{} Description:{} WorkDir:{} BinPath:{} Version:{} "
      "InstallerVersion:{}}}",
      ServiceName, DisplayName, Description, WorkDir, BinPath, Version, InstallerVersion);
}

Result<std::string> MakePath(std::initializer_list<std::string> parts) {
  std::string path;
  // The separator goes in only once something has been collected, so a first part such as "/a"
  // stays as it is and "/a" with "b" becomes "/a/b". Parts are not normalized: a part that brings
  // its own leading slash produces a double one.
  for (const auto& p : parts) path += (path.empty() ? "" : "/") + p;
  struct stat st {};
  // Any kind of entry passes, a folder included, since only the success of stat counts and not the
  // file type.
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Errorf("getting config file name, error: {}", ErrnoError("stat " + path, errno)));
  }
  return path;
}

// Fails at the first of four steps that goes wrong: opening, JSON parsing, decoding into the
// server section, range check. Each error starts with the same words, so the rest of the message
// tells which step it was.
Result<std::int64_t> GetPortFromConfigFile(const std::string& file_name) {
  std::ifstream in(file_name, std::ios::binary);
  if (!in) {
    return Fail(Errorf("get port from the config file, reading config file, error: {}",
                       ErrnoError("open " + file_name, errno)));
  }
  std::stringstream buf;
  buf << in.rdbuf();
  auto tree = gojson::Parse(buf.str());
  if (!tree) {
    return Fail(
        Errorf("get port from the config file, decoding config file, error: {}", tree.error()));
  }
  // The members are read with the types of the core server section.
  coreconfig::SrvConfig srv;
  if (Status e = srv.FromJson(*tree); !e.ok()) {
    return Fail(WrapErrorf(e, "get port from the config file, decoding config file, error: {}", e));
  }
  std::int64_t port = srv.Port.Int();
  // Both ends are accepted: 1 and 65535 pass, 0 and 65536 are refused. A zero port is therefore an
  // error here, and GetPort() relies on that to use 0 for failure.
  if (port < 1 || port > 65535) {
    return Fail(Errorf("get port from the config file, wrong port value: {}", srv.Port.String()));
  }
  return port;
}

// The table is built on the first call and shared by later ones, so the returned reference stays
// valid after the call. The entry with the empty extension stands for a binary started directly,
// without a prefix.
const std::vector<std::pair<std::string, std::string>>& ExecTypes() {
  static const std::vector<std::pair<std::string, std::string>> types = {{"", ""},
                                                                         {".jar", "java -jar "}};
  return types;
}

LaunchCommand Executable(const std::string& bin_path) {
  // The text ".jar" is looked for in the whole path, not just at its end, and the comparison is
  // case-sensitive. Without a match the path becomes the executable, with an empty argument list.
  if (bin_path.find(".jar") == std::string::npos) return {bin_path, {}};
  // The prefix of ".jar" without its first word ("java"), then the path.
  std::string prefix;
  for (const auto& [ext, p] : ExecTypes()) {
    if (ext == ".jar") prefix = p;
  }
  // Splitting at whitespace also drops the trailing space of the prefix. "java -jar " yields
  // "java" and "-jar"; the first is skipped because the executable is given as a full path below,
  // which leaves "-jar" as the only argument so far.
  std::istringstream words(prefix);
  std::vector<std::string> args;
  std::string w;
  bool first = true;
  while (words >> w) {
    if (!first) args.push_back(w);
    first = false;
  }
  // The path is added after the splitting, so one that contains spaces remains a single argument.
  // For "/x/a.jar" the arguments end up as "-jar", "/x/a.jar", the order in which java expects
  // them.
  args.push_back(bin_path);
  return {"/usr/bin/java", args};
}

}  // namespace tarvo::installer
