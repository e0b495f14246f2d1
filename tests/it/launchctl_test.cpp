// The launchctl stand-in with real supervisors and the real sample service in a temporary
// root: load, start, stop, list and unload as the daemon uses them, KeepAlive restarts, bad
// property lists, log files, and that no process outlives its job.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "it/launchctl_fixture.h"

namespace tarvo::testing {
namespace {

// Most tests write a launch-daemon file into their own temporary root, drive the launchctl program
// on it and judge the result from outside: exit status, exact messages, the listing, the log files
// and the processes themselves. The listing gives the program's pid, the job record gives the
// supervisor's, and the sample service's start lines give the pids that have run, so one source
// can be checked against another. A pid has to be read before the step that ends its process,
// because the listing or record that names it changes or goes with it. The base fixture unloads
// what a test leaves behind.
class LaunchctlTest : public LaunchctlFixture {};

// Uses the overload with an error code, so a link that cannot be read gives an empty string and a
// failed comparison instead of an exception.
std::string Readlink(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// Returns the raw reply, status line and headers included. Callers test its beginning with
// rfind(text, 0), which can match at position 0 and nowhere else.
std::string Health(int port) {
  return HttpExchange(port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
}

// Checks the state right after `load` without polling for the pid, so `load` may not return before
// the program is running and listed.
TEST_F(LaunchctlTest, LoadWithRunAtLoadStartsTheProgram) {
  int port = FreeLoopbackPort();
  std::string work = InstallService("sample-ms", PortConfig(port), "v1.4.2");
  std::string plist = WriteManagedPlist("sample-ms", "v1.4.2");

  CommandResult load = Launchctl({"load", plist});
  ASSERT_EQ(load.status, 0) << load.err;
  // Joining both streams checks in one comparison that a successful command prints nothing at all.
  EXPECT_EQ(load.out + load.err, "");

  CommandResult list = List("sample-ms");
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.err, "");
  auto pid = ListedPid(list.out);
  ASSERT_TRUE(pid) << list.out;
  std::string binary = BinaryOf("sample-ms", "v1.4.2");
  // The whole text is compared, so key order, tabs and the semicolon after each argument are part
  // of the contract. LastExitStatus is 0 although no program has ended yet.
  EXPECT_EQ(list.out,
            "{\n"
            "\t\"LimitLoadToSessionType\" = \"System\";\n"
            "\t\"Label\" = \"com.Tarvo.sample-ms\";\n"
            "\t\"OnDemand\" = false;\n"
            "\t\"LastExitStatus\" = 0;\n"
            "\t\"PID\" = " +
                std::to_string(*pid) +
                ";\n"
                "\t\"Program\" = \"" +
                binary +
                "\";\n"
                "\t\"ProgramArguments\" = (\n"
                "\t\t\"" +
                binary +
                "\";\n"
                "\t);\n"
                "};\n");

  ASSERT_TRUE(WaitForPort(port, 10s));
  std::string answer = Health(port);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("{\"status\":\"ok\",\"version\":\"v1.4.2\"}"), std::string::npos) << answer;
  EXPECT_EQ(HttpExchange(port, "GET /other HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404 ", 0), 0u);

  // The program runs where the file says, reads nothing, and is the process the listing names.
  EXPECT_EQ(Readlink("/proc/" + std::to_string(*pid) + "/cwd"), work);
  EXPECT_EQ(Readlink("/proc/" + std::to_string(*pid) + "/fd/0"), "/dev/null");
  // A single start line with the listed pid also shows that `load` started the program once.
  EXPECT_EQ(StartedPids(ReadFile(OutLog("sample-ms"))), std::vector<pid_t>{*pid});
}

// Follows one job through stop, a second stop, start and a second start. The pids from the listing
// and those in the log together show how many programs really ran.
TEST_F(LaunchctlTest, StopEndsTheProgramAndStartRunsItAgain) {
  int port = FreeLoopbackPort();
  InstallService("sample-ms", PortConfig(port));
  ASSERT_EQ(Launchctl({"load", WriteManagedPlist("sample-ms")}).status, 0);
  auto first = WaitForPid("sample-ms");
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitForPort(port, 10s));

  CommandResult stop = Launchctl({"stop", "com.Tarvo.sample-ms"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out + stop.err, "");
  // `stop` returns once the program has ended, so stop-then-start is a restart.
  EXPECT_FALSE(ProcessAlive(*first));
  // A stopped job stays loaded: `list` still finds the label and answers 0, but without a PID
  // line. After `unload` it would answer 113.
  CommandResult list = List("sample-ms");
  EXPECT_EQ(list.status, 0);
  EXPECT_FALSE(ListedPid(list.out)) << list.out;
  // SIGTERM reached it although launchctl's caller blocks it: a clean exit, no SIGKILL.
  EXPECT_EQ(ListedExitStatus(list.out), 0) << list.out;
  EXPECT_NE(ReadFile(OutLog("sample-ms")).find("stopping on signal 15"), std::string::npos);
  EXPECT_FALSE(CanConnect(port));

  // {Crashed: true} does not bring a stopped program back (longer than the 1 s back-off).
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(RunningPid("sample-ms"));
  EXPECT_EQ(Launchctl({"stop", "com.Tarvo.sample-ms"}).status, 0);  // nothing to stop: fine

  CommandResult start = Launchctl({"start", "com.Tarvo.sample-ms"});
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out + start.err, "");
  auto second = WaitForPid("sample-ms");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  ASSERT_TRUE(WaitForPort(port, 10s));
  EXPECT_EQ(Health(port).rfind("HTTP/1.1 200 OK", 0), 0u);

  // Starting a running job starts no second program.
  EXPECT_EQ(Launchctl({"start", "com.Tarvo.sample-ms"}).status, 0);
  EXPECT_EQ(RunningPid("sample-ms"), second);
  // The log keeps the start lines in order, so exactly these two pids prove that neither the pause
  // after `stop` nor the extra `start` launched another program.
  EXPECT_EQ(StartedPids(ReadFile(OutLog("sample-ms"))), (std::vector<pid_t>{*first, *second}));
}

TEST_F(LaunchctlTest, KilledProgramIsRestartedUnderCrashedKeepAlive) {
  int port = FreeLoopbackPort();
  InstallService("sample-ms", PortConfig(port));
  ASSERT_EQ(Launchctl({"load", WriteManagedPlist("sample-ms")}).status, 0);
  auto first = WaitForPid("sample-ms");
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitForPort(port, 10s));

  ::kill(*first, SIGKILL);
  // The first pid is passed as the one to ignore, because the listing may still show it until the
  // supervisor notices the death.
  auto second = WaitForPid("sample-ms", *first);
  ASSERT_TRUE(second) << List("sample-ms").out;
  // The listing shows the raw wait status, where a killing signal stands unshifted: SIGKILL gives
  // 9. The value describes the program that ended and stays visible while its successor runs.
  EXPECT_EQ(ListedExitStatus(List("sample-ms").out), SIGKILL);
  ASSERT_TRUE(WaitForPort(port, 10s));
  EXPECT_EQ(Health(port).rfind("HTTP/1.1 200 OK", 0), 0u);
}

// Every row is its own job; all run side by side so the waiting is shared.
TEST_F(LaunchctlTest, KeepAliveDecidesWhetherAnEndedProgramRunsAgain) {
  // One KeepAlive value combined with one exit status, and whether the program is expected to come
  // back. The name doubles as service name and label suffix, so it must be unique among the rows.
  struct Row {
    std::string name;
    std::string keep_alive;
    int exit_code;
    bool runs_again;
  };
  // Under this form an exit with status 3 counts as a crash and brings the program back, while
  // status 0 leaves it down.
  const std::string crashed = "<dict><key>Crashed</key><true/></dict>";
  const std::vector<Row> rows = {
      {"crashed-fails", crashed, 3, true},
      {"crashed-succeeds", crashed, 0, false},
      {"always-succeeds", "<true/>", 0, true},
      {"always-fails", "<true/>", 3, true},
      {"never-fails", "<false/>", 3, false},
      {"absent-fails", "", 3, false},
      {"successful-exit-false-fails", "<dict><key>SuccessfulExit</key><false/></dict>", 3, true},
      {"successful-exit-false-succeeds", "<dict><key>SuccessfulExit</key><false/></dict>", 0,
       false},
  };
  // Each service gets its own port and ends by itself 300 ms after its start. For exit code 3 the
  // config reads {"Port": "<port>", "exitAfterMs": 300, "exitCode": 3}.
  for (const auto& row : rows) {
    InstallService(row.name, PortConfig(FreeLoopbackPort(), "\"exitAfterMs\": 300, \"exitCode\": " +
                                                                std::to_string(row.exit_code)));
    ManagedPlist options;
    options.keep_alive = row.keep_alive;
    CommandResult load = Launchctl({"load", WriteManagedPlist(row.name, "v1.0.0", options)});
    ASSERT_EQ(load.status, 0) << row.name << ": " << load.err;
  }
  // Waits for the first exit of every row before judging restarts; a row still in its first run
  // would otherwise look like one that stays down.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(WaitUntil(
        [&] { return CountOf(ReadFile(OutLog(row.name)), "exiting with status") >= 1; }, 15s));
  }
  // A second start line is the proof of a restart. The listing would be a poor witness here, since
  // these programs live for 300 ms and are then down during the back-off.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.runs_again) continue;
    EXPECT_TRUE(
        WaitUntil([&] { return CountOf(ReadFile(OutLog(row.name)), " started, ") >= 2; }, 15s))
        << ReadFile(OutLog(row.name));
  }
  // The restarted rows came back after their 1 s back-off; give the others longer than that.
  std::this_thread::sleep_for(2500ms);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.runs_again) continue;
    std::string out = ReadFile(OutLog(row.name));
    EXPECT_EQ(CountOf(out, " started, "), 1) << out;
    // The exit line must carry the configured code, which shows that the program ended as planned
    // and not through some other failure.
    EXPECT_EQ(CountOf(out, "exiting with status " + std::to_string(row.exit_code)), 1) << out;
    CommandResult list = List(row.name);
    EXPECT_FALSE(ListedPid(list.out)) << list.out;
    // An exit code sits in the high byte of a wait status: 3 << 8 is 768, and a clean exit stays
    // 0.
    EXPECT_EQ(ListedExitStatus(list.out), row.exit_code << 8) << list.out;  // raw wait status
    // OnDemand follows the form of KeepAlive, not its outcome. Absent or false gives true; a dict
    // gives false, even for a row such as crashed-succeeds whose program stayed down.
    EXPECT_NE(list.out.find(row.keep_alive.empty() || row.keep_alive == "<false/>"
                                ? "\"OnDemand\" = true;"
                                : "\"OnDemand\" = false;"),
              std::string::npos)
        << list.out;
  }
}

// Uses the installer's form of the file, with KeepAlive true and RunAtLoad false. The first run
// needs an explicit `start`; from then on the program returns after a stop as well as after a
// clean exit.
TEST_F(LaunchctlTest, KeepAliveTrueJobWaitsForStartThenAlwaysRunsAgain) {
  int port = FreeLoopbackPort();
  InstallService("keeper", PortConfig(port));
  std::string plist = WriteInstallerFormPlist("keeper");
  ASSERT_EQ(Launchctl({"load", plist}).status, 0);

  // RunAtLoad false: loaded, not running.
  CommandResult list = List("keeper");
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_FALSE(ListedPid(list.out)) << list.out;
  EXPECT_FALSE(CanConnect(port));

  ASSERT_EQ(Launchctl({"start", "com.Tarvo.keeper"}).status, 0);
  auto first = WaitForPid("keeper");
  ASSERT_TRUE(first);
  EXPECT_TRUE(WaitForPort(port, 10s));
  EXPECT_NE(ReadFile(root_ / "var/log/com.Tarvo.keeper.out.log").find(" started, "),
            std::string::npos);

  // As launchd does: a KeepAlive true job comes back even after `stop`...
  ASSERT_EQ(Launchctl({"stop", "com.Tarvo.keeper"}).status, 0);
  EXPECT_FALSE(ProcessAlive(*first));
  // The old pid is excluded so that the wait ends with the successor; the same is done for the
  // third program below.
  auto second = WaitForPid("keeper", *first);
  ASSERT_TRUE(second);
  // ...and after the program ends cleanly by itself (the daemon's own restart relies on it).
  ::kill(*second, SIGTERM);
  auto third = WaitForPid("keeper", *second);
  ASSERT_TRUE(third);
  EXPECT_TRUE(WaitForPort(port, 10s));
}

// The service is told to ignore SIGTERM, so `stop` can succeed only by escalating. It must still
// return 0, and only once the program is gone.
TEST_F(LaunchctlTest, ProgramIgnoringSigtermIsKilledAfterTheGracePeriod) {
  int port = FreeLoopbackPort();
  InstallService("stubborn", PortConfig(port, "\"ignoreSigterm\": true"));
  ASSERT_EQ(Launchctl({"load", WriteManagedPlist("stubborn")}).status, 0);
  auto pid = WaitForPid("stubborn");
  ASSERT_TRUE(pid);
  ASSERT_TRUE(WaitForPort(port, 10s));

  CommandResult stop = Launchctl({"stop", "com.Tarvo.stubborn"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_FALSE(ProcessAlive(*pid));
  CommandResult list = List("stubborn");
  EXPECT_FALSE(ListedPid(list.out)) << list.out;
  // SIGKILL (9) shows which signal ended the program; a service that honours SIGTERM leaves 0
  // here.
  EXPECT_EQ(ListedExitStatus(list.out), SIGKILL) << list.out;
  // Killed because of a stop, not a crash: {Crashed: true} leaves it down.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(RunningPid("stubborn"));
}

TEST_F(LaunchctlTest, UnloadEndsProgramAndSupervisorAndForgetsTheLabel) {
  int port = FreeLoopbackPort();
  InstallService("sample-ms", PortConfig(port));
  std::string plist = WriteManagedPlist("sample-ms");
  ASSERT_EQ(Launchctl({"load", plist}).status, 0);
  auto pid = WaitForPid("sample-ms");
  ASSERT_TRUE(pid);
  // Read before the unload, which removes the job record; afterwards SupervisorPid would return 0
  // and there would be no process to watch.
  pid_t supervisor = SupervisorPid("sample-ms");
  ASSERT_GT(supervisor, 0);
  EXPECT_TRUE(ProcessAlive(supervisor));
  ASSERT_TRUE(WaitForPort(port, 10s));

  CommandResult unload = Launchctl({"unload", plist});
  ASSERT_EQ(unload.status, 0) << unload.err;
  EXPECT_EQ(unload.out + unload.err, "");
  // The program must be gone when `unload` returns, whereas the supervisor is allowed up to 10 s
  // to finish its own exit.
  EXPECT_FALSE(ProcessAlive(*pid));
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(supervisor); }, 10s));
  EXPECT_FALSE(CanConnect(port));
  EXPECT_EQ(List("sample-ms").status, 113);
  // Socket and job record both have to go, since they are the label's traces in the state folder.
  EXPECT_FALSE(std::filesystem::exists(StateDir() + "/com.Tarvo.sample-ms.sock"));
  EXPECT_FALSE(std::filesystem::exists(StateDir() + "/com.Tarvo.sample-ms.job"));

  CommandResult again = Launchctl({"unload", plist});
  EXPECT_EQ(again.status, 113);
  // A failure prints two lines: one names the file, the other sums up with the number that is also
  // the exit status.
  EXPECT_EQ(again.err, plist +
                           ": Could not find specified service\n"
                           "Unload failed: 113: Could not find specified service\n");

  // The label can be loaded afresh.
  ASSERT_EQ(Launchctl({"load", plist}).status, 0);
  EXPECT_TRUE(WaitForPid("sample-ms"));
}

// Removes the file of a loaded job, so its label can no longer be read from there. The job must
// still be found by the file's path.
TEST_F(LaunchctlTest, UnloadFindsTheJobWhenItsFileIsGone) {
  InstallService("sample-ms", PortConfig(FreeLoopbackPort()));
  std::string plist = WriteManagedPlist("sample-ms");
  ASSERT_EQ(Launchctl({"load", plist}).status, 0);
  auto pid = WaitForPid("sample-ms");
  ASSERT_TRUE(pid);
  std::filesystem::remove(plist);

  CommandResult unload = Launchctl({"unload", plist});
  EXPECT_EQ(unload.status, 0) << unload.err;
  EXPECT_FALSE(ProcessAlive(*pid));
  EXPECT_EQ(List("sample-ms").status, 113);

  CommandResult unknown = Launchctl({"unload", plist});
  // With neither job nor file left the answer is 2, for the missing file. An existing file whose
  // job is not loaded gives 113 instead.
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err,
            plist + ": No such file or directory\nUnload failed: 2: No such file or directory\n");
}

// SIGKILL gives the supervisor no chance to clean up, so the program's end cannot depend on code
// the supervisor runs at exit.
TEST_F(LaunchctlTest, KilledSupervisorTakesItsProgramAlong) {
  int port = FreeLoopbackPort();
  InstallService("sample-ms", PortConfig(port));
  std::string plist = WriteManagedPlist("sample-ms");
  ASSERT_EQ(Launchctl({"load", plist}).status, 0);
  auto pid = WaitForPid("sample-ms");
  ASSERT_TRUE(pid);
  pid_t supervisor = SupervisorPid("sample-ms");
  ASSERT_GT(supervisor, 0);

  ::kill(supervisor, SIGKILL);
  // Polled, because nothing waits for the program on the test's behalf once its supervisor is
  // dead.
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(*pid); }, 10s)) << "program left unsupervised";
  EXPECT_EQ(List("sample-ms").status, 113);
  // Its leftovers in the state folder do not block a new load.
  ASSERT_EQ(Launchctl({"load", plist}).status, 0);
  EXPECT_TRUE(WaitForPid("sample-ms"));
  EXPECT_TRUE(WaitForPort(port, 10s));
}

// The shell puts a sleep in the background, writes that process's pid to a file and waits.
// Stopping the job must therefore end a process that the supervisor did not start itself.
TEST_F(LaunchctlTest, ProcessesTheProgramStartsEndWithIt) {
  std::string pid_file = root_ / "grandchild.pid";
  // InstallService is not used here, so the folder that the property list names as
  // WorkingDirectory has to be created by hand.
  std::filesystem::create_directories(root_ / "Library/Tarvo/shell/v1.0.0");
  ManagedPlist options;
  options.program_arguments = {"/bin/sh", "-c", "sleep 300 & echo $! > " + pid_file + "; wait"};
  std::string plist = WriteManagedPlist("shell", "v1.0.0", options);
  ASSERT_EQ(Launchctl({"load", plist}).status, 0);
  // The shell creates the file before it writes to it. Waiting for the newline ensures that
  // std::stoi sees a complete number and not an empty text.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(pid_file).find('\n') != std::string::npos; }, 10s));
  pid_t grandchild = std::stoi(ReadFile(pid_file));
  ASSERT_TRUE(ProcessAlive(grandchild));

  ASSERT_EQ(Launchctl({"stop", "com.Tarvo.shell"}).status, 0);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(grandchild); }, 10s));
}

// A caller that ignores and blocks signals (a shell with traps, the daemon with its signal
// thread) must not pass that on: a plain program such as sleep, which sets up no signal
// handling of its own, still ends on `stop`'s SIGTERM, a pipeline still ends its writer with
// SIGPIPE, and the supervisor still ends the job on its own SIGTERM.
TEST_F(LaunchctlTest, SignalSettingsOfTheCallerDoNotReachTheJob) {
  ManagedPlist sleeper, piper;
  sleeper.program_arguments = {"/bin/sleep", "300"};
  // head leaves after one byte, so yes writes into a closed pipe. With SIGPIPE at its default, yes
  // dies silently; if it were ignored, yes would report a write error in the error log.
  piper.program_arguments = {"/bin/sh", "-c", "yes | head -c 1 > /dev/null; echo done"};
  for (std::string name : {"sleeper", "piper"}) {
    std::filesystem::create_directories(root_ / ("Library/Tarvo/" + name + "/v1.0.0"));
  }
  // Signals ignored through trap '' stay ignored across exec, so launchctl itself starts with
  // these settings. One call loads both files.
  std::string script = "trap '' TERM INT HUP QUIT PIPE; exec '" + kLaunchctlBin + "' load '" +
                       WriteManagedPlist("sleeper", "v1.0.0", sleeper) + "' '" +
                       WriteManagedPlist("piper", "v1.0.0", piper) + "'";
  // The test's own Launchctl helper would hand over this process's signal settings; a shell is
  // needed to set the ignored ones first.
  ChildProcess loader("/bin/sh", {"-c", script}, root_.path(), {{"TARVO_RootDir", root_.path()}});
  ASSERT_EQ(loader.Wait(30s), 0) << loader.Stderr();
  // Exactly one "done" is expected: the shell ends with status 0, and the default {Crashed: true}
  // does not run it again.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(OutLog("piper")) == "done\n"; }, 10s));
  EXPECT_EQ(ReadFile(ErrLog("piper")), "");  // not "yes: standard output: Broken pipe"
  auto first = WaitForPid("sleeper");
  ASSERT_TRUE(first);

  ASSERT_EQ(Launchctl({"stop", "com.Tarvo.sleeper"}).status, 0);
  EXPECT_FALSE(ProcessAlive(*first));
  // sleep has no handler, so the signal itself ends it and the raw status is 15. The sample
  // service catches SIGTERM and exits with 0 instead.
  EXPECT_EQ(ListedExitStatus(List("sleeper").out), SIGTERM);  // not SIGKILL after the grace period

  ASSERT_EQ(Launchctl({"start", "com.Tarvo.sleeper"}).status, 0);
  auto second = WaitForPid("sleeper");
  ASSERT_TRUE(second);
  pid_t supervisor = SupervisorPid("sleeper");
  ASSERT_GT(supervisor, 0);
  ::kill(supervisor, SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(supervisor); }, 10s));
  // Checked without waiting: once the supervisor has gone after SIGTERM, its program must be gone
  // too, so it has to end the program before itself.
  EXPECT_FALSE(ProcessAlive(*second));
  EXPECT_EQ(List("sleeper").status, 113);
}

// Loads the job from a separate process group and kills that whole group. A job that still
// belonged to the loader's group would die with it.
TEST_F(LaunchctlTest, JobOutlivesTheProcessThatLoadedIt) {
  int port = FreeLoopbackPort();
  InstallService("sample-ms", PortConfig(port));
  std::string plist = WriteManagedPlist("sample-ms");
  // The file receives launchctl's exit status and tells the test that the load is over. The exec
  // then turns the shell into the lingering sleep under the same pid.
  std::string done = root_ / "loaded";
  // A stand-in for the daemon: its own process group, loads the job, then lingers until the
  // test kills the whole group.
  std::string script =
      "'" + kLaunchctlBin + "' load '" + plist + "'; echo $? > '" + done + "'; exec sleep 120";
  std::string root_env = "TARVO_RootDir=" + root_.path();
  // Both arrays are built before the fork, so the child has nothing left to allocate and makes
  // only system calls. The environment is reduced to the root folder.
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), script.data(), nullptr};
  char* envp[] = {root_env.data(), nullptr};
  // Child and parent both call setpgid, so the group exists whichever runs first. The later
  // kill(-daemon, ...) addresses that group and needs it to be there.
  pid_t daemon = ::fork();
  if (daemon == 0) {
    ::setpgid(0, 0);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  ::setpgid(daemon, daemon);
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(done).empty(); }, 30s));
  ASSERT_EQ(ReadFile(done), "0\n");
  auto pid = WaitForPid("sample-ms");
  ASSERT_TRUE(pid);

  ::kill(-daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
  // Each `list` is a new process; the job, its program and its port are all still there.
  EXPECT_EQ(RunningPid("sample-ms"), pid);
  // The listing alone could be stale, so the process and its port are checked as well.
  EXPECT_TRUE(ProcessAlive(*pid));
  EXPECT_TRUE(WaitForPort(port, 10s));
}

// Seeds both logs before the load, then provokes one error line and one restart. Opening a log
// with truncation would lose the seeded lines or those of the first run.
TEST_F(LaunchctlTest, OutputIsAppendedToTheLogPaths) {
  int port = FreeLoopbackPort();
  InstallService("sample-ms", PortConfig(port));
  WriteFile(OutLog("sample-ms"), "earlier out\n");
  WriteFile(ErrLog("sample-ms"), "earlier err\n");
  ASSERT_EQ(Launchctl({"load", WriteManagedPlist("sample-ms")}).status, 0);
  ASSERT_TRUE(WaitForPort(port, 10s));
  HttpExchange(port, "NONSENSE\r\n\r\n");  // the service complains on its standard error
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadFile(ErrLog("sample-ms")).find("malformed request") != std::string::npos; },
      10s));
  ASSERT_EQ(Launchctl({"stop", "com.Tarvo.sample-ms"}).status, 0);
  ASSERT_EQ(Launchctl({"start", "com.Tarvo.sample-ms"}).status, 0);
  // The wait for the second start line comes before the logs are read, because `start` may return
  // before the new program has written it.
  ASSERT_TRUE(
      WaitUntil([&] { return CountOf(ReadFile(OutLog("sample-ms")), " started, ") == 2; }, 10s));

  std::string out = ReadFile(OutLog("sample-ms"));
  // The seeded line must still be first, with the first start line directly after it. The next
  // check requires the second run to follow the first run's last line directly.
  EXPECT_EQ(out.rfind("earlier out\nsample-service v1.0.0 started, ", 0), 0u) << out;
  EXPECT_NE(out.find("stopping on signal 15\nsample-service v1.0.0 started, "), std::string::npos)
      << out;
  std::string err = ReadFile(ErrLog("sample-ms"));
  // Compared as a whole: the seeded line and one complaint, with nothing added by the stop or the
  // second start.
  EXPECT_EQ(err, "earlier err\nsample-service: malformed request\n");
}

TEST_F(LaunchctlTest, ProgramThatCannotRunLeavesAClearTrace) {
  ManagedPlist options;
  // The version folder is created but the binary is not, so the missing program is the single
  // cause of the failure and not a missing working folder.
  options.program_arguments = {root_ / "Library/Tarvo/ghost/v1.0.0/missing_binary"};
  std::filesystem::create_directories(root_ / "Library/Tarvo/ghost/v1.0.0");
  std::string plist = WriteManagedPlist("ghost", "v1.0.0", options);
  // As with launchd, the load itself succeeds; the job then shows the setup failure.
  ASSERT_EQ(Launchctl({"load", plist}).status, 0);
  // The setup failure appears as exit status 78 in raw form, 78 << 8 = 19968. It is polled because
  // `load` returns 0 without waiting for this result.
  EXPECT_TRUE(WaitUntil([&] { return ListedExitStatus(List("ghost").out) == 78 << 8; }, 10s))
      << List("ghost").out;
  // The reason goes to the job's own error log, with label and path, where someone looking into
  // the service would search first.
  EXPECT_NE(ReadFile(ErrLog("ghost"))
                .find("launchctl: com.Tarvo.ghost: could not run " + options.program_arguments[0] +
                      ": No such file or directory"),
            std::string::npos)
      << ReadFile(ErrLog("ghost"));
  EXPECT_EQ(Launchctl({"unload", plist}).status, 0);
}

// The log path in the property list lies below the root as text, so `load` accepts it. That its
// folder leads elsewhere shows only when it is opened, and the job then fails with 78.
TEST_F(LaunchctlTest, LogFolderLinkedOutsideTheRootIsNotFollowed) {
  TempDir outside;
  std::filesystem::create_directories(root_ / "usr/local/var");
  std::filesystem::create_directory_symlink(outside.path(), root_ / "usr/local/var/log");
  InstallService("sample-ms", PortConfig(FreeLoopbackPort()));
  std::string plist = WriteManagedPlist("sample-ms");
  ASSERT_EQ(Launchctl({"load", plist}).status, 0);
  EXPECT_TRUE(WaitUntil([&] { return ListedExitStatus(List("sample-ms").out) == 78 << 8; }, 10s));
  // Nothing may have been created through the link, not even an empty log.
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  // The job's own logs lie behind the refused link, so the message is expected in the job's log in
  // the state folder.
  EXPECT_NE(ReadFile(StateDir() + "/com.Tarvo.sample-ms.log")
                .find("com.Tarvo.sample-ms: opening a folder of "),
            std::string::npos);
  EXPECT_EQ(Launchctl({"unload", plist}).status, 0);
}

TEST_F(LaunchctlTest, UnknownLabelIsNotFound) {
  // Labels with path parts, a bare ".." and an empty label get the same answer as an ordinary
  // unknown one, so a label cannot be used to reach a file outside the state folder.
  for (std::string label : {"com.Tarvo.nothing", "../etc/passwd", "com.Tarvo/x", "..", ""}) {
    SCOPED_TRACE(label);
    for (std::string verb : {"list", "start", "stop"}) {
      SCOPED_TRACE(verb);
      CommandResult r = Launchctl({verb, label});
      EXPECT_EQ(r.status, 113);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Could not find service \"" + label + "\" in domain for port\n");
    }
  }
}

TEST_F(LaunchctlTest, UsageErrors) {
  // The first entry is a call without arguments. The others cover an unknown verb, too few or too
  // many arguments and an unknown option; all must end with 64 and the usage text.
  const std::vector<std::vector<std::string>> cases = {{},
                                                       {"frobnicate"},
                                                       {"start"},
                                                       {"stop", "a", "b"},
                                                       {"load"},
                                                       {"load", "-x", "f.plist"},
                                                       {"list", "a", "b"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    CommandResult r = Launchctl(args);
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("usage: launchctl"), std::string::npos) << r.err;
  }
}

// Loads one broken file after another and expects 22 with a specific reason each time. Afterwards
// it looks for traces: the marker, files outside the root, a known label or state files.
TEST_F(LaunchctlTest, MalformedOrHostileFileIsRefusedAndNothingStarts) {
  TempDir outside;
  // The rows' program touches this file, so its existence would betray a job that was started in
  // spite of the refusal.
  const std::string marker = root_ / "program-ran";
  const std::string program =
      "<key>ProgramArguments</key><array><string>/bin/touch</string><string>" + marker +
      "</string></array>";
  const std::string label = "<key>Label</key><string>com.Tarvo.bad</string>";
  // Adds RunAtLoad and KeepAlive to the body, so a file wrongly accepted would run at once. Rows
  // that put their own value in one of these keys spell out the whole text, as a second copy would
  // be refused as a duplicate key.
  auto dict = [](const std::string& body) {
    return "<?xml version='1.0' encoding='UTF-8'?>\n<plist version='1.0'><dict>" + body +
           "<key>RunAtLoad</key><true/>"
           "<key>KeepAlive</key><true/></dict></plist>\n";
  };
  std::string deep = label + program + "<key>Deep</key>";
  // 100 properly closed arrays exceed the limit of 32 levels while the XML stays well formed, so
  // the depth is what gets refused.
  for (int i = 0; i < 100; ++i) deep += "<array>";
  for (int i = 0; i < 100; ++i) deep += "</array>";
  struct Row {
    std::string name;
    std::string text;
    std::string hint;  // part of the message on standard error
  };
  // Each row breaks one rule, and its hint names that rule; a refusal for another reason would not
  // pass. In the external-entity row the hint shows the reference kept as the literal text &x;, so
  // the named file was not read into the label.
  const std::vector<Row> rows = {
      {"not XML", "this is not a property list", "not an XML property list"},
      {"unclosed XML", "<plist><dict><key>Label</key>", "not an XML property list"},
      {"other root", "<?xml version='1.0'?><dict/>", "the root element is <dict>"},
      {"array at the top", "<plist><array/></plist>",
       "the top-level value must be a dict, found array"},
      {"two values", "<plist><dict/><dict/></plist>", "more than one value"},
      {"no Label", dict(program), "Label is missing"},
      {"empty Label", dict("<key>Label</key><string></string>" + program), "Label is empty"},
      {"Label with a slash", dict("<key>Label</key><string>com.Tarvo/x</string>" + program),
       "Label \"com.Tarvo/x\""},
      {"Label climbing up", dict("<key>Label</key><string>com.Tarvo..x</string>" + program),
       "holds \"..\""},
      {"Label that is a number", dict("<key>Label</key><integer>7</integer>" + program),
       "Label: expected string, found integer"},
      {"Label from an external entity",
       "<?xml version='1.0'?>\n<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>\n"
       "<plist><dict><key>Label</key><string>&x;</string>" +
           program + "</dict></plist>",
       "Label \"&x;\""},
      {"no program", dict(label), "neither Program nor ProgramArguments"},
      {"empty ProgramArguments", dict(label + "<key>ProgramArguments</key><array/>"),
       "ProgramArguments is empty"},
      {"ProgramArguments as a string",
       dict(label + "<key>ProgramArguments</key><string>/bin/touch</string>"),
       "ProgramArguments: expected array, found string"},
      {"argument that is a number",
       dict(label + "<key>ProgramArguments</key><array><string>/bin/touch</string><integer>1</"
                    "integer></array>"),
       "ProgramArguments[1]: expected string, found integer"},
      {"string holding an element",
       dict(label + "<key>ProgramArguments</key><array><string>/bin/<b>touch</b></string></array>"),
       "<string> must not contain <b>"},
      {"RunAtLoad as a string",
       "<plist><dict>" + label + program +
           "<key>RunAtLoad</key><string>yes</string></dict></plist>",
       "RunAtLoad: expected boolean, found string"},
      {"KeepAlive as a number",
       "<plist><dict>" + label + program +
           "<key>KeepAlive</key><integer>1</integer></dict></plist>",
       "KeepAlive: expected boolean or dict, found integer"},
      {"Crashed as a string",
       "<plist><dict>" + label + program +
           "<key>KeepAlive</key><dict><key>Crashed</key><string>true</string></dict></dict></"
           "plist>",
       "KeepAlive.Crashed: expected boolean, found string"},
      {"key without a value",
       "<plist><dict>" + label + program + "<key>RunAtLoad</key></dict></plist>",
       "key \"RunAtLoad\" has no value"},
      {"duplicate key", dict(label + label + program), "duplicate key \"Label\""},
      {"relative working folder",
       dict(label + program + "<key>WorkingDirectory</key><string>tmp</string>"),
       "WorkingDirectory must be an absolute path"},
      {"log outside the root",
       dict(label + program + "<key>StandardOutPath</key><string>" + outside.path() +
            "/evil.log</string>"),
       "StandardOutPath lies outside the root folder"},
      {"log climbing out of the root",
       dict(label + program + "<key>StandardErrorPath</key><string>" + root_.path() +
            "/../evil.log</string>"),
       "StandardErrorPath must not contain \".\" or \"..\""},
      {"another user", dict(label + program + "<key>UserName</key><string>root</string>"),
       "UserName is not supported"},
      {"nested too deep", dict(deep), "nested deeper than 32 levels"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    // The index gives each row its own file, bad-0.plist for the first, and the message must begin
    // with exactly that path.
    std::string path = root_ / ("Library/LaunchDaemons/bad-" + std::to_string(i) + ".plist");
    WriteFile(path, row.text);
    CommandResult r = Launchctl({"load", path});
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(path + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(row.hint), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nLoad failed: 22: Invalid argument\n"), std::string::npos) << r.err;
  }
  CommandResult missing = Launchctl({"load", root_ / "Library/LaunchDaemons/none.plist"});
  // A file that cannot be found answers 2, apart from the 22 for one that was read and refused.
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("none.plist: No such file or directory\n"), std::string::npos)
      << missing.err;

  std::this_thread::sleep_for(500ms);  // a program wrongly started would have run by now
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_EQ(List("bad").status, 113);
  // With an error code the iteration is simply empty if the state folder was never created, which
  // is an acceptable outcome here.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(StateDir(), ec)) {
    EXPECT_FALSE(entry.path().string().ends_with(".sock") ||
                 entry.path().string().ends_with(".job"))
        << entry.path();
  }
}

// The same file is loaded twice: refused with 119 as it stands, accepted with -w. The refusal must
// leave no job behind, hence the 113 in between.
TEST_F(LaunchctlTest, DisabledJobLoadsOnlyWithW) {
  int port = FreeLoopbackPort();
  InstallService("sample-ms", PortConfig(port));
  ManagedPlist options;
  options.disabled = "<true/>";
  std::string plist = WriteManagedPlist("sample-ms", "v1.0.0", options);

  CommandResult refused = Launchctl({"load", plist});
  EXPECT_EQ(refused.status, 119);
  EXPECT_EQ(refused.err, plist + ": service is disabled\nLoad failed: 119: Service is disabled\n");
  EXPECT_EQ(List("sample-ms").status, 113);

  ASSERT_EQ(Launchctl({"load", "-w", plist}).status, 0);
  EXPECT_TRUE(WaitForPid("sample-ms"));
  EXPECT_TRUE(WaitForPort(port, 10s));
}

// The second load must be refused without touching the running job, so the pid is compared before
// and after.
TEST_F(LaunchctlTest, SecondLoadOfALoadedLabelIsRefused) {
  InstallService("sample-ms", PortConfig(FreeLoopbackPort()));
  std::string plist = WriteManagedPlist("sample-ms");
  ASSERT_EQ(Launchctl({"load", plist}).status, 0);
  auto pid = WaitForPid("sample-ms");
  ASSERT_TRUE(pid);

  CommandResult again = Launchctl({"load", plist});
  EXPECT_EQ(again.status, 37);
  EXPECT_EQ(again.err,
            plist + ": service already loaded\nLoad failed: 37: Operation already in progress\n");
  EXPECT_EQ(RunningPid("sample-ms"), pid);
}

TEST_F(LaunchctlTest, ConcurrentCommandsOnOneLabelKeepOneConsistentJob) {
  int port = FreeLoopbackPort();
  InstallService("sample-ms", PortConfig(port));
  std::string plist = WriteManagedPlist("sample-ms");

  // Runs each command in its own thread. The results are sized beforehand and each thread writes
  // its own slot, so no lock is needed; the joins come before the results are read.
  auto run_all = [&](const std::vector<std::vector<std::string>>& commands) {
    std::vector<CommandResult> results(commands.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = RunLaunchctl(root_.path(), commands[i]); });
    }
    for (auto& t : threads) t.join();
    return results;
  };

  // Four simultaneous loads of one file: whichever wins answers 0, and the other three must answer
  // 37. Two winners would mean two supervisors for one label.
  auto loads = run_all(std::vector<std::vector<std::string>>(4, {"load", plist}));
  int loaded = 0, refused = 0;
  for (const auto& r : loads) {
    loaded += r.status == 0;
    refused += r.status == 37;
  }
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(refused, 3);
  ASSERT_TRUE(WaitForPort(port, 10s));
  EXPECT_EQ(StartedPids(ReadFile(OutLog("sample-ms"))).size(), 1u);

  // Nine commands, three of each verb, started together. Each must succeed in whatever order they
  // arrive, since stopping a stopped job and starting a running one both answer 0.
  std::vector<std::vector<std::string>> mixed;
  for (int i = 0; i < 3; ++i) {
    mixed.push_back({"stop", "com.Tarvo.sample-ms"});
    mixed.push_back({"start", "com.Tarvo.sample-ms"});
    mixed.push_back({"list", "com.Tarvo.sample-ms"});
  }
  for (const auto& r : run_all(mixed)) EXPECT_EQ(r.status, 0) << r.err;

  // At most one program at a time, and the listing names the one that runs (once it has
  // written its start line).
  auto listed = RunningPid("sample-ms");
  // Whether a stop or a start came last is left to chance, so a job that is not running is as
  // valid here as one that is.
  if (listed) {
    EXPECT_TRUE(WaitUntil(
        [&] {
          auto pids = StartedPids(ReadFile(OutLog("sample-ms")));
          return std::find(pids.begin(), pids.end(), *listed) != pids.end();
        },
        10s));
  }
  // Counts the living among all pids that have logged a start. A second program running unnoticed
  // would raise the count to 2, and one that the listing misses would give 1 instead of 0.
  int alive = 0;
  for (pid_t p : StartedPids(ReadFile(OutLog("sample-ms")))) alive += ProcessAlive(p);
  EXPECT_EQ(alive, listed ? 1 : 0);

  ASSERT_EQ(Launchctl({"unload", plist}).status, 0);
  // After the unload none of the programs from the whole sequence may be left, not just the one
  // listed last.
  for (pid_t p : StartedPids(ReadFile(OutLog("sample-ms")))) EXPECT_FALSE(ProcessAlive(p)) << p;
}

// Combines a running job with one that is loaded but has RunAtLoad false and was never started.
TEST_F(LaunchctlTest, ListWithoutLabelShowsEveryJob) {
  InstallService("one", PortConfig(FreeLoopbackPort()));
  InstallService("two", PortConfig(FreeLoopbackPort()));
  ASSERT_EQ(Launchctl({"load", WriteManagedPlist("one")}).status, 0);
  ASSERT_EQ(Launchctl({"load", WriteInstallerFormPlist("two")}).status, 0);
  auto pid = WaitForPid("one");
  ASSERT_TRUE(pid);

  CommandResult list = Launchctl({"list"});
  EXPECT_EQ(list.status, 0);
  // The job without a program shows "-" in the PID column and status 0. Tabs, header and the order
  // of the two rows are part of the comparison.
  EXPECT_EQ(list.out, "PID\tStatus\tLabel\n" + std::to_string(*pid) +
                          "\t0\tcom.Tarvo.one\n-\t0\tcom.Tarvo.two\n");
}

}  // namespace
}  // namespace tarvo::testing
