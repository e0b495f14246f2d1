// Installed sample services for the benchmarks: each a copy of build/sample-service in its
// version folder below the root, registered and started through the launchctl stand-in (the
// `settings`' RootDir and LaunchctlPath), and unregistered when this goes.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/installer/command_runner.h"
#include "core/installer/service.h"
#include "lib/core/build/build.h"
#include "services/installer_service.h"
#include "test_paths.h"
#include "testutil/process.h"

namespace tarvo::bench {

class SampleServices {
 public:
  // `count` services "bench<i>-ms" v1.0.0 below the settings' root, each on a free loopback
  // port. With a
  // `repository` folder, each also gets an entry there, so the catalogue of that local-folder
  // build repository lists it.
  SampleServices(const build::Settings& settings, int count, const std::string& repository = "")
      : commands_(std::make_shared<installer::ProcessRunner>(
            std::vector<std::string>{"TARVO_RootDir=" + settings.RootDir})) {
    const std::string& root = settings.RootDir;
    namespace fs = std::filesystem;
    const std::string build_dir = TARVO_BUILD_DIR;
    for (int i = 0; i < count; ++i) {
      std::string name = "bench" + std::to_string(i) + "-ms";
      std::string file = name + "_v1.0.0_darwin_amd64";
      if (!repository.empty()) {
        fs::path key =
            fs::path(repository) / "test/builds" / name / "v1.0.0/darwin/amd64" / (file + ".zip");
        fs::create_directories(key.parent_path());
        std::ofstream(key) << "zip";
      }
      std::string dir = root + "/Library/Tarvo/" + name + "/v1.0.0";
      fs::create_directories(dir);
      std::string bin = dir + "/" + file;
      fs::copy_file(build_dir + "/sample-service", bin, fs::copy_options::overwrite_existing);
      std::ofstream(dir + "/config.json")
          << "{\"Port\": " << tarvo::testing::FreeLoopbackPort() << "}";
      auto control = installer::NewInstaller(
          installer::NewServiceInfo(root, name, "", services::kServiceDescription, dir, bin,
                                    build::Version),
          commands_, settings.LaunchctlPath);
      if (control && (*control)->Install().ok()) controls_.push_back(std::move(*control));
    }
  }
  ~SampleServices() { Uninstall(); }
  SampleServices(const SampleServices&) = delete;
  SampleServices& operator=(const SampleServices&) = delete;

  // How many were registered.
  std::size_t size() const { return controls_.size(); }

  // Stops and unregisters them all (once).
  void Uninstall() {
    for (auto& c : controls_) (void)c->Uninstall();
    controls_.clear();
  }

 private:
  std::shared_ptr<const installer::CommandRunner> commands_;
  std::vector<std::unique_ptr<installer::Service>> controls_;
};

}  // namespace tarvo::bench
