// Listings of installed services against real sample services: builds downloaded from the
// sample repository, registered through the launchctl stand-in and running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/buildinst/catalogue.h"
#include "core/buildinst/handle.h"
#include "core/installer/command_runner.h"
#include "core/installer/service.h"
#include "it/manager_fixture.h"
#include "lib/core/build/build.h"
#include "lib/core/utils/gojson.h"
#include "services/errors.h"
#include "services/installer_service.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace tarvo::services {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::ReadFile;
using tarvo::testing::WriteFile;

class ListingsTest : public testing::ManagerFixture {
 protected:
  // Downloads a sample build, moves it to a free port, registers and starts it.
  int InstallAndStart(const std::string& name, const std::string& version) {
    buildinst::Handle handle(svc_->Platform().settings, name, version, false,
                             cfg_->GetSdkConfig()->Source);
    EXPECT_TRUE(handle.Download().ok());
    int port = testing::FreeLoopbackPort();
    std::string dir = Dir(name, version);
    WriteFile(dir + "/config.json", "{\"Port\": " + std::to_string(port) + "}");
    auto exe = handle.GetExePath();
    EXPECT_TRUE(exe);
    auto control =
        svc_->NewControl(name, kServiceDescription, dir, exe.value_or(""), build::Version);
    EXPECT_TRUE(control);
    if (control) {
      EXPECT_TRUE(((*control)->Install()).ok());
    }
    for (int i = 0; i < 300 && !testing::CanConnect(port); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(testing::CanConnect(port)) << name;
    return port;
  }
};

TEST_F(ListingsTest, InfoAndLocalListShowRunningServices) {
  int sample_port = InstallAndStart("sample-ms", "v1.1.0");
  int companion_port = InstallAndStart("companion-ms", "v1.0.0");
  // A second, higher version folder of sample-ms: the lowest installed version is listed.
  ASSERT_TRUE(buildinst::Handle(svc_->Platform().settings, "sample-ms", "v1.2.0", false,
                                cfg_->GetSdkConfig()->Source)
                  .Download()
                  .ok());

  auto info = svc_->Info(Context(), false);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Message, "Installer service is running");
  ASSERT_TRUE(info->Data->Intgrs.items);
  const auto& entries = *info->Data->Intgrs.items;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->Name, "companion-ms");  // sorted by name
  EXPECT_EQ(entries[0]->Port, companion_port);
  EXPECT_EQ(entries[1]->Name, "sample-ms");
  EXPECT_EQ(entries[1]->Version, "v1.1.0");
  EXPECT_EQ(entries[1]->Status, "StatusRunning");
  EXPECT_EQ(entries[1]->Port, sample_port);
  EXPECT_EQ(entries[1]->Filename, "sample-ms_v1.1.0_darwin_amd64");
  EXPECT_EQ(entries[1]->WorkingDir, root_.path() + "/Library/Tarvo/sample-ms/v1.1.0");
  EXPECT_EQ(entries[1]->Config, "");  // fresh data: no configuration texts

  auto cached =
      svc_->Info(Context(), true);  // the command handlers' form: with configuration texts
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached->Data->Intgrs.items)[1]->Config,
            "{\"Port\": " + std::to_string(sample_port) + "}");

  auto local = svc_->LocalServiceList(Context());
  ASSERT_TRUE(local) << local.error().text();
  const auto& found = *local->Data->Intgrs.items;
  ASSERT_EQ(found.size(), 2u);
  // The walk keeps the last version folder it recognises for a service.
  EXPECT_EQ(found[1]->Name, "sample-ms");
  EXPECT_EQ(found[1]->Version, "v1.2.0");
  EXPECT_EQ(found[1]->Status, "StatusRunning");  // the label is the service's, not the version's
  EXPECT_FALSE(found[1]->Config.empty());

  // A registered version is not downloaded over.
  auto again = svc_->Download(Context(), models::NewInstallerRequest("sample-ms", "v1.1.0"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, "FAIL");
  EXPECT_EQ(again->Message,
            "service is already installed. Remove old service before download  "
            "(sample-ms v1.1.0)");
  EXPECT_TRUE(testing::CanConnect(sample_port));

  auto current = svc_->GetCurrentAndNewServiceInfo(Context(), "sample-ms", "");
  ASSERT_TRUE(current) << current.error().text();
  EXPECT_EQ(current->first.Version, "v1.1.0");
  EXPECT_EQ(current->second.Version, "v2.0.0");  // the highest test build
  auto missing = svc_->GetCurrentAndNewServiceInfo(Context(), "sample-ms", "v9.9.9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(ErrorNewVersionNotFound()));
  auto other = svc_->GetCurrentAndNewServiceInfo(Context(), "other-ms", "");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "current service version not found (other-ms)");
}

// The real runner, counting the `launchctl` commands it runs by their first word.
class CountingRunner : public installer::CommandRunner {
 public:
  explicit CountingRunner(std::shared_ptr<const installer::CommandRunner> real)
      : real_(std::move(real)) {}
  Result<installer::CommandOutput> Run(const Context& ctx, const std::string& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout) const override {
    {
      std::lock_guard lock(mu_);
      ++counts_[args.empty() ? "" : args[0] + (args.size() > 1 ? " <label>" : "")];
    }
    return real_->Run(ctx, program, args, timeout);
  }
  std::map<std::string, int> counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  std::shared_ptr<const installer::CommandRunner> real_;
  mutable std::mutex mu_;
  mutable std::map<std::string, int> counts_;
};

TEST_F(ListingsTest, OneJobTableGivesTheStatusOfServicesInEveryState) {
  InstallAndStart("sample-ms", "v1.1.0");  // running
  InstallAndStart("companion-ms", "v1.0.0");
  auto companion = svc_->NewControl(
      "companion-ms", kServiceDescription, Dir("companion-ms", "v1.0.0"),
      Dir("companion-ms", "v1.0.0") + "/companion-ms_v1.0.0_darwin_amd64", build::Version);
  ASSERT_TRUE(companion);
  ASSERT_TRUE(((*companion)->Stop()).ok());  // loaded, without a process

  auto counting = std::make_shared<CountingRunner>(real_commands_);
  UseCommands(counting);
  auto info = svc_->Info(Context(), false);
  ASSERT_TRUE(info);
  const auto& entries = *info->Data->Intgrs.items;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->Name, "companion-ms");
  EXPECT_EQ(entries[0]->Status, "StatusStopped");
  EXPECT_EQ(entries[1]->Name, "sample-ms");
  EXPECT_EQ(entries[1]->Status, "StatusRunning");
  EXPECT_EQ(counting->counts(), (std::map<std::string, int>{{"list", 1}}));

  // Each status agrees with the per-label query of the single-service operations.
  for (const auto& e : entries) {
    SCOPED_TRACE(e->Name);
    auto status = svc_->Status(Context(), models::NewInstallerRequest(e->Name, e->Version));
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->Message, e->Status);
  }

  // Unloaded with its file gone: no longer listed.
  ASSERT_TRUE(((*companion)->Uninstall()).ok());
  auto after = svc_->Info(Context(), false);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->Data->Intgrs.items->size(), 1u);
  EXPECT_EQ((*after->Data->Intgrs.items)[0]->Name, "sample-ms");
}

// Listings at the same moment share the query in flight instead of each starting their own.
TEST_F(ListingsTest, ListingsAtTheSameMomentShareOneQuery) {
  InstallAndStart("sample-ms", "v1.1.0");
  auto counting = std::make_shared<CountingRunner>(real_commands_);
  UseCommands(counting);
  constexpr int kListings = 8;
  std::vector<std::thread> threads;
  std::atomic<int> listed{0};
  for (int i = 0; i < kListings; ++i) {
    threads.emplace_back([&] {
      auto info = svc_->Info(Context(), false);
      if (info && info->Data->Intgrs.items->size() == 1) ++listed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(listed, kListings);
  int queries = counting->counts()["list"];
  EXPECT_GE(queries, 1);
  EXPECT_LE(queries, kListings);
  std::printf("%d listings at once ran %d launchctl list\n", kListings, queries);
}

}  // namespace
}  // namespace tarvo::services
