// The control object of a managed service against real processes: the launchctl stand-in and
// the sample service.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "core/installer/command_runner.h"
#include "core/installer/service.h"
#include "lib/core/build/settings.h"
#include "test_paths.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace tarvo::installer {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

const std::string kBuild = TARVO_BUILD_DIR;

// Polls about every 50 ms until the condition holds or the limit has passed. The condition may run
// many times, so it must be repeatable. The steady clock keeps the limit independent of changes to
// the system time.
template <typename F>
bool Eventually(F&& done, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline, so a condition that became true during the final sleep still
  // counts; with a limit of zero this is the only call.
  return done();
}

// Gives each test its own root folder, a runner whose commands see that folder, and a cleanup for
// jobs that a failed assertion left loaded. Tests first call Deploy() for the files and then drive
// the service object made by NewInstaller.
class ServiceControlTest : public ::testing::Test {
 protected:
  ServiceControlTest() {}
  ~ServiceControlTest() override {
    // Leave no job behind: unload whatever is still loaded.
    for (const auto& e :
         std::filesystem::directory_iterator(root_.path() + "/Library/LaunchDaemons", ec_)) {
      // The variable is set for this one shell command only. The exit status is dropped because a
      // job may well be unloaded already. The folder may be missing too: with ec_ passed, the
      // iterator then compares equal to the end instead of throwing out of a destructor.
      std::string cmd = "TARVO_RootDir=" + root_.path() + " " + kBuild + "/launchctl unload " +
                        e.path().string() + " >/dev/null 2>&1";
      (void)std::system(cmd.c_str());
    }
  }

  // Puts the sample service into its version folder as the build would.
  ServiceInfo Deploy(const std::string& name, const std::string& version, int port) {
    // For sample-ms, v1.0.0 this gives <root>/Library/Tarvo/sample-ms/v1.0.0 with the program
    // sample-ms_v1.0.0_darwin_amd64 inside. The folder must exist before the copy, and copy_file
    // throws when the target is already there, so a test can deploy a given name and version only
    // once.
    std::string work = root_.path() + "/Library/Tarvo/" + name + "/" + version;
    std::filesystem::create_directories(work);
    std::string bin = work + "/" + name + "_" + version + "_darwin_amd64";
    std::filesystem::copy_file(kBuild + "/sample-service", bin);
    WriteFile(work + "/config.json", "{\"Port\": " + std::to_string(port) + "}");
    return NewServiceInfo(root_.path(), name, "", "", work, bin, "v2.4.1");
  }

  Result<ServiceStatus> StatusOf(Service& s) { return s.Status(); }

  std::error_code ec_;
  // Must stay above commands_: members are initialised in declaration order, and the runner's
  // environment is built from this path.
  TempDir root_;
  const std::string launchctl_ = kBuild + "/launchctl";
  // The launchctl stand-in learns the root folder from its environment.
  const std::shared_ptr<const CommandRunner> commands_ =
      std::make_shared<ProcessRunner>(std::vector<std::string>{"TARVO_RootDir=" + root_.path()});
};

TEST_F(ServiceControlTest, InstallStartsStopStartRestartUninstall) {
  // A free port is picked per test, so connecting to it tells whether this very service is up.
  int port = testing::FreeLoopbackPort();
  auto info = Deploy("sample-ms", "v1.0.0", port);
  auto svc = NewInstaller(info, commands_, launchctl_);
  ASSERT_TRUE(svc) << svc.error().text();
  Service& s = **svc;
  // The version printed is v1.0.0, that of the folder, and not the v2.4.1 that Deploy() passes as
  // last argument.
  EXPECT_EQ(s.String(), "ServiceName:sample-ms, DisplayName:, WorkDir:" + info.WorkDir +
                            ", BinPath:" + info.BinPath + ", Version:v1.0.0");
  // The files are deployed but no launch-daemon file exists yet, and that alone makes the service
  // count as not installed.
  EXPECT_TRUE(s.Status().error().Is(ErrNotInstalled()));

  ASSERT_TRUE(s.Install().ok());  // run-at-load starts it
  // Install() can return before the new process listens, so the port is polled.
  ASSERT_TRUE(testing::WaitForPort(port, 15s));
  EXPECT_TRUE(Eventually([&] {
    auto st = s.Status();
    return st && *st == ServiceStatus::kRunning;
  }));
  // The port was given to NewServiceInfo nowhere; it comes from the config.json that Deploy()
  // wrote.
  EXPECT_EQ(info.GetPort(), port);

  // The existing launch-daemon file blocks a second install. The running job is left as it was,
  // which the Stop() below relies on.
  Status again = s.Install();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(ErrorOf(again).text(), "Init already exists: " + info.FullPathFileServiceName());

  // Stopping ends the process but keeps the file, so the state becomes stopped rather than not
  // installed, and Start() works without another install.
  ASSERT_TRUE(s.Stop().ok());
  EXPECT_TRUE(Eventually([&] {
    auto st = s.Status();
    return st && *st == ServiceStatus::kStopped;
  }));
  EXPECT_FALSE(testing::CanConnect(port));

  ASSERT_TRUE(s.Start().ok());
  EXPECT_TRUE(testing::WaitForPort(port, 15s));
  ASSERT_TRUE(s.Restart().ok());
  EXPECT_TRUE(testing::WaitForPort(port, 15s));
  EXPECT_TRUE(Eventually([&] {
    auto st = s.Status();
    return st && *st == ServiceStatus::kRunning;
  }));

  // Uninstall() is called on a running service, so it has to end the process as well as remove the
  // file. The port may take a moment to close and is polled, while the file must be gone at once.
  ASSERT_TRUE(s.Uninstall().ok());
  EXPECT_FALSE(std::filesystem::exists(info.FullPathFileServiceName()));
  EXPECT_TRUE(Eventually([&] { return !testing::CanConnect(port); }));
  EXPECT_TRUE(s.Status().error().Is(ErrNotInstalled()));
  EXPECT_EQ(s.Logs().error().text(), "not implemented");
}

// The real runner, except that every `launchctl load` fails.
class LoadFails : public CommandRunner {
 public:
  // Shares ownership of the wrapped runner, so it stays valid as long as this one does.
  explicit LoadFails(std::shared_ptr<const CommandRunner> real) : real_(std::move(real)) {}
  Result<CommandOutput> Run(const Context& ctx, const std::string& program,
                            const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout) const override {
    // Only the first argument decides; the check for an empty list keeps args[0] in range.
    if (!args.empty() && args[0] == "load") {
      // The failure is an ordinary output with exit status 1 and not an error Result: the command
      // ran and launchctl said no, which the installer has to notice by the status.
      return CommandOutput{.exit_status = 1, .out = "", .err = "injected failure\n"};
    }
    return real_->Run(ctx, program, args, timeout);
  }

 private:
  std::shared_ptr<const CommandRunner> real_;
};

TEST_F(ServiceControlTest, AFailedLoadLeavesNoFileBehind) {
  int port = testing::FreeLoopbackPort();
  auto info = Deploy("sample-ms", "v1.0.0", port);
  auto svc = NewInstaller(info, commands_, launchctl_);
  ASSERT_TRUE(svc);
  // Both installers describe the same service and differ only in the runner, so a file left by the
  // failing one would be in the way of the other.
  auto failing = NewInstaller(info, std::make_shared<LoadFails>(commands_), launchctl_);
  ASSERT_TRUE(failing);
  Status failed = (*failing)->Install();
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(std::filesystem::exists(info.FullPathFileServiceName()));
  // With a leftover file this install would end in "Init already exists", as a repeated install
  // does.
  ASSERT_TRUE(((*svc)->Install()).ok()) << "a later install is not blocked";
  EXPECT_TRUE(std::filesystem::exists(info.FullPathFileServiceName()));
  EXPECT_TRUE(Eventually([&] { return testing::CanConnect(port); }));
  EXPECT_TRUE(((*svc)->Uninstall()).ok());
}

TEST_F(ServiceControlTest, CommandsOnAServiceThatIsNotLoadedFail) {
  // Deployed but not installed: there is a program, but neither a job nor a launch-daemon file.
  auto info = Deploy("ghost-ms", "v1.0.0", testing::FreeLoopbackPort());
  auto svc = NewInstaller(info, commands_, launchctl_);
  ASSERT_TRUE(svc);
  Status e = (*svc)->Stop();
  ASSERT_FALSE(e.ok());
  // rfind with position 0 matches only at the start of the text, so this checks a prefix and
  // leaves the exit status number open.
  EXPECT_EQ(ErrorOf(e).text().rfind(
                "service name: com.Tarvo.ghost-ms, command:stop, error: exit status ", 0),
            0u)
      << ErrorOf(e).text();
  // launchctl's "no such job" is the one failure that callers may take as nothing to stop.
  EXPECT_TRUE(e.Is(ErrNotLoaded())) << ErrorOf(e).text();
  // Restart stops first and does not start after a failed stop.
  EXPECT_FALSE(((*svc)->Restart()).ok());
  // Uninstall() fails as well, since there is no job it could stop.
  EXPECT_FALSE(((*svc)->Uninstall()).ok());
}

TEST_F(ServiceControlTest, UpdateRewritesTheFileForTheNewVersion) {
  // Two versions in separate folders but under one service name, hence one launch-daemon file.
  // That is why the file is read back through v1 after the update to v2.
  auto v1 = Deploy("upd-ms", "v1.0.0", testing::FreeLoopbackPort());
  auto v2 = Deploy("upd-ms", "v2.0.0", testing::FreeLoopbackPort());
  auto svc = NewInstaller(v1, commands_, launchctl_);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(PlatformInstall(MakeConfig(v1)).ok());  // the file alone, nothing loaded
  // The installer was made for v1; the argument alone decides what the new file says.
  ASSERT_TRUE(((*svc)->Update(v2)).ok());
  std::string text = ReadFile(v1.FullPathFileServiceName());
  EXPECT_NE(text.find("<string>" + v2.FullBinaryPath() + "</string>"), std::string::npos);
  // No trace of the old version may remain anywhere in the file, not just in the program path.
  EXPECT_EQ(text.find("v1.0.0"), std::string::npos);
  auto missing = NewServiceInfo(root_.path(), "none-ms", "", "",
                                root_.path() + "/Library/Tarvo/none-ms/v1", "", "");
  // Nothing was written for none-ms, so reading its file information fails and the update passes
  // that on behind its own prefix.
  EXPECT_EQ(ErrorOf((*svc)->Update(missing))
                .text()
                .rfind("updating plist-file error: reading file info error: ", 0),
            0u);
}

TEST_F(ServiceControlTest, HostileNamesAreRefusedBeforeAnythingIsWritten) {
  // Empty, parent folder, both kinds of slash and a line break: the name becomes part of file
  // paths and of the text in the launch-daemon file.
  for (const char* name : {"", "..", "a/b", "a\\b", "bad\nname"}) {
    SCOPED_TRACE(name);
    // The refusal comes from NewInstaller itself, so no object exists on which Install() could be
    // called.
    auto svc = NewInstaller(NewServiceInfo(root_.path(), name, "", "", "/x/v1", "/x/v1/bin", ""),
                            commands_, launchctl_);
    EXPECT_FALSE(svc);
  }
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/Library/LaunchDaemons"));
}

TEST_F(ServiceControlTest, OwnServiceControlFromTheCommandLine) {
  std::filesystem::create_directories(root_.path() + "/work");
  // The installer runs as a separate process here, so the root folder and the launchctl path reach
  // it through environment variables.
  std::map<std::string, std::string> env = {{"TARVO_RootDir", root_.path()},
                                            {"TARVO_LaunchctlPath", kBuild + "/launchctl"}};
  // Action names are case sensitive: "Start" is unknown while "start" is valid. The process still
  // exits with 0, so the outcome has to be read from its output.
  testing::ChildProcess p(TARVO_INSTALLER_BIN, {"-service", "Start"}, root_.path() + "/work", env);
  ASSERT_EQ(p.Wait(15s), 0);
  std::string out = p.Stdout();
  // Before logging is set up, log lines go to standard output too (the debug line first).
  EXPECT_NE(out.find("\ncontrol, failed to Start ServiceName:installer2, DisplayName:, WorkDir:" +
                     root_.path() + "/Library/Tarvo/installer2/, BinPath:"),
            std::string::npos)
      << out;
  // The double colon is an empty version: "Version:" plus nothing, followed by the ": " that
  // introduces the error.
  EXPECT_NE(out.find(", Version:: control, unknown action Start, valid actions: "
                     "[\"start\" \"stop\" \"install\" \"uninstall\" \"restart\"]"),
            std::string::npos)
      << out;

  // "uninstall" of a service that cannot be stopped keeps its file and reports the stop's own
  // error, not wrapped.
  WriteFile(root_.path() + "/Library/LaunchDaemons/com.Tarvo.installer2.plist", "kept");
  testing::ChildProcess u(TARVO_INSTALLER_BIN, {"-service", "uninstall"}, root_.path() + "/work",
                          env);
  ASSERT_EQ(u.Wait(15s), 0);
  EXPECT_EQ(u.Stdout().find("control, failed to"), std::string::npos) << u.Stdout();
  // Only the end is compared, because other log lines may come first.
  EXPECT_TRUE(u.Stdout().ends_with(
      "service name: com.Tarvo.installer2, command:stop, error: exit status 113, valid actions: "
      "[\"start\" \"stop\" \"install\" \"uninstall\" \"restart\"]"))
      << u.Stdout();
  EXPECT_EQ(ReadFile(root_.path() + "/Library/LaunchDaemons/com.Tarvo.installer2.plist"), "kept");
}

// Reads the "PID" of a job from `launchctl list` in the folder tree below `root`; 0 when it has
// none.
int JobPid(const std::string& root, const std::string& label) {
  // The root folder is set in the environment of this one call, so the query sees only the jobs of
  // this test.
  testing::ChildProcess l(kBuild + "/launchctl", {"list", label}, "/", {{"TARVO_RootDir", root}});
  // A failed query, such as for a job that is not loaded, gives 0 just like a loaded job without a
  // process.
  if (l.Wait(15s) != 0) return 0;
  std::string out = l.Stdout();
  auto p = out.find("\"PID\" = ");
  // The searched text is 8 characters long, so p + 8 is the first digit; atoi stops at the first
  // character that is no digit, giving 4312 for "PID" = 4312;.
  return p == std::string::npos ? 0 : std::atoi(out.c_str() + p + 8);
}

TEST_F(ServiceControlTest, TheInstallersOwnFileKeepsItAlive) {
  int port = testing::FreeLoopbackPort();
  std::string work = root_.path() + "/Library/Tarvo/installer2";
  // The installer's own work folder has no version level, unlike those made by Deploy(). The port
  // in this file is the one polled below.
  WriteFile(work + "/config.json", "{\"SSLEnable\": false, \"production\": false, \"Port\": " +
                                       std::to_string(port) + ", \"logTarget\": \"STDOUT\"}");
  WriteFile(root_.path() + "/etc/hosts", "127.0.0.1 localhost\n");
  std::map<std::string, std::string> env = {{"TARVO_RootDir", root_.path()},
                                            {"TARVO_LaunchctlPath", kBuild + "/launchctl"}};
  testing::ChildProcess install(TARVO_INSTALLER_BIN, {"-service", "install"}, work, env);
  ASSERT_EQ(install.Wait(15s), 0);
  EXPECT_NE(install.Stdout().find("control, success: install"), std::string::npos)
      << install.Stdout();
  std::string plist = ReadFile(root_.path() + "/Library/LaunchDaemons/com.Tarvo.installer2.plist");
  // Compared with its line break and tab, so the value is known to belong to this key.
  EXPECT_NE(plist.find("<key>KeepAlive</key>\n\t<true/>"), std::string::npos);

  // Started once, it is kept alive: running again after it is killed.
  testing::ChildProcess start(TARVO_INSTALLER_BIN, {"-service", "start"}, work, env);
  ASSERT_EQ(start.Wait(15s), 0);
  ASSERT_TRUE(testing::WaitForPort(port, 20s)) << start.Stdout();
  int first = 0;
  // The lambda stores the pid while it polls. The assertion matters for the kill that follows:
  // kill with pid 0 would signal the test's own process group.
  ASSERT_TRUE(
      Eventually([&] { return (first = JobPid(root_.path(), "com.Tarvo.installer2")) > 0; }));
  ::kill(first, SIGKILL);
  int second = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        // Right after the kill the list may still show the old pid, so only a different one proves
        // a new process.
        second = JobPid(root_.path(), "com.Tarvo.installer2");
        return second > 0 && second != first;
      },
      30s));
  EXPECT_TRUE(testing::WaitForPort(port, 20s));

  testing::ChildProcess uninstall(TARVO_INSTALLER_BIN, {"-service", "uninstall"}, work, env);
  ASSERT_EQ(uninstall.Wait(30s), 0);
  EXPECT_NE(uninstall.Stdout().find("control, success: uninstall"), std::string::npos)
      << uninstall.Stdout();
  EXPECT_FALSE(
      std::filesystem::exists(root_.path() + "/Library/LaunchDaemons/com.Tarvo.installer2.plist"));
  // A kept-alive job would come back if it were merely stopped; the port staying closed needs the
  // job to be unloaded.
  EXPECT_TRUE(Eventually([&] { return !testing::CanConnect(port); }, 20s));
}

}  // namespace
}  // namespace tarvo::installer
