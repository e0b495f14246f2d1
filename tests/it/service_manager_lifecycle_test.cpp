// The life cycle of a managed service through the service manager, with real sample builds
// from the sample repository and real processes under the launchctl stand-in: download,
// install, update (with the configuration and logs carried over), install-over and remove.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/buildinst/catalogue.h"
#include "core/installer/command_runner.h"
#include "core/installer/launchd.h"
#include "it/manager_fixture.h"
#include "lib/core/build/build.h"
#include "lib/microservice/server/log_capture.h"
#include "services/installer_service.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"
#include "testutil/tmpfs_mount.h"

namespace tarvo::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvo::testing::ReadFile;
using tarvo::testing::WriteFile;

// The real runner, except that the first `launchctl <verb>` after arming fails.
class FailFirst : public installer::CommandRunner {
 public:
  // The verb is compared with the first argument of a command, so "start" matches `launchctl start
  // <label>`. The object begins unarmed: until Arm() is called, every command goes straight to the
  // real runner.
  FailFirst(std::shared_ptr<const installer::CommandRunner> real, std::string verb)
      : real_(std::move(real)), verb_(std::move(verb)) {}
  // One call buys one failure. The matching command that fails clears the flag, so later commands
  // with the same verb run for real, including those that undo the change.
  void Arm() { armed_ = true; }
  Result<installer::CommandOutput> Run(const Context& ctx, const std::string& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout) const override {
    // The order of the conditions matters. The empty check guards args[0], and exchange() comes
    // last so that a command with another verb does not use up the armed failure. Being atomic, it
    // lets just one of several concurrent callers take the failure.
    if (!args.empty() && args[0] == verb_ && armed_.exchange(false)) {
      // The failure is a finished command with exit status 1, not an error Result, so callers see
      // launchctl itself refusing. The real command is not run, so the state of the job stays as
      // it was.
      return installer::CommandOutput{.exit_status = 1, .out = "", .err = "injected failure\n"};
    }
    return real_->Run(ctx, program, args, timeout);
  }

 private:
  std::shared_ptr<const installer::CommandRunner> real_;
  std::string verb_;
  // Mutable because Run() is const in the interface but still has to clear the flag.
  mutable std::atomic<bool> armed_{false};
};

// Polls until the port's state equals `open`, so it serves both for a start (true) and for a
// shutdown (false). It gives up after 400 tries 25 ms apart, about 10 seconds, and then returns
// false.
bool WaitForPort(int port, bool open) {
  for (int i = 0; i < 400; ++i) {
    if (testing::CanConnect(port) == open) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

class LifecycleTest : public testing::ManagerFixture {
 protected:
  // Downloads a version and moves it to a free port, so no other program can be in its way.
  int DownloadOnFreePort(const std::string& name, const std::string& version) {
    // The download comes first because config.json is written into the version folder it fills.
    // The whole file is replaced, so for port 5000 it holds exactly {"Port": 5000}, the text the
    // tests later compare byte for byte.
    auto reply = svc_->Download(Context(), Request(name, version));
    // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(reply && reply->Status == "OK") << (reply ? reply->Message : "");
    int port = testing::FreeLoopbackPort();
    WriteFile(Dir(name, version) + "/config.json", "{\"Port\": " + std::to_string(port) + "}");
    return port;
  }
  // Only the name is real here; the other arguments are placeholders, so the answer depends on the
  // registered label and not on a version folder. Errors come back as text too, which lets a test
  // compare "StatusRunning" and "the service is not installed" in the same way.
  std::string LaunchdStatus(const std::string& name) {
    auto control = svc_->NewControl(name, "desc", "workingDir", "binaryPath", "");
    if (!control) return control.error().text();
    auto status = (*control)->Status();
    return status ? installer::StatusText(*status) : status.error().text();
  }
};

TEST_F(LifecycleTest, InstallUpdateAndRemove) {
  int port = DownloadOnFreePort("sample-ms", "v1.0.0");
  auto installed = svc_->Install(Context(), Request("sample-ms", "v1.0.0"));
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->Message, "sample-ms version v1.0.0 was installed");
  ASSERT_TRUE(WaitForPort(port, true));
  // A marker that the update must carry over. The running service may append to the log, so the
  // check further down asks only that the file still begins with this line.
  WriteFile(Dir("sample-ms", "v1.0.0") + "/logs/service.log", "old log line\n");

  // Nothing to do.
  auto same = svc_->Update(Context(), Request("sample-ms", "v1.0.0"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Message, "v1.0.0 version is already installed");
  // An unknown version is answered like an unneeded update, with a reply and a message rather than
  // an error.
  auto unknown = svc_->Update(Context(), Request("sample-ms", "v9.9.9"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Message, "the latest version is already installed");
  // Nothing of companion-ms has been set up in this test, so there is no version to change from.
  // This case is an error result, unlike the two calls above.
  auto other = svc_->Update(Context(), Request("companion-ms", ""));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "current service version not found (companion-ms)");

  // The version change: the old configuration (with its port) and logs go along.
  httpserver::testing::ScopedLogCapture logs;
  // Version v1.1.0 was not downloaded beforehand: Update fetches it itself. The log capture starts
  // just before this call, so the expected count of 1 does not include the updates above.
  auto updated = svc_->Update(Context(), Request("sample-ms", "v1.1.0"));
  // The debug line prints every field of both records, the configuration included.
  EXPECT_EQ(logs->CountContaining(
                log::Level::Debug,
                "Update, currIntegration: {Name:sample-ms Filename:sample-ms_v1.0.0_darwin_amd64 "
                "Port:" +
                    std::to_string(port) + " Status:StatusRunning Version:v1.0.0 WorkingDir:" +
                    Dir("sample-ms", "v1.0.0") +
                    " Config:}, newIntegration: {Name:sample-ms "
                    "Filename:sample-ms_v1.1.0_darwin_amd64.zip Port:0 Status: Version:v1.1.0 "
                    "WorkingDir:" +
                    Dir("sample-ms", "v1.1.0") + " Config:}"),
            1);
  // The streamed error text is evaluated only when the assertion fails, so error() is not called
  // on a successful result.
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->Message,
            "version of the sample-ms service was successfully changed from v1.0.0 to v1.1.0");
  EXPECT_FALSE(fs::exists(Dir("sample-ms", "v1.0.0")));
  EXPECT_EQ(ReadFile(Dir("sample-ms", "v1.1.0") + "/config.json"),
            "{\"Port\": " + std::to_string(port) + "}");
  // rfind(text, 0) looks at position 0 alone, so it returns 0 exactly when the log begins with the
  // old line, whatever follows it.
  EXPECT_EQ(ReadFile(Dir("sample-ms", "v1.1.0") + "/logs/service.log").rfind("old log line\n", 0),
            0u);
  ASSERT_TRUE(WaitForPort(port, true));
  auto status = svc_->Status(Context(), Request("sample-ms", "v1.1.0"));
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->Message, "StatusRunning");

  // Remove keeps the logs below old.logs and leaves nothing registered.
  auto removed = svc_->Remove(Context(), Request("sample-ms", "v1.1.0"));
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(removed->Message, "sample-ms was removed");
  // The process may take a moment to exit after Remove has answered, hence the wait for the port
  // to close.
  EXPECT_TRUE(WaitForPort(port, false));
  EXPECT_FALSE(fs::exists(root_.path() + "/Library/Tarvo/sample-ms"));
  EXPECT_EQ(LaunchdStatus("sample-ms"), "the service is not installed");
  std::string saved = root_.path() + "/Library/Tarvo/old.logs/sample-ms/v1.1.0";
  ASSERT_TRUE(fs::is_directory(saved));
  // Logs are saved one level below the version, in a folder whose name the test does not know, so
  // it takes the first entry. The assertion before it matters, because the iterator throws when
  // the directory is missing.
  auto stamp = fs::directory_iterator(saved)->path();
  EXPECT_TRUE(fs::exists(stamp / "service.log"));
}

TEST_F(LifecycleTest, InstallOverTakesTheHighestOtherVersion) {
  int port = DownloadOnFreePort("sample-ms", "v1.1.0");
  ASSERT_EQ(svc_->Install(Context(), Request("sample-ms", "v1.1.0"))->Status, "OK");
  ASSERT_TRUE(WaitForPort(port, true));
  // An older leftover folder, and the new version downloaded beside them.
  ASSERT_EQ(svc_->Download(Context(), Request("sample-ms", "v1.0.0"))->Status, "OK");
  // Neither of these two downloads gets the chosen port, so only v1.1.0's config.json holds it.
  // Finding that port in v1.2.0's file afterwards shows that the change started from v1.1.0 and
  // not from the older v1.0.0.
  ASSERT_EQ(svc_->Download(Context(), Request("sample-ms", "v1.2.0"))->Status, "OK");

  auto over = svc_->Install(Context(), Request("sample-ms", "v1.2.0"));
  ASSERT_TRUE(over) << over.error().text();
  EXPECT_EQ(over->Status, "OK");
  EXPECT_EQ(over->Message, "sample-ms version v1.2.0 was installed");
  EXPECT_FALSE(over->Data.has_value());
  EXPECT_FALSE(fs::exists(Dir("sample-ms", "v1.0.0")));  // removed by the clean-up
  EXPECT_FALSE(fs::exists(Dir("sample-ms", "v1.1.0")));  // the changed-from version
  EXPECT_EQ(ReadFile(Dir("sample-ms", "v1.2.0") + "/config.json"),
            "{\"Port\": " + std::to_string(port) + "}");
  EXPECT_TRUE(WaitForPort(port, true));
  EXPECT_EQ(LaunchdStatus("sample-ms"), "StatusRunning");

  // With no other version folder left, there is nothing to change from.
  ASSERT_EQ(svc_->Remove(Context(), Request("sample-ms", "v1.2.0"))->Status, "OK");
  DownloadOnFreePort("sample-ms", "v2.0.0");
  auto control = svc_->NewControl("sample-ms", kServiceDescription, Dir("sample-ms", "v2.0.0"),
                                  Dir("sample-ms", "v2.0.0") + "/sample-ms_v2.0.0_darwin_amd64",
                                  build::Version);
  ASSERT_TRUE(control);
  // Called directly, because the service has just been removed and v2.0.0 is merely downloaded.
  // The version being installed does not count as one to change from, so its lone folder yields
  // the error.
  auto lone = svc_->handleInstalledStatus(Context(), **control);
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().text(), "no service folder found");
}

TEST_F(LifecycleTest, AFailedVersionChangeLeavesTheOldVersionRunning) {
  int port = DownloadOnFreePort("sample-ms", "v1.1.0");
  ASSERT_EQ(svc_->Install(Context(), Request("sample-ms", "v1.1.0"))->Status, "OK");
  ASSERT_TRUE(WaitForPort(port, true));
  ASSERT_EQ(svc_->Download(Context(), Request("sample-ms", "v1.2.0"))->Status, "OK");
  // The configuration cannot be carried over: the new version's file is a folder.
  fs::remove(Dir("sample-ms", "v1.2.0") + "/config.json");
  // The regular file had to be removed first, or no directory could take its name. The inner
  // folder keeps config.json from being empty.
  fs::create_directories(Dir("sample-ms", "v1.2.0") + "/config.json/inside");

  auto over = svc_->Install(Context(), Request("sample-ms", "v1.2.0"));
  ASSERT_TRUE(over) << over.error().text();
  // Install reports this failure inside a successful result, with Status "FAIL", while Update
  // returns an error result. That is why `over` itself is asserted to be true first.
  EXPECT_EQ(over->Status, "FAIL");
  EXPECT_TRUE(
      over->Message.starts_with("unable to install binary as a service:copy config error: "))
      << over->Message;
  // Undone: the old version was started again, with its own folder and configuration.
  EXPECT_TRUE(WaitForPort(port, true));
  EXPECT_EQ(LaunchdStatus("sample-ms"), "StatusRunning");
  EXPECT_EQ(ReadFile(Dir("sample-ms", "v1.1.0") + "/config.json"),
            "{\"Port\": " + std::to_string(port) + "}");
  auto status = svc_->Status(Context(), Request("sample-ms", "v1.1.0"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Message, "StatusRunning");
  EXPECT_TRUE(fs::exists(Dir("sample-ms", "v1.2.0")));  // the install-over path leaves it
}

TEST_F(LifecycleTest, ANewVersionThatCannotStartIsUndoneStepByStep) {
  int port = DownloadOnFreePort("sample-ms", "v1.0.0");
  ASSERT_EQ(svc_->Install(Context(), Request("sample-ms", "v1.0.0"))->Status, "OK");
  ASSERT_TRUE(WaitForPort(port, true));
  WriteFile(Dir("sample-ms", "v1.0.0") + "/logs/service.log", "old log line\n");

  // Wrapped in only after v1.0.0 is running, so its own start is not affected. The one injected
  // failure hits the start of v1.1.0, and the undo can then start v1.0.0 normally.
  auto failing = std::make_shared<FailFirst>(real_commands_, "start");
  UseCommands(failing);
  failing->Arm();
  auto updated = svc_->Update(Context(), Request("sample-ms", "v1.1.0"));

  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().text().starts_with("starting new service error: "))
      << updated.error().text();
  EXPECT_TRUE(updated.error().text().ends_with("(sample-ms v1.1.0)")) << updated.error().text();
  // Undone last first: the new version unregistered, the old one registered again, its logs
  // moved back, its configuration copied back and started; then the download deleted.
  EXPECT_TRUE(WaitForPort(port, true));
  EXPECT_EQ(LaunchdStatus("sample-ms"), "StatusRunning");
  EXPECT_FALSE(fs::exists(Dir("sample-ms", "v1.1.0")));
  EXPECT_EQ(ReadFile(Dir("sample-ms", "v1.0.0") + "/config.json"),
            "{\"Port\": " + std::to_string(port) + "}");
  EXPECT_EQ(ReadFile(Dir("sample-ms", "v1.0.0") + "/logs/service.log").rfind("old log line\n", 0),
            0u);
  auto status = svc_->Status(Context(), Request("sample-ms", "v1.0.0"));
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->Message, "StatusRunning");
  // The record must name the old build, which shows that the status describes v1.0.0 and not a
  // remnant of v1.1.0.
  EXPECT_EQ((*status->Data->Intgrs.items)[0]->Filename, "sample-ms_v1.0.0_darwin_amd64");
}

TEST_F(LifecycleTest, FailedStopOrInstallLeavesTheOldVersionRunning) {
  int port = DownloadOnFreePort("sample-ms", "v1.0.0");
  ASSERT_EQ(svc_->Install(Context(), Request("sample-ms", "v1.0.0"))->Status, "OK");
  ASSERT_TRUE(WaitForPort(port, true));
  struct Case {
    const char* verb;  // the launchctl command that fails once
    const char* error_begins;
  } cases[] = {
      {"stop", "sample-ms v1.0.0 stopping service error: "},
      {"load", "installing new service error: "},
  };
  // The second case relies on the first having left v1.0.0 running and v1.1.0 deleted, so each
  // round checks that full state before the next begins.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    // Each round wraps the real runner afresh rather than the previous wrapper, so one case's
    // failure cannot leak into the next.
    auto failing = std::make_shared<FailFirst>(real_commands_, c.verb);
    UseCommands(failing);
    failing->Arm();
    auto updated = svc_->Update(Context(), Request("sample-ms", "v1.1.0"));
    ASSERT_FALSE(updated);
    EXPECT_TRUE(updated.error().text().starts_with(c.error_begins)) << updated.error().text();
    EXPECT_TRUE(WaitForPort(port, true));
    EXPECT_EQ(LaunchdStatus("sample-ms"), "StatusRunning");
    EXPECT_EQ(ReadFile(Dir("sample-ms", "v1.0.0") + "/config.json"),
              "{\"Port\": " + std::to_string(port) + "}");
    EXPECT_FALSE(fs::exists(Dir("sample-ms", "v1.1.0")));
    auto status = svc_->Status(Context(), Request("sample-ms", "v1.0.0"));
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->Message, "StatusRunning");
  }
}

TEST_F(LifecycleTest, AnOldFolderThatCannotBeDeletedIsDownloadedAgain) {
  int port = DownloadOnFreePort("sample-ms", "v1.0.0");
  ASSERT_EQ(svc_->Install(Context(), Request("sample-ms", "v1.0.0"))->Status, "OK");
  ASSERT_TRUE(WaitForPort(port, true));
  // A mount point inside the old folder cannot be removed, so its deletion fails part way.
  testing::TmpfsMount busy(Dir("sample-ms", "v1.0.0") + "/busy", "64k");
  // Mounting needs rights that the user running the tests may lack, so the test is skipped rather
  // than failed.
  if (!busy.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << busy.why();

  auto updated = svc_->Update(Context(), Request("sample-ms", "v1.1.0"));
  ASSERT_FALSE(updated);
  EXPECT_TRUE(
      updated.error().text().starts_with("deletion a service old version sample-ms v1.0.0 error: "))
      << updated.error().text();
  // The old version is back: downloaded again, registered, its configuration restored, running.
  EXPECT_TRUE(WaitForPort(port, true));
  EXPECT_EQ(LaunchdStatus("sample-ms"), "StatusRunning");
  // The folder's existence alone would prove nothing, since the mount point keeps it in place. The
  // executable and the configuration are what show that it was restored.
  EXPECT_TRUE(fs::exists(Dir("sample-ms", "v1.0.0") + "/sample-ms_v1.0.0_darwin_amd64"));
  EXPECT_EQ(ReadFile(Dir("sample-ms", "v1.0.0") + "/config.json"),
            "{\"Port\": " + std::to_string(port) + "}");
  EXPECT_FALSE(fs::exists(Dir("sample-ms", "v1.1.0")));
}

TEST_F(LifecycleTest, InstallServicesReportsEachService) {
  auto none = svc_->InstallServices(Context(), {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Status, "FAIL");
  EXPECT_EQ(none->Message, "empty list");

  // Nothing is downloaded beforehand, so InstallServices has to do it. The failing request comes
  // first to show that it does not stop the next one, and results follow the order of the
  // requests.
  auto reply = svc_->InstallServices(
      Context(), {Request("missing-ms", "v1.0.0"), Request("companion-ms", "v0.9.0")});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Message, "installation results");
  ASSERT_TRUE(reply->ServiceList.items);
  const auto& results = *reply->ServiceList.items;
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]->Name, "missing-ms");
  EXPECT_TRUE(
      results[0]->Status.starts_with("downloading error: missing-ms v1.0.0 unable to "
                                     "download zip file: "))
      << results[0]->Status;
  EXPECT_EQ(results[1]->Status, "service installed");
  // No free port was written for companion-ms, so it uses its build's own configuration and may
  // not stay up. Either state proves that it is registered, which is all this checks.
  EXPECT_EQ(LaunchdStatus("companion-ms") == "StatusRunning" ||
                LaunchdStatus("companion-ms") == "StatusStopped",
            true);
  EXPECT_FALSE(fs::exists(root_.path() + "/Library/Tarvo/missing-ms/v1.0.0"));

  // Unlike InstallServices, Install does not fetch a missing build: without a version folder it
  // answers "FAIL".
  auto never = svc_->Install(Context(), Request("other-ms", "v1.0.0"));
  ASSERT_TRUE(never);
  EXPECT_EQ(never->Status, "FAIL");
  EXPECT_TRUE(never->Message.starts_with("other-ms v1.0.0 unable to get working dir: "))
      << never->Message;
}

}  // namespace
}  // namespace tarvo::services
