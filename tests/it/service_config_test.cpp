// The configuration reply of a managed service run by the launchctl stand-in: its state is
// the one the launch daemon reports.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/installer_config.h"
#include "core/platform/platform.h"
#include "it/launchctl_fixture.h"
#include "lib/core/build/settings.h"
#include "services/installer_service.h"

namespace tarvo::testing {
namespace {

// Fixture for one installer service built over the temporary root folder of LaunchctlFixture. The
// test moves a single job through not loaded, running and stopped, and reads the state through
// State() after each step.
class ManagedConfigStatusTest : public LaunchctlFixture {
 protected:
  ManagedConfigStatusTest() {
    build::Settings s;
    s.RootDir = root_.path();
    s.LaunchctlPath = kLaunchctlBin;
    // Settings go into both the default configuration and the platform, so the two agree on the
    // root folder and on which launchctl binary is run.
    svc_ = services::InstallerService::New(
        Context::Background(), config::InstallerConfig::GetDefaults(s), nullptr, platform::Real(s));
  }
  ~ManagedConfigStatusTest() override { UnloadEverything(); }

  // Folds failure, an empty reply and a real status into one string, so a polled comparison can't
  // dereference a missing entry and a failed expectation prints the cause.
  std::string State(const std::string& name) {
    auto reply = svc_->Config(Context(), models::NewInstallerRequest(name, "v1.0.0"));
    if (!reply) return "error: " + reply.error().text();
    if (!reply->Data || reply->Data->Intgrs.empty()) return "no entry";
    return reply->Data->Intgrs.items->front()->Status;
  }

  std::unique_ptr<services::InstallerService> svc_;
};

TEST_F(ManagedConfigStatusTest, ReportsTheStateOfTheLaunchDaemonJob) {
  const int port = FreeLoopbackPort();
  InstallService("cfg-ms", PortConfig(port));
  // A failed query still yields an entry; an answer starting with "error: " would fail here.
  EXPECT_EQ(State("cfg-ms"), "StatusUnknown");  // not loaded: the query fails

  ASSERT_EQ(Launchctl({"load", WriteManagedPlist("cfg-ms")}).status, 0);
  ASSERT_TRUE(WaitForPid("cfg-ms"));
  EXPECT_TRUE(WaitUntil([&] { return State("cfg-ms") == "StatusRunning"; }, 15s))
      << State("cfg-ms");

  // Asked again for the whole entry, since State() returns only its status.
  auto reply = svc_->Config(Context(), models::NewInstallerRequest("cfg-ms", "v1.0.0"));
  ASSERT_TRUE(reply) << reply.error().text();
  const auto& entry = *reply->Data->Intgrs.items->front();
  EXPECT_EQ(entry.Port, port);
  EXPECT_EQ(entry.Config, PortConfig(port));
  EXPECT_EQ(entry.Filename, PlistPath("cfg-ms"));

  ASSERT_EQ(Launchctl({"stop", "com.Tarvo.cfg-ms"}).status, 0);
  EXPECT_TRUE(WaitUntil([&] { return State("cfg-ms") == "StatusStopped"; }, 15s))
      << State("cfg-ms");
}

}  // namespace
}  // namespace tarvo::testing
