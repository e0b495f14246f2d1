// A launch-daemon job as read from its property list, checked before anything is started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/errors/error.h"
#include "plist.h"

namespace tarvo::launchctl {

// When the supervisor starts the program again after it ended (the KeepAlive key).
struct RestartPolicy {
  bool always = false;                  // KeepAlive true
  bool after_crash = false;             // KeepAlive {Crashed: true}
  std::optional<bool> successful_exit;  // KeepAlive {SuccessfulExit: ...}

  // launchd reports a job that it keeps alive under any condition as not on demand.
  bool on_demand() const { return !always && !after_crash && !successful_exit.has_value(); }

  // Whether a run that ended with `wait_status` is followed by a new one. `stopped` says the
  // end was asked for by `stop`: that is never a crash, whatever status the program ended
  // with (a program killed after the grace period included), but KeepAlive true still
  // restarts it, as launchd does.
  bool ShouldRestart(int wait_status, bool stopped) const;
};

struct Job {
  std::string plist_path;  // absolute
  std::string label;
  std::string program;                 // what is executed: Program, else ProgramArguments[0]
  std::vector<std::string> arguments;  // argv; ProgramArguments, else just `program`
  bool has_program_arguments = false;
  std::string working_directory;  // absolute; "/" when the file names none
  std::string stdout_path;        // empty: /dev/null
  std::string stderr_path;
  std::vector<std::pair<std::string, std::string>> environment;  // EnvironmentVariables
  bool run_at_load = false;
  bool disabled = false;
  RestartPolicy restart;
  std::chrono::seconds exit_timeout{5};  // grace period between SIGTERM and SIGKILL
};

// Longest accepted label. The supervisor's socket name is made from it, and a Unix socket
// name is short (108 bytes); the daemon's labels are "com.Tarvo." and a service name.
inline constexpr std::size_t kMaxLabelLength = 80;

// A label is a file name in the state folder: letters, digits, ".", "-" and "_" only, no
// leading ".", no "..", at most `kMaxLabelLength` characters.
Status ValidateLabel(std::string_view label);

// Reads the job of a property list. `root_dir` is the absolute root below which the log
// files must lie (nothing outside it is ever written). Errors name the offending key.
Result<Job> JobFromPlist(const PlistValue& plist, std::string plist_path,
                         const std::string& root_dir);

// Only the label of a property list, for `unload` of a file whose other content may no
// longer be valid.
Result<std::string> LabelOfPlist(const PlistValue& plist);

// True when the absolute path `path` lies below `root` (lexically; ".." components are refused
// beforehand). "/" holds every absolute path.
bool IsBelow(std::string_view path, std::string_view root);

}  // namespace tarvo::launchctl
