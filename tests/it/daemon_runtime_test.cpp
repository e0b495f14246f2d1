// The daemon's runtime end to end: a request that hangs on the build repository holds one
// blocking thread and nothing else, and a stop signal ends the daemon within its graceful
// time-out with the hung download cancelled and nothing of it left on disk.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "it/daemon_fixture.h"
#include "test_paths.h"
#include "testutil/mirror_server.h"
#include "testutil/zip_builder.h"

namespace tarvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DaemonRuntimeTest : public DaemonFixture {
 protected:
  static constexpr const char* kKey =
      "test/builds/hung-ms/v1.0.0/darwin/amd64/hung-ms_v1.0.0_darwin_amd64.zip";

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeZip(
        repo_ / kKey,
        {{.name = "hung-ms_v1.0.0_darwin_amd64", .content = "#!/bin/sh\n", .unix_mode = 0755}}));
    mirror_ = std::make_unique<MirrorServer>(repo_.path());
    mirror_->SetHang(std::string("/bucket/") + kKey);
    Configure(mirror_->url());
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
  }
  void TearDown() override {
    DaemonFixture::TearDown();
    mirror_.reset();
  }

  TempDir repo_;
  std::unique_ptr<MirrorServer> mirror_;
};

TEST_F(DaemonRuntimeTest, AHungDownloadBlocksNoOtherRequestAndAStopSignalEndsItInTime) {
  auto download = std::async(std::launch::async, [this] {
    return Call("POST", "/api/v1/download", R"({"entity":"hung-ms","version":"v1.0.0"})");
  });
  const std::string path = std::string("/bucket/") + kKey;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (mirror_->RequestCount(path) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << daemon_->Stdout();
    std::this_thread::sleep_for(10ms);
  }

  // Cheap and blocking routes are still answered while the download hangs.
  EXPECT_EQ(Call("GET", "/api/v1/service/info").code, 200);
  EXPECT_EQ(Call("GET", "/api/v1/info").code, 200);
  EXPECT_EQ(Call("GET", "/api/v1/nothing").code, 404);

  daemon_->Signal(SIGTERM);
  // The graceful time-out is 5 s; the hung request is then cancelled and the daemon exits.
  auto status = daemon_->Wait(20s);
  ASSERT_TRUE(status.has_value()) << "the daemon did not end after SIGTERM\n" << daemon_->Stdout();
  EXPECT_EQ(*status, 0) << daemon_->Stdout();
  const std::string out = daemon_->Stdout();
  EXPECT_NE(out.find("Server is shutdown"), std::string::npos) << out;
  EXPECT_EQ(out.find("exiting with requests still running"), std::string::npos) << out;
  // The download was cancelled, not finished: nothing of the service is left.
  EXPECT_FALSE(fs::exists(root_ / "Library/Tarvo/hung-ms")) << out;
  download.wait();
}

// Before it serves, the daemon waits for the keystore refresh (up to its third failed attempt).
// A stop signal in that wait ends the daemon with status 0, as after a graceful stop.
TEST_F(DaemonFixture, AStopSignalBeforeServingEndsTheDaemonCleanly) {
  Configure("http://127.0.0.1:9/none");
  daemon_ = std::make_unique<ChildProcess>(
      TARVO_INSTALLER_BIN, std::vector<std::string>{}, work_,
      std::map<std::string, std::string>{{"TARVO_RootDir", root_.path()},
                                         {"TARVO_LaunchctlPath", launchctl_},
                                         {"TARVO_SETTINGS", ""}});
  auto end = std::chrono::steady_clock::now() + 20s;
  while (daemon_->Stdout().find("next attempt after 1s") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << daemon_->Stdout();
    std::this_thread::sleep_for(10ms);
  }
  daemon_->Signal(SIGTERM);
  auto status = daemon_->Wait(10s);
  ASSERT_TRUE(status.has_value()) << "the daemon did not end after SIGTERM\n" << daemon_->Stdout();
  EXPECT_EQ(*status, 0) << daemon_->Stdout();
  EXPECT_NE(daemon_->Stdout().find("stop signal before serving"), std::string::npos)
      << daemon_->Stdout();
  EXPECT_EQ(Call("GET", "/api/v1/service/info").code, 0);  // it never served
}

}  // namespace
}  // namespace tarvo::testing
