// A service manager in a temporary root, with the real launchctl stand-in and the sample
// repository as its build source; every job still loaded at the end is unloaded.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/installer/command_runner.h"
#include "core/platform/platform.h"
#include "services/installer_service.h"
#include "test_paths.h"
#include "testutil/tempdir.h"

namespace tarvo::testing {

class ManagerFixture : public ::testing::Test {
 protected:
  inline static const std::string kBuild = TARVO_BUILD_DIR;

  ManagerFixture() {
    settings_.RootDir = root_.path();
    settings_.LaunchctlPath = kBuild + "/launchctl";
    settings_.HealthSettleMillis =
        "500";  // every version change watched briefly; tests may set more
    cfg_ = config::InstallerConfig::GetDefaults(settings_);
    cfg_->GetSdkConfig()->Source = kBuild + "/sample-repository";
    cfg_->SrvCfg()->Production = false;
    UseCommands(real_commands_);
  }
  ~ManagerFixture() override {
    svc_.reset();
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(root_.path() + "/Library/LaunchDaemons", ec)) {
      std::string cmd = "TARVO_RootDir=" + root_.path() + " " + kBuild + "/launchctl unload " +
                        e.path().string() + " >/dev/null 2>&1";
      (void)std::system(cmd.c_str());
    }
  }

  // Makes the manager again, its launchctl calls going through `commands` (which may wrap
  // real_commands_ to count or fail them).
  void UseCommands(std::shared_ptr<const installer::CommandRunner> commands) {
    commands_ = std::move(commands);
    svc_.reset();
    svc_ = services::InstallerService::New(
        Context::Background(), cfg_, [] {}, platform::WithCommands(settings_, commands_));
  }

  // Makes the manager again with `s` as its settings (the manager reads them when it is made).
  void UseSettings(build::Settings s) {
    settings_ = std::move(s);
    UseCommands(commands_);
  }

  std::string Dir(const std::string& name, const std::string& version) const {
    return root_.path() + "/Library/Tarvo/" + name + "/" + version;
  }
  static models::InstallerRequest Request(const std::string& name, const std::string& version) {
    return models::NewInstallerRequest(name, version);
  }

  TempDir root_;
  build::Settings settings_;
  std::shared_ptr<config::InstallerConfig> cfg_;
  // The launchctl stand-in learns the root folder from its environment.
  const std::shared_ptr<const installer::CommandRunner> real_commands_ =
      std::make_shared<installer::ProcessRunner>(
          std::vector<std::string>{"TARVO_RootDir=" + root_.path()});
  std::shared_ptr<const installer::CommandRunner> commands_;
  std::unique_ptr<services::InstallerService> svc_;
};

}  // namespace tarvo::testing
