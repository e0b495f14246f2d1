// Descriptor of one managed service (or of the installer) and the fixed folder tree:
//   /Library/Tarvo/<name>/<version>/<name>_<version>_darwin_amd64[.jar]   binary
//   /Library/Tarvo/<name>/<version>/config.json                           configuration
//   /Library/LaunchDaemons/com.Tarvo.<name>.plist                         launch-daemon file
// Every absolute path lives below the `RootDir` setting.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/errors/error.h"

namespace tarvo::installer {

inline constexpr const char* kArchitecture = "amd64";
inline constexpr const char* kDefaultDescription =
    "This is Tarvo microservice for the Tarvo POS system.";

// "/Library/Tarvo" and "/Library/LaunchDaemons" below `root`.
std::string BaseDir(const std::string& root);
std::string LaunchDaemonsDir(const std::string& root);

struct ServiceInfo {
  std::string ServiceName;
  std::string DisplayName;  // empty on macOS
  std::string Description;
  std::string WorkDir;
  std::string BinPath;
  std::string Version;  // from the working folder's last element
  std::string InstallerVersion;
  std::string RootDir = "/";  // the folder tree's root (the RootDir setting)

  // "installer2_darwin" for the installer without a version, else
  // <name>_<version>_darwin_amd64 (never an extension).
  std::string BinaryFileName() const;
  // /Library/Tarvo/<name>[/<version>].
  std::string WorkDirectory() const;
  std::string FullBinaryPath() const;
  // "com.Tarvo.<name>.plist" and its full path.
  std::string FileServiceName() const;
  std::string FullPathFileServiceName() const;
  // The service's config.json when it exists; "" (and a log line) otherwise.
  std::string FullConfigFileName() const;
  // The service's port from its config.json; 0 (and a log line) when it cannot be read.
  std::int64_t GetPort() const;

  // The record with field names ("%+v").
  std::string Describe() const;
};

// `root` is the RootDir setting the folder tree lies below.
ServiceInfo NewServiceInfo(const std::string& root, const std::string& service_name,
                           const std::string& display_name, const std::string& description,
                           const std::string& work_dir, const std::string& bin_path,
                           const std::string& installer_version);

// The last element of `dir` when it contains a "v"; "" otherwise.
std::string VersionFromDir(const std::string& dir);

// Joins `parts` with "/" and checks that the result exists.
Result<std::string> MakePath(std::initializer_list<std::string> parts);

// The `Port` member of a service's config.json, accepted in 1..65535.
Result<std::int64_t> GetPortFromConfigFile(const std::string& file_name);

// Launch kinds by file-name extension of the binary, with the command prefix that launches it.
const std::vector<std::pair<std::string, std::string>>& ExecTypes();

// Launch command of a binary: "/usr/bin/java" with "-jar" and the path for a jar, otherwise
// the binary itself without arguments.
struct LaunchCommand {
  std::string executable;
  std::vector<std::string> arguments;
};
LaunchCommand Executable(const std::string& bin_path);

}  // namespace tarvo::installer
