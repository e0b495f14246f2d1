// The installer's own version change end to end: the daemon, registered through its own control
// mode as a kept-alive job of the launchctl stand-in, is asked over its local API to update
// itself. It replaces its binary with the newer build from the repository and ends; the stand-in
// starts the job again, and what runs then is the new binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "it/daemon_fixture.h"
#include "it/launchctl_fixture.h"
#include "lib/core/build/build.h"
#include "test_paths.h"
#include "testutil/zip_builder.h"

namespace tarvo::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kNewVersion[] = "v9.0.0";

// The new build: answers its trial run with -v; run as the daemon, proves it runs by writing its
// version and pid (in one rename, so a reader never sees half of it) into the root its job's
// environment names, then stays up as a daemon would, for a bounded time.
constexpr char kNewInstallerScript[] =
    "#!/bin/sh\n"
    "[ \"$1\" = -v ] && { echo v9.0.0; exit 0; }\n"
    "printf 'v9.0.0 %s' \"$$\" > \"$TARVO_RootDir/new-installer.tmp\"\n"
    "mv \"$TARVO_RootDir/new-installer.tmp\" \"$TARVO_RootDir/new-installer.txt\"\n"
    "exec sleep 120\n";

class InstallerKeepAliveUpdateTest : public DaemonFixture {
 protected:
  void SetUp() override {
    ASSERT_STRNE(build::Version, kNewVersion);
    const std::string key = std::string("test/builds/installer2/") + kNewVersion +
                            "/darwin/amd64/installer2_" + kNewVersion + "_darwin_amd64";
    ASSERT_NO_FATAL_FAILURE(
        MakeZip(repo_ / (key + ".zip"),
                {{.name = std::string("installer2_") + kNewVersion + "_darwin_amd64",
                  .content = kNewInstallerScript,
                  .unix_mode = 0755},
                 {.name = "config.json", .content = R"({"Port": 7777})"}}));
    fs::create_directories(work_);
    fs::copy_file(TARVO_INSTALLER_BIN, binary_);
    fs::permissions(binary_, fs::perms(0755));
    Configure(repo_.path());
    // Everything that reaches launchctl reaches the job: the supervisor hands its programs the
    // environment it was loaded with. The daily version check asks a closed loopback port.
    env_ = {{"TARVO_RootDir", root_.path()},
            {"TARVO_LaunchctlPath", launchctl_},
            {"TARVO_SETTINGS", ""},
            {"TARVO_VersionEndpointHost", "127.0.0.1:" + std::to_string(FreeLoopbackPort())}};
  }
  void TearDown() override {
    DaemonFixture::TearDown();
    // A program the unload did not end (a supervisor gone astray) goes now.
    for (pid_t pid : {first_pid_, NewInstallerPid().value_or(0)}) {
      if (pid > 0 && ProcessAlive(pid)) ::kill(pid, SIGKILL);
    }
  }

  // Runs the copied daemon in its control mode; its output.
  std::string Control(const std::string& action) {
    ChildProcess p(binary_, {"-service", action}, work_, env_);
    EXPECT_EQ(p.Wait(30s), 0) << action;
    return p.Stdout();
  }
  std::optional<pid_t> JobPid() {
    return ListedPid(RunLaunchctl(root_.path(), {"list", "com.Tarvo.installer2"}).out);
  }
  // The pid the new build wrote, once it did.
  std::optional<pid_t> NewInstallerPid() const {
    std::smatch m;
    std::string text = ReadFile(root_ / "new-installer.txt");
    if (!std::regex_match(text, m, std::regex("v9\\.0\\.0 (\\d+)"))) return std::nullopt;
    return static_cast<pid_t>(std::stoi(m[1]));
  }
  std::string JobLogs() const {
    return "out log:\n" + ReadFile(root_ / "var/log/com.Tarvo.installer2.out.log") +
           "\nerr log:\n" + ReadFile(root_ / "var/log/com.Tarvo.installer2.err.log");
  }

  TempDir repo_;
  std::string binary_ = work_ + "/installer2_darwin";
  std::map<std::string, std::string> env_;
  pid_t first_pid_ = 0;
};

TEST_F(InstallerKeepAliveUpdateTest, SelfUpdateReplacesTheBinaryAndKeepAliveRunsTheNewOne) {
  std::string out = Control("install");
  ASSERT_NE(out.find("control, success: install"), std::string::npos) << out;
  const std::string plist_path = root_ / "Library/LaunchDaemons/com.Tarvo.installer2.plist";
  const std::string plist = ReadFile(plist_path);
  ASSERT_NE(plist.find("<key>KeepAlive</key>\n\t<true/>"), std::string::npos) << plist;
  ASSERT_NE(plist.find("<string>" + binary_ + "</string>"), std::string::npos) << plist;
  out = Control("start");
  ASSERT_NE(out.find("control, success: start"), std::string::npos) << out;

  // The job serves: the local API answers, from the process the stand-in runs.
  ASSERT_TRUE(WaitUntil([&] { return Call("GET", "/api/v1/service/info").code == 200; }, 30s))
      << JobLogs();
  std::optional<pid_t> first = JobPid();
  ASSERT_TRUE(first) << JobLogs();
  first_pid_ = *first;

  Answer a = Call("GET", "/api/v1/update");
  EXPECT_EQ(a.code, 200) << a.body << "\n" << JobLogs();
  EXPECT_EQ(a.Json().value("message", ""),
            "installer was updated successfully. Please reboot the computer.");

  // The stand-in starts the job again after the daemon's end, and what runs is the new build.
  ASSERT_TRUE(WaitUntil([&] { return NewInstallerPid().has_value(); }, 30s)) << JobLogs();
  EXPECT_FALSE(ProcessAlive(first_pid_));
  pid_t second = *NewInstallerPid();
  EXPECT_NE(second, first_pid_);
  EXPECT_TRUE(WaitUntil([&] { return JobPid() == second; }, 10s)) << JobLogs();
  EXPECT_TRUE(ProcessAlive(second));

  EXPECT_EQ(ReadFile(binary_), kNewInstallerScript);
  struct stat st {};
  ASSERT_EQ(::stat(binary_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(work_ + "/" + kNewVersion));
  EXPECT_EQ(ReadFile(plist_path), plist);  // the same registration, a new program behind it
}

}  // namespace
}  // namespace tarvo::testing
