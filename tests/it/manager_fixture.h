// A service manager in a temporary root, with the real launchctl stand-in and the sample
// repository as its build source; every job still loaded at the end is unloaded.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/installer/command_runner.h"
#include "core/platform/platform.h"
#include "services/installer_service.h"
#include "test_paths.h"
#include "testutil/settings_guard.h"
#include "testutil/tempdir.h"

namespace tarvo::testing {

class ManagerFixture : public ::testing::Test {
 protected:
  inline static const std::string kBuild = TARVO_BUILD_DIR;

  ManagerFixture() {
    ::setenv("TARVO_RootDir", root_.path().c_str(), 1);  // read by the stand-in
    build::Settings s;
    s.RootDir = root_.path();
    s.LaunchctlPath = kBuild + "/launchctl";
    s.HealthSettleMillis = "500";  // every version change watched briefly; tests may set more
    settings_ = std::make_unique<SettingsGuard>(s);
    cfg_ = config::InstallerConfig::GetDefaults();
    cfg_->GetSdkConfig()->Source = kBuild + "/sample-repository";
    cfg_->SrvCfg()->Production = false;
    UseCommands(real_commands_);
  }
  ~ManagerFixture() override {
    svc_.reset();
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(root_.path() + "/Library/LaunchDaemons", ec)) {
      std::string cmd = kBuild + "/launchctl unload " + e.path().string() + " >/dev/null 2>&1";
      (void)std::system(cmd.c_str());
    }
    ::unsetenv("TARVO_RootDir");
  }

  // Makes the manager again, its launchctl calls going through `commands` (which may wrap
  // real_commands_ to count or fail them).
  void UseCommands(std::shared_ptr<const installer::CommandRunner> commands) {
    svc_.reset();
    svc_ = services::InstallerService::New(
        Context::Background(), cfg_, [] {},
        platform::WithCommands(tarvo::build::GetSettings(), std::move(commands)));
  }

  std::string Dir(const std::string& name, const std::string& version) const {
    return root_.path() + "/Library/Tarvo/" + name + "/" + version;
  }
  static models::InstallerRequest Request(const std::string& name, const std::string& version) {
    return models::NewInstallerRequest(name, version);
  }

  TempDir root_;
  std::unique_ptr<SettingsGuard> settings_;
  std::shared_ptr<config::InstallerConfig> cfg_;
  const std::shared_ptr<const installer::CommandRunner> real_commands_ =
      std::make_shared<installer::ProcessRunner>();
  std::unique_ptr<services::InstallerService> svc_;
};

}  // namespace tarvo::testing
