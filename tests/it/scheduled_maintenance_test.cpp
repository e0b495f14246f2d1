// Scheduled maintenance with real sample builds and real processes under the launchctl
// stand-in: the auto-install of the configured services at start, and an update run that the
// schedule starts at its planned time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "it/daemon_fixture.h"
#include "it/manager_fixture.h"
#include "lib/core/utils/timefmt.h"
#include "lib/microservice/server/log_capture.h"
#include "server/auto_install.h"
#include "server/auto_update.h"
#include "test_paths.h"
#include "testutil/process.h"

namespace tarvo::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using httpserver::testing::ScopedLogCapture;
using tarvo::testing::WriteFile;

// Prepares services through the manager, runs the maintenance code on it and then checks version
// folders, statuses, ports and log lines. Auto-install is called directly and has finished when it
// returns, whereas the scheduler works in the background and is awaited by polling. The update
// test uses a shifted clock and a recorded self-update, so the run starts within seconds and the
// test process survives. The final test sees the same work done by a real daemon, from its
// configuration file alone.
class ScheduledMaintenanceTest : public tarvo::testing::ManagerFixture {
 protected:
  // Downloads and installs (which starts) a version on a free port.
  int InstallOnFreePort(const std::string& name, const std::string& version) {
    auto downloaded = svc_->Download(Context(), Request(name, version));
    EXPECT_TRUE(downloaded && downloaded->Status == "OK");
    int port = tarvo::testing::FreeLoopbackPort();
    // The order matters: the download creates the version folder, and the install starts the
    // service, which must find the new port by then. The whole file is replaced, so the port is
    // its only setting.
    WriteFile(Dir(name, version) + "/config.json", "{\"Port\": " + std::to_string(port) + "}");
    auto installed = svc_->Install(Context(), Request(name, version));
    EXPECT_TRUE(installed && installed->Status == "OK");
    EXPECT_TRUE(tarvo::testing::WaitForPort(port, 10s));
    return port;
  }
  std::string StatusText(const std::string& name, const std::string& version) {
    // Joins both parts of the answer, such as "OK StatusRunning", so one comparison covers them; a
    // failed call gives its error text instead.
    auto status = svc_->Status(Context(), Request(name, version));
    if (!status) return status.error().text();
    return status->Status + " " + status->Message;
  }
};

TEST_F(ScheduledMaintenanceTest, InstallsTheMissingConfiguredServicesAndLeavesPresentOnes) {
  InstallOnFreePort("companion-ms", "v0.9.0");
  // Leaves companion-ms installed but not running, the state that auto-install must not change.
  ASSERT_TRUE(svc_->Stop(Context(), Request("companion-ms", "v0.9.0")));
  cfg_->GetSdkConfig()->InstallServices = {
      {.Entity = "sample-ms", .Version = "v1.0.0"},
      {.Entity = "nothing-ms", .Version = "v1.0.0"},
      {.Entity = "companion-ms", .Version = "v0.9.0"},
  };

  // The capture has to be in place before the call, since the checks below count lines logged
  // during it.
  ScopedLogCapture log;
  AutoInstallServices(Context(), *svc_);

  // Missing: the newest version of the repository, installed and running.
  EXPECT_TRUE(fs::exists(Dir("sample-ms", "v2.0.0")));
  // The configured v1.0.0 names the service but does not pin it: v2.0.0, the newest in the
  // repository, is what gets installed.
  EXPECT_FALSE(fs::exists(Dir("sample-ms", "v1.0.0")));
  EXPECT_EQ(StatusText("sample-ms", "v2.0.0"), "OK StatusRunning");
  // This build was not given a free port, so it listens on the fixed 18101 of its own config.json.
  EXPECT_TRUE(tarvo::testing::WaitForPort(18101, 10s));
  EXPECT_EQ(log->CountContaining(log::Level::Info, "sample-ms version v2.0.0 was installed"), 1);
  // Present though stopped: reported, not started, nothing downloaded.
  EXPECT_EQ(log->CountContaining(log::Level::Info, "Service: companion-ms StatusStopped"), 1);
  EXPECT_EQ(StatusText("companion-ms", "v0.9.0"), "OK StatusStopped");
  EXPECT_FALSE(fs::exists(Dir("companion-ms", "v1.0.0")));
  // Not in the repository: the check of that service ends without a download.
  EXPECT_EQ(log->CountContaining(log::Level::Debug, "service for checking: nothing-ms v1.0.0"), 1);
  EXPECT_FALSE(fs::exists(root_.path() + "/Library/Tarvo/nothing-ms"));
  EXPECT_EQ(log->CountContaining(log::Level::Debug, "autoInstallServices - started"), 1);
  EXPECT_EQ(log->CountContaining(log::Level::Debug, "autoInstallServices - stoped"), 1);
}

TEST_F(ScheduledMaintenanceTest, AnEmptyListOrAnEndedContextInstallsNothing) {
  {
    cfg_->GetSdkConfig()->InstallServices.clear();  // the defaults name two services
    ScopedLogCapture log;
    AutoInstallServices(Context(), *svc_);
    // The shared prefix matches the start line and the end line, so 2 means that the pass ran
    // through without checking a service.
    EXPECT_EQ(log->CountContaining(log::Level::Debug, "autoInstallServices - "), 2);
    EXPECT_EQ(log->CountContaining(log::Level::Debug, "service for checking"), 0);
  }
  cfg_->GetSdkConfig()->InstallServices = {{.Entity = "sample-ms", .Version = "v1.0.0"}};
  auto [ctx, cancel] = Context::WithCancel(Context());
  // Cancelled before the call. The first test shows that sample-ms can be installed from this
  // repository, so the missing folder is due to the context alone.
  cancel();
  AutoInstallServices(ctx, *svc_);
  EXPECT_FALSE(fs::exists(root_.path() + "/Library/Tarvo/sample-ms"));
}

TEST_F(ScheduledMaintenanceTest, TheScheduleUpdatesTheInstalledServicesAtThePlannedTime) {
  int port = InstallOnFreePort("sample-ms", "v1.0.0");
  {
    auto sdk = cfg_->GetSdkConfig();
    sdk->AutoUpdate = true;
    // With all seven days on, the weekday of the chosen date has no influence.
    sdk->WeekDay = std::vector<bool>(7, true);
    sdk->RunTime = "03:00:00";
  }
  // The schedule's clock starts two seconds before the run time.
  auto start = utils::Timestamp::ParseRfc3339("2026-06-15T02:59:58Z");
  ASSERT_TRUE(start.has_value());
  // A fixed shift from real time to the planned date. The clock still advances at normal speed, so
  // two real seconds after this line it shows 03:00:00.
  const auto offset = ScheduleTime(std::chrono::seconds(start->unix_seconds())) -
                      ToScheduleTime(std::chrono::system_clock::now());
  // Static, because the clock keeps only a pointer to the zone. UTC makes the run time independent
  // of the machine's own zone.
  static const NamedTimeZone utc = NamedTimeZone::Open("UTC").value();
  ScheduleClock clock{
      .now = [offset] { return ToScheduleTime(std::chrono::system_clock::now()) + offset; },
      .zone = &utc,
      .random = [](int) { return 0; },
  };
  // The installer's own update would end this process; it is only recorded here.
  std::mutex mu;
  int self_updates = 0;
  // The operations are those of the real manager; only self_update is replaced, so the services
  // are really updated.
  UpdateOperations ops = UpdateOperations::Of(*svc_);
  ops.self_update = [&](const Context&) -> services::Reply {
    // The scheduler may call this outside the test thread, so the counter is guarded here and in
    // the polling loop.
    std::lock_guard lock(mu);
    ++self_updates;
    return Fail(Error::New("not in this test"));
  };

  AutoUpdateServices scheduler(cfg_, ops, 1h, clock);
  scheduler.Start(Context());
  bool done = false;
  for (int i = 0; i < 1500 && !done; ++i) {  // at most ~30 s
    // The sleep comes before the lock is taken, so the scheduler is not held up while the test
    // waits.
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mu);
    done = self_updates == 1;
  }
  // Stopping comes before the fatal assertion and the checks, so no run is still going on when the
  // results are read.
  scheduler.Stop();
  ASSERT_TRUE(done);
  EXPECT_EQ(scheduler.Runs(), 1);
  EXPECT_TRUE(fs::exists(Dir("sample-ms", "v2.0.0")));
  // The old version's folder must be gone, so the update replaces a version and does not add one
  // beside it.
  EXPECT_FALSE(fs::exists(Dir("sample-ms", "v1.0.0")));
  EXPECT_EQ(StatusText("sample-ms", "v2.0.0"), "OK StatusRunning");
  EXPECT_TRUE(tarvo::testing::WaitForPort(port, 10s));  // the configuration went along
}

using DaemonMaintenanceTest = tarvo::testing::DaemonFixture;

TEST_F(DaemonMaintenanceTest, TheDaemonInstallsTheConfiguredSetAndPlansUpdatesAtStart) {
  Configure(std::string(TARVO_BUILD_DIR) + "/sample-repository",
            R"("installServices": [{"entity": "sample-ms", "version": ""}], "autoUpdate": true, )"
            R"("weekDay": [true, true, true, true, true, true, true], "runTime": "03:00:00")");
  StartDaemon();
  // The open port shows that download, install and start are all done; 30 s leaves room for them
  // after the daemon's own start.
  ASSERT_TRUE(tarvo::testing::WaitForPort(18101, 30s)) << daemon_->Stdout();
  EXPECT_TRUE(fs::exists(root_ / "Library/Tarvo/sample-ms/v2.0.0"));
  EXPECT_EQ(Message("/api/v1/status", R"({"entity": "sample-ms", "version": "v2.0.0"})"),
            "StatusRunning");

  const std::string out = daemon_->Stdout();
  EXPECT_NE(out.find("auto update status: ON"), std::string::npos) << out;
  // The text stops before the time of the next start, which depends on the day of the test run.
  EXPECT_NE(out.find("run time: 03:00:00, random start for an hour: OFF, next start at: "),
            std::string::npos)
      << out;
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(10s), 0);
}

}  // namespace
}  // namespace tarvo::server
