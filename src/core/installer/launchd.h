// Launch-daemon integration: the launch configuration of a descriptor, the two kinds of
// property-list file, the `launchctl` commands and the rewrite of an existing file.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/installer/command_runner.h"
#include "core/installer/service_info.h"
#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"

namespace tarvo::installer {

enum class ServiceStatus : int {
  kUnknown = 0,
  kRunning = 1,
  kStopped = 2,
  kActivating = 3,
  kUninstalled = 4
};

// "StatusUnknown", "StatusRunning", "StatusStopped", "StatusActivating", "StatusUninstalled".
std::string StatusText(ServiceStatus s);
std::string StatusText(int value);

struct LaunchConfig {
  std::string name;  // the label: "com.Tarvo." + service name
  std::string display_name;
  std::string description;
  std::string executable;
  std::vector<std::string> arguments;
  std::string working_directory;
  bool is_installer = false;   // the installer's own template: KeepAlive true, RunAtLoad false
  std::string root_dir = "/";  // the RootDir setting: the file and the log paths lie below it
};

LaunchConfig MakeConfig(const ServiceInfo& info);

// The launch-daemon file's content.
std::string RenderPlist(const LaunchConfig& config);
// "/Library/LaunchDaemons/<label>.plist" below `root` (the RootDir setting).
std::string PlistPath(const std::string& root, const std::string& label);

// The functions below run `launchctl`, the program named by the LaunchctlPath setting.

// Runs `launchctl <command> <target>`. A failure reads "service name: <target>, command:<command>,
// error: exit status <n>" (or the start failure); when launchctl has no job with that label
// (exit status 113) the error wraps ErrNotLoaded(), which is how a caller tells "nothing to
// stop" from a stop that failed. This is the one place where launchctl's exit statuses become
// sentinels. When `ctx` ends first, launchctl is killed and the error wraps ctx.Err().
Status RunLaunchd(const Context& ctx, const CommandRunner& commands, const std::string& launchctl,
                  const std::string& command, const std::string& target);

// Writes the file (failing with "Init already exists: %s" when it exists).
Status PlatformInstall(const LaunchConfig& config);
// `launchctl unload` (result ignored unless `ctx` ended: then the file stays), then removes the
// file.
Status PlatformUninstall(const Context& ctx, const CommandRunner& commands,
                         const std::string& launchctl, const LaunchConfig& config);
// Running when `launchctl list` shows a "PID"; stopped when only the file exists; otherwise
// ErrNotInstalled.
Result<ServiceStatus> PlatformStatus(const Context& ctx, const CommandRunner& commands,
                                     const std::string& launchctl, const LaunchConfig& config);

// The jobs the launch daemon has loaded, by label: their PID, 0 for a job without a process.
using JobTable = std::map<std::string, long>;

// One `launchctl list` without a label: the table of every loaded job (a header line
// "PID\tStatus\tLabel", then one row a job, "-" for no PID). Errors: the program could not run
// ("\"<program>\" failed: ..."), or it ended with another status than 0 ("exit status N").
Result<JobTable> ListJobs(const Context& ctx, const CommandRunner& commands,
                          const std::string& launchctl);

// What PlatformStatus answers for `config`, read from a table: running when its label has a
// PID; otherwise stopped when its file exists; otherwise ErrNotInstalled.
Result<ServiceStatus> StatusFromTable(const JobTable& jobs, const LaunchConfig& config);

// The listings' job table: listings that run at the same moment share one `launchctl list` in
// flight (a caller that comes while one runs waits for its answer instead of starting another).
// Nothing is kept after a query ends, so an answer is never older than the query it waited for.
// The shared query is bound to no caller's context (launchctl's time-out bounds it); a caller
// whose `ctx` ends while it waits gets an error wrapping ctx.Err() at once.
class JobListQuery {
 public:
  JobListQuery(std::shared_ptr<const CommandRunner> commands, std::string launchctl)
      : commands_(std::move(commands)), launchctl_(std::move(launchctl)) {}
  Result<JobTable> Get(const Context& ctx);

 private:
  std::shared_ptr<const CommandRunner> commands_;
  const std::string launchctl_;
  std::mutex mu_;
  std::shared_future<Result<JobTable>> running_;  // guarded by mu_; valid while a query runs
};

// Rewrites the lines of the existing file that name the binary or the working folder for `info`.
Status UpdateServiceFile(const ServiceInfo& info);

// "the service is not installed": the one sentinel for a service without a launch-daemon entry,
// in this layer and in the service manager's answers (services::ErrorServiceIsNotInstalled
// wraps it).
const Error& ErrNotInstalled();
// "the service is not loaded": launchctl knows no job with the label.
const Error& ErrNotLoaded();

}  // namespace tarvo::installer
