// The installer's configuration: one object for the whole process, loaded from "config.json"
// in the working folder, re-read every hour (or at once after the installer's own
// configuration was saved), with changes of the update schedule applied while running.
//
// Locks: `Mu` guards the four section references; a section's own `mu` guards its credentials.
// Order: `Mu` before `mu`.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>

#include "config/service_config.h"
#include "lib/core/config/config.h"
#include "lib/core/contracts/channel.h"
#include "lib/core/contracts/context.h"

namespace tarvo::config {

inline constexpr std::chrono::hours kRepeatEvery{1};
inline constexpr std::int64_t kDefaultPort = 7777;
inline constexpr const char* kInstallerServiceName = "installer2";
inline constexpr const char* kInstallerNameInBucket = "installer2";

// "installer service is the latest version".
const Error& ErrorInstallerLatestVersion();

// The installer's own identity: "installer2", the build's version, "<commit> (<date>)".
log::AppInfo InstallerAppInfo();

class InstallerConfig {
 public:
  InstallerConfig();

  // The process's configuration: the defaults of `settings`, then the file; never fails.
  static std::shared_ptr<InstallerConfig> Init(const build::Settings& settings);
  // A new, independent configuration holding the defaults of `settings`: its local host name
  // names the default certificate files, its keystore pass phrase keys the password holder.
  static std::shared_ptr<InstallerConfig> GetDefaults(const build::Settings& settings);

  // Fills this configuration from the file (defaults when it cannot be read).
  void Load();
  // Writes the configuration to the file; errors carry code 108.
  Status Save() const;

  // The reload task: runs until `ctx` ends.
  void UpdatePeriodically(const Context& ctx, std::chrono::steady_clock::duration repeat);
  // Applies a freshly loaded configuration: only a changed update schedule replaces the live
  // service section, and then waits until the scheduler has taken the signal or `ctx` ends.
  void SetConfig(const Context& ctx, const InstallerConfig& cfg);

  // True when the update schedules are equal.
  static bool IsEqual(const InstallerConfig& a, const InstallerConfig& b);

  // Deep copies.
  std::shared_ptr<InstallerConfig> Copy() const;
  std::shared_ptr<InstallerConfig> GetCopyCurrentConfig() const { return Copy(); }
  std::shared_ptr<ServiceConfig> GetCopyCurrentSdkConfig() const { return Copy()->sdk_; }

  // The live service section, its credentials normalised (present, session length at least
  // the minimum).
  std::shared_ptr<ServiceConfig> GetSdkConfig() const;
  std::shared_ptr<coreconfig::SrvConfig> SrvCfg() const;
  std::shared_ptr<log::Config> LogCfg() const;
  std::shared_ptr<log::AppInfo> AppInfo() const;
  void SetAppInfo(const log::AppInfo& info);

  // One line for logs; nested records only as references.
  std::string String() const;

  // The core record (for saving and for sections that are read as a whole).
  std::shared_ptr<coreconfig::Config> Core() const;

  // A send tells the scheduler that the update schedule changed (unbuffered).
  std::shared_ptr<Channel<Signal>> AutoUpdateConfig;
  // A send tells that the installer's own file was just rewritten (room for one).
  std::shared_ptr<Channel<Signal>> ConfigFileUpdated;

  mutable std::shared_mutex Mu;

 private:
  static std::shared_ptr<InstallerConfig> MakeDefaults(const std::string& local_host_name,
                                                       const std::string& pass_phrase);
  // New defaults made like this configuration's.
  std::shared_ptr<InstallerConfig> FreshDefaults() const;
  void TakeSections(const coreconfig::Config& from);
  // Fixed when made.
  std::string local_host_name_;
  std::string pass_phrase_;
  std::shared_ptr<coreconfig::Config> core_;
  std::shared_ptr<ServiceConfig> sdk_;  // the same object as core_->SdkCfg
};

// True when the working folder's last element is "installer2" (without regard to case).
bool IsItOldInstallerMode();

}  // namespace tarvo::config
