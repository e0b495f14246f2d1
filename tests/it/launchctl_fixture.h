// A temporary root with the real launchctl stand-in and the real sample service in it: runs
// launchctl as the daemon does, writes launch-daemon files in the daemon's two forms, and
// looks at the processes behind a job.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_paths.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

extern char** environ;

namespace tarvo::testing {

using namespace std::chrono_literals;

inline const std::string kLaunchctlBin = std::string(TARVO_BUILD_DIR) + "/launchctl";
inline const std::string kSampleServiceBin = std::string(TARVO_BUILD_DIR) + "/sample-service";

struct CommandResult {
  int status = -1;  // exit status; 128 + signal when killed; -1 when it did not end in time
  std::string out;
  std::string err;
};

// Runs launchctl with TARVO_RootDir = `root`. Like the daemon, it hands the program the
// caller's signal mask (the test runner blocks the stop signals, as the daemon does) and
// reads its output through pipes until they close: a supervisor that kept launchctl's
// streams open would stall the daemon, and fails here. Safe to call from several threads.
inline CommandResult RunLaunchctl(const std::string& root, const std::vector<std::string>& args,
                                  std::chrono::seconds limit = 60s) {
  std::vector<std::string> env_text{"TARVO_RootDir=" + root};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("TARVO_RootDir=")) continue;
    env_text.emplace_back(*e);
  }
  std::vector<char*> envp, argv{const_cast<char*>(kLaunchctlBin.c_str())};
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  CommandResult result;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  if (open_streams > 0) ADD_FAILURE() << "launchctl's output did not end in time";
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "launchctl did not end in time";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return result;
    }
    std::this_thread::sleep_for(5ms);
  }
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return result;
}

// True while `pid` exists and is not a zombie: a dead program that nobody has reaped yet (the
// machine's first process may not reap) counts as ended.
inline bool ProcessAlive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close_paren = stat.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= stat.size() ||
         stat[close_paren + 2] != 'Z';
}

// Polls `done` every 50 ms until it holds or `timeout` passes; returns its last answer.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The "PID" of a `launchctl list LABEL` text, if it has one.
inline std::optional<pid_t> ListedPid(const std::string& listing) {
  std::smatch m;
  if (!std::regex_search(listing, m, std::regex("\n\t\"PID\" = (\\d+);\n"))) return std::nullopt;
  return static_cast<pid_t>(std::stoi(m[1]));
}

inline std::optional<int> ListedExitStatus(const std::string& listing) {
  std::smatch m;
  if (!std::regex_search(listing, m, std::regex("\n\t\"LastExitStatus\" = (-?\\d+);\n"))) {
    return std::nullopt;
  }
  return std::stoi(m[1]);
}

inline int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// The pids the sample service wrote in its start lines ("started, pid N,").
inline std::vector<pid_t> StartedPids(const std::string& out_log) {
  std::vector<pid_t> pids;
  std::regex re("started, pid (\\d+),");
  for (auto it = std::sregex_iterator(out_log.begin(), out_log.end(), re);
       it != std::sregex_iterator(); ++it) {
    pids.push_back(static_cast<pid_t>(std::stoi((*it)[1])));
  }
  return pids;
}

// Managed services are registered in the daemon's managed-service form: key order, KeepAlive
// {Crashed: true}, RunAtLoad true, logs in /usr/local/var/log below the root.
struct ManagedPlist {
  std::string keep_alive = "<dict>\n      <key>Crashed</key>\n      <true/>\n    </dict>";
  std::string run_at_load = "<true/>";
  std::string disabled = "<false/>";
  std::vector<std::string> program_arguments;  // empty: the service's binary
};

class LaunchctlFixture : public ::testing::Test {
 protected:
  ~LaunchctlFixture() override { UnloadEverything(); }

  // Places a copy of the sample service as the daemon unpacks a build:
  // Library/Tarvo/NAME/VERSION/NAME_VERSION_darwin_amd64 with its config.json. Returns the
  // version folder.
  std::string InstallService(const std::string& name, const std::string& config_json,
                             const std::string& version = "v1.0.0") {
    std::string work = WorkDirOf(name, version);
    std::filesystem::create_directories(work);
    std::filesystem::copy_file(kSampleServiceBin, BinaryOf(name, version),
                               std::filesystem::copy_options::overwrite_existing);
    WriteFile(work + "/config.json", config_json);
    return work;
  }
  std::string WorkDirOf(const std::string& name, const std::string& version = "v1.0.0") const {
    return root_ / ("Library/Tarvo/" + name + "/" + version);
  }
  std::string BinaryOf(const std::string& name, const std::string& version = "v1.0.0") const {
    return WorkDirOf(name, version) + "/" + name + "_" + version + "_darwin_amd64";
  }
  static std::string PortConfig(int port, const std::string& extra = "") {
    return "{\"Port\": \"" + std::to_string(port) + "\"" + (extra.empty() ? "" : ", " + extra) +
           "}";
  }

  std::string PlistPath(const std::string& name) const {
    return root_ / ("Library/LaunchDaemons/com.Tarvo." + name + ".plist");
  }
  std::string OutLog(const std::string& name) const {
    return root_ / ("usr/local/var/log/com.Tarvo." + name + ".out.log");
  }
  std::string ErrLog(const std::string& name) const {
    return root_ / ("usr/local/var/log/com.Tarvo." + name + ".err.log");
  }

  // Writes the launch-daemon file of `name` in the managed-service form; returns its path.
  std::string WriteManagedPlist(const std::string& name, const std::string& version = "v1.0.0",
                                const ManagedPlist& options = {}) {
    std::vector<std::string> program = options.program_arguments;
    if (program.empty()) program.push_back(BinaryOf(name, version));
    std::string args;
    for (const auto& a : program) args += fmt::format("      <string>{}</string>\n", a);
    std::string keep_alive =
        options.keep_alive.empty()
            ? ""
            : fmt::format("    <key>KeepAlive</key>\n    {}\n", options.keep_alive);
    WriteFile(PlistPath(name),
              fmt::format(R"(<?xml version='1.0' encoding='UTF-8'?>
<!DOCTYPE plist PUBLIC "-//Apple Computer//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd" >
<plist version='1.0'>
  <dict>
    <key>Label</key>
    <string>com.Tarvo.{}</string>
    <key>ProgramArguments</key>
    <array>
{}    </array>
    <key>WorkingDirectory</key>
    <string>{}</string>
    <key>SessionCreate</key>
    <false/>
{}    <key>RunAtLoad</key>
    {}
    <key>Disabled</key>
    {}
    <key>StandardOutPath</key>
    <string>{}</string>
    <key>StandardErrorPath</key>
    <string>{}</string>
  </dict>
</plist>
)",
                          name, args, WorkDirOf(name, version), keep_alive, options.run_at_load,
                          options.disabled, OutLog(name), ErrLog(name)));
    return PlistPath(name);
  }

  // Writes the launch-daemon file in the installer's form (KeepAlive true, RunAtLoad false,
  // logs in /var/log below the root) with the sample service `name` as its program.
  std::string WriteInstallerFormPlist(const std::string& name,
                                      const std::string& version = "v1.0.0") {
    std::string label = "com.Tarvo." + name;
    WriteFile(PlistPath(name),
              fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Disabled</key>
  <false/>
  <key>KeepAlive</key>
  <true/>
  <key>Label</key>
  <string>{0}</string>
  <key>ProgramArguments</key>
  <array>
    <string>{1}</string>
  </array>
  <key>RunAtLoad</key>
  <false/>
  <key>SessionCreate</key>
  <false/>
  <key>StandardErrorPath</key>
  <string>{2}/var/log/{0}.err.log</string>
  <key>StandardOutPath</key>
  <string>{2}/var/log/{0}.out.log</string>
  <key>WorkingDirectory</key>
  <string>{3}</string>
</dict>
</plist>
)",
                          label, BinaryOf(name, version), root_.path(), WorkDirOf(name, version)));
    return PlistPath(name);
  }

  CommandResult Launchctl(const std::vector<std::string>& args) {
    return RunLaunchctl(root_.path(), args);
  }
  CommandResult List(const std::string& name) { return Launchctl({"list", "com.Tarvo." + name}); }
  std::optional<pid_t> RunningPid(const std::string& name) { return ListedPid(List(name).out); }

  // Waits for the job to show a running program other than `not_this`; its pid, or none.
  std::optional<pid_t> WaitForPid(const std::string& name, pid_t not_this = 0,
                                  std::chrono::milliseconds timeout = 15s) {
    std::optional<pid_t> pid;
    WaitUntil(
        [&] {
          pid = RunningPid(name);
          return pid && *pid != not_this;
        },
        timeout);
    return pid && *pid != not_this ? pid : std::nullopt;
  }

  std::string StateDir() const { return root_ / "var/run/tarvo-launchctl"; }
  // The supervisor's pid from the job record, 0 when there is none.
  pid_t SupervisorPid(const std::string& name) const {
    std::string record = ReadFile(StateDir() + "/com.Tarvo." + name + ".job");
    return record.starts_with("pid ") ? static_cast<pid_t>(std::stoi(record.substr(4))) : 0;
  }

  // Unloads whatever is still loaded; a supervisor that does not go is killed (its program
  // dies with it).
  void UnloadEverything() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(StateDir(), ec)) {
      std::string file = entry.path().filename().string();
      if (!file.ends_with(".job")) continue;
      std::string record = ReadFile(entry.path().string());
      auto at = record.find("\nplist ");
      pid_t supervisor = record.starts_with("pid ") ? std::stoi(record.substr(4)) : 0;
      if (at != std::string::npos) {
        std::string plist = record.substr(at + 7, record.find('\n', at + 7) - at - 7);
        RunLaunchctl(root_.path(), {"unload", plist});
      }
      if (supervisor > 0 && !WaitUntil([&] { return !ProcessAlive(supervisor); }, 5s)) {
        ::kill(supervisor, SIGKILL);
      }
    }
  }

  TempDir root_;
};

}  // namespace tarvo::testing
