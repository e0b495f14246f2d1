// The host-information query: what the platform says about this machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "lib/core/errors/error.h"

namespace tarvo::utils {

struct HostInfoStat {
  std::string Hostname;
  std::string OS;               // "linux", "darwin"
  std::string Platform;         // "debian", "macOS"
  std::string PlatformVersion;  // "12", "14.4.1"
  std::string KernelVersion;    // "6.1.0-18-amd64"
  std::string KernelArch;       // "x86_64"
  std::string HostID;           // the platform UUID as the system reports it
  std::uint64_t BootTime = 0;   // Unix seconds

  // The record printed with its field names.
  std::string Describe() const;
};

// The platform seam. An answer of nothing (no record and no error) is possible and is reported
// by `HostInfo` as an empty response.
class HostInfoSource {
 public:
  virtual ~HostInfoSource() = default;
  virtual Result<std::optional<HostInfoStat>> Query() const = 0;
};

// Linux: uname(2) for the host name, system, kernel and machine; /etc/os-release for the
// platform; /sys/class/dmi/id/product_uuid, else /etc/machine-id (written as a UUID), for the
// host id; the "btime" line of /proc/stat for the boot time. `root` relocates those files
// (tests); the uname facts always come from the running kernel. A file that cannot be read
// leaves its fields empty, except /proc/stat, whose absence is an error.
class LinuxHostInfoSource : public HostInfoSource {
 public:
  explicit LinuxHostInfoSource(std::filesystem::path root = "/") : root_(std::move(root)) {}
  Result<std::optional<HostInfoStat>> Query() const override;

 private:
  std::filesystem::path root_;
};

// The source of the platform this program runs on.
const HostInfoSource& PlatformHostInfoSource();

// The host's description, or "getting information error: %s" with the platform's error, or
// "getting information error: empty response" when the platform answers nothing.
Result<HostInfoStat> HostInfo(const HostInfoSource& source = PlatformHostInfoSource());

}  // namespace tarvo::utils
