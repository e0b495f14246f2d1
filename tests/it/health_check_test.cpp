// The health check of a version change, with real builds of the sample service under the
// launchctl stand-in: a new version that ends after 1 s or never opens its port is undone and
// the old version runs again with its configuration; a healthy one stays; a cancelled request
// ends the watch at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "it/manager_fixture.h"
#include "lib/core/build/settings.h"
#include "services/installer_service.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"
#include "testutil/zip_builder.h"

namespace tarvo::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvo::testing::ReadFile;
using tarvo::testing::WriteFile;

constexpr char kName[] = "sample-ms";

class HealthCheckTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    // v1.0.0 as the sample repository has it; the newer builds carry build.json knobs, which a
    // version change does not carry over (unlike config.json).
    const std::string key =
        "test/builds/sample-ms/v1.0.0/darwin/amd64/sample-ms_v1.0.0_darwin_amd64.zip";
    fs::create_directories(fs::path(repo_ / key).parent_path());
    fs::copy_file(kBuild + "/sample-repository/" + key, repo_ / key);
    const std::string binary = ReadFile(kBuild + "/sample-service");
    ASSERT_FALSE(binary.empty());
    for (const auto& [version, knobs] :
         {std::pair<std::string, std::string>{"v1.1.0", R"({"exitAfterMs": 1000, "exitCode": 1})"},
          {"v1.2.0", R"({"noListen": true})"},
          {"v1.3.0", ""}}) {
      const std::string file = "sample-ms_" + version + "_darwin_amd64";
      std::vector<testing::ZipItem> items = {
          {.name = file, .content = binary, .unix_mode = 0755},
          {.name = "config.json", .content = R"({"Port": 18101})", .unix_mode = 0644}};
      if (!knobs.empty())
        items.push_back({.name = "build.json", .content = knobs, .unix_mode = 0644});
      ASSERT_NO_FATAL_FAILURE(testing::MakeZip(
          repo_ / ("test/builds/sample-ms/" + version + "/darwin/amd64/" + file + ".zip"), items));
    }
    cfg_->GetSdkConfig()->Source = repo_.path();
  }

  void SetSettle(const std::string& millis) {
    build::Settings s = settings_;
    s.HealthSettleMillis = millis;
    UseSettings(s);
  }

  // v1.0.0 installed on a free port and serving; the port.
  int InstallOld() {
    auto downloaded = svc_->Download(Context(), Request(kName, "v1.0.0"));
    EXPECT_TRUE(downloaded && downloaded->Status == "OK")
        << (downloaded ? downloaded->Message : "");
    int port = testing::FreeLoopbackPort();
    WriteFile(Dir(kName, "v1.0.0") + "/config.json", "{\"Port\": " + std::to_string(port) + "}");
    auto installed = svc_->Install(Context(), Request(kName, "v1.0.0"));
    EXPECT_TRUE(installed && installed->Status == "OK");
    EXPECT_TRUE(testing::WaitForPort(port, 15s));
    return port;
  }

  std::string LaunchdStatus() {
    auto control = svc_->NewControl(kName, "desc", "workingDir", "binaryPath", "");
    if (!control) return control.error().text();
    auto status = (*control)->Status();
    return status ? installer::StatusText(*status) : status.error().text();
  }

  // The old version registered, running and serving from its own folder with its own
  // configuration, and nothing left of the new one.
  void ExpectOldVersionBack(int port, const std::string& next) {
    EXPECT_TRUE(testing::WaitForPort(port, 15s));
    EXPECT_EQ(LaunchdStatus(), "StatusRunning");
    const std::string plist =
        ReadFile(root_.path() + "/Library/LaunchDaemons/com.Tarvo.sample-ms.plist");
    EXPECT_NE(
        plist.find("<string>" + Dir(kName, "v1.0.0") + "/sample-ms_v1.0.0_darwin_amd64</string>"),
        std::string::npos)
        << plist;
    EXPECT_NE(plist.find("<string>" + Dir(kName, "v1.0.0") + "</string>"), std::string::npos)
        << plist;
    EXPECT_EQ(ReadFile(Dir(kName, "v1.0.0") + "/config.json"),
              "{\"Port\": " + std::to_string(port) + "}");
    EXPECT_FALSE(fs::exists(Dir(kName, next)));
    auto status = svc_->Status(Context(), Request(kName, "v1.0.0"));
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->Message, "StatusRunning");
  }

  testing::TempDir repo_;
};

TEST_F(HealthCheckTest, AnUnhealthyNewVersionIsUndoneAndAHealthyOneStays) {
  struct Case {
    const char* what;
    const char* version;
    const char* settle;
    bool healthy;
    std::string error;  // beginning of the error text ("@" stands for the port)
  } cases[] = {
      {"ends after 1 s", "v1.1.0", "2000", false,
       "new service failed its health check: not running under the launch daemon (sample-ms "
       "v1.1.0)"},
      {"never listens", "v1.2.0", "1500", false,
       "new service failed its health check: not accepting connections on 127.0.0.1:@ after 1500 "
       "ms (sample-ms v1.2.0)"},
      {"never listens, check off", "v1.2.0", "0", true, ""},
      {"healthy", "v1.3.0", "1500", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetSettle(c.settle);
    int port = InstallOld();
    auto updated = svc_->Update(Context(), Request(kName, c.version));
    if (c.healthy) {
      ASSERT_TRUE(updated) << updated.error().text();
      EXPECT_EQ(updated->Message, std::string("version of the sample-ms service was successfully "
                                              "changed from v1.0.0 to ") +
                                      c.version);
      EXPECT_EQ(LaunchdStatus(), "StatusRunning");
      EXPECT_EQ(ReadFile(Dir(kName, c.version) + "/config.json"),
                "{\"Port\": " + std::to_string(port) + "}");
      EXPECT_FALSE(fs::exists(Dir(kName, "v1.0.0")));
      if (std::string(c.version) != "v1.2.0") {
        EXPECT_TRUE(testing::CanConnect(port));
      }
    } else {
      ASSERT_FALSE(updated);
      std::string expected = c.error;
      if (auto at = expected.find('@'); at != std::string::npos) {
        expected.replace(at, 1, std::to_string(port));
      }
      EXPECT_EQ(updated.error().text(), expected);
      ExpectOldVersionBack(port, c.version);
    }
    auto removed = svc_->Remove(Context(), Request(kName, c.healthy ? c.version : "v1.0.0"));
    ASSERT_TRUE(removed) << removed.error().text();
    ASSERT_FALSE(fs::exists(root_.path() + "/Library/Tarvo/sample-ms"));
  }
}

TEST_F(HealthCheckTest, ACancelledRequestEndsTheWatchAndTheChangeIsUndone) {
  SetSettle("60000");  // far longer than the test: only the cancellation ends it
  int port = InstallOld();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread leaver([&cancel, port] {
    // Cancel once the new version's watch is under way: the old version stopped (its port
    // closed) and the new one started (the port open again).
    bool closed = false;
    for (int i = 0; i < 1500 && !closed; ++i) {
      closed = !testing::CanConnect(port);
      if (!closed) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(testing::WaitForPort(port, 30s));
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto updated = svc_->Update(ctx, Request(kName, "v1.3.0"));
  leaver.join();
  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().Is(ContextCanceled())) << updated.error().text();
  EXPECT_TRUE(updated.error().text().starts_with(
      "new service failed its health check: health check cancelled: context canceled"))
      << updated.error().text();
  ExpectOldVersionBack(port, "v1.3.0");
}

}  // namespace
}  // namespace tarvo::services
