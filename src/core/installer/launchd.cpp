/*
 * Turns a service descriptor into a launch-daemon property list on disk and has launchctl load,
 * unload, start, stop or list jobs. MakeConfig yields the LaunchConfig from which the file's path
 * and content are derived. launchctl runs through the CommandRunner passed in, so its outcome
 * arrives as captured text and an exit status. A job's state combines two sources: a PID in
 * launchctl's listing and, failing that, the presence of the file. JobListQuery lets threads share
 * one listing in flight under its mutex.
 */
#include "core/installer/launchd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

#include "config/installer_config.h"
#include "core/installer/command_runner.h"
#include "lib/core/build/settings.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/quote.h"
#include "lib/core/utils/replace_file.h"

namespace tarvo::installer {
namespace {

constexpr std::chrono::seconds kLaunchctlTimeout{60};
// launchctl's exit status for a label it has no job for ("Could not find specified service").
constexpr int kExitNotLoaded = 113;

std::string Str(const std::string& indent, const std::string& value) {
  return indent + "<string>" + utils::HtmlEscape(value) + "</string>\n";
}

std::string Key(const std::string& indent, const char* key) {
  return indent + "<key>" + key + "</key>\n";
}

std::string Bool(const std::string& indent, bool v) {
  return indent + (v ? "<true/>\n" : "<false/>\n");
}

// Each argument becomes its own array entry after the executable, so one that contains a space
// still reaches the program as a single argument.
std::string ProgramArguments(const LaunchConfig& c) {
  std::string out = Key("\t", "ProgramArguments") + "\t<array>\n" + Str("\t\t", c.executable);
  for (const auto& a : c.arguments) out += Str("\t\t", a);
  return out + "\t</array>\n";
}

std::string ServicePlist(const LaunchConfig& c) {
  std::string out =
      "<?xml version='1.0' encoding='UTF-8'?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version='1.0'>\n<dict>\n";
  out += Key("\t", "Label") + Str("\t", c.name);
  out += ProgramArguments(c);
  if (!c.working_directory.empty()) {
    out += Key("\t", "WorkingDirectory") + Str("\t\t", c.working_directory);
  }
  out += Key("\t", "SessionCreate") + Bool("\t", false);
  // With only Crashed set under KeepAlive, launchd starts the service again after a crash but
  // leaves it down after an ordinary exit.
  out += Key("\t", "KeepAlive") + "\t<dict>\n" + Key("\t\t", "Crashed") + Bool("\t\t", true) +
         "\t</dict>\n";
  out += Key("\t", "RunAtLoad") + Bool("\t", true);
  out += Key("\t", "Disabled") + Bool("\t", false);
  const std::string logs = build::RootPath(c.root_dir, "/usr/local/var/log/");
  out += Key("\t", "StandardOutPath") + Str("\t", logs + c.name + ".out.log");
  out += Key("\t", "StandardErrorPath") + Str("\t", logs + c.name + ".err.log");
  return out + "</dict>\n</plist>\n";
}

// KeepAlive is unconditional here, unlike in the service template: launchd starts the installer
// again however it ended. The installer's Restart depends on this, as it only kills its own
// process and leaves the new start to launchd.
std::string InstallerPlist(const LaunchConfig& c) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  out += Key("\t", "Disabled") + Bool("\t", false);
  out += Key("\t", "KeepAlive") + Bool("\t", true);
  out += Key("\t", "Label") + Str("\t", c.name);
  out += ProgramArguments(c);
  out += Key("\t", "RunAtLoad") + Bool("\t", false);
  out += Key("\t", "SessionCreate") + Bool("\t", false);
  const std::string logs = build::RootPath(c.root_dir, "/var/log/");
  out += Key("\t", "StandardErrorPath") + Str("\t", logs + c.name + ".err.log");
  out += Key("\t", "StandardOutPath") + Str("\t", logs + c.name + ".out.log");
  if (!c.working_directory.empty()) {
    out += Key("\t", "WorkingDirectory") + Str("\t\t", c.working_directory);
  }
  return out + "</dict>\n</plist>\n";
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The status of a job that shows no process: stopped while its file exists, else not installed.
Result<ServiceStatus> StatusWithoutProcess(const LaunchConfig& config) {
  if (FileExists(PlistPath(config.root_dir, config.name))) return ServiceStatus::kStopped;
  return Fail(ErrNotInstalled());
}

std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string s = program;
  for (const auto& a : args) s += " " + a;
  return s;
}

}  // namespace

const Error& ErrNotInstalled() {
  static const Error e = Error::New("the service is not installed");
  return e;
}

const Error& ErrNotLoaded() {
  static const Error e = Error::New("the service is not loaded");
  return e;
}

// Values outside the enum still give a text: 0, 5 and -1 read StatusUnknown. The cases must stay
// in step with the numbers of ServiceStatus.
std::string StatusText(int value) {
  switch (value) {
    case 1:
      return "StatusRunning";
    case 2:
      return "StatusStopped";
    case 3:
      return "StatusActivating";
    case 4:
      return "StatusUninstalled";
    default:
      return "StatusUnknown";
  }
}

std::string StatusText(ServiceStatus s) { return StatusText(static_cast<int>(s)); }

LaunchConfig MakeConfig(const ServiceInfo& info) {
  LaunchConfig c;
  c.name = "com.Tarvo." + info.ServiceName;
  c.display_name = info.DisplayName;
  c.description = info.Description;
  LaunchCommand cmd = Executable(info.BinPath);
  c.executable = cmd.executable;
  // launchd does not start the job in this process's current folder, so a relative path is fixed
  // now: from /opt/app, ./bin/agent becomes /opt/app/bin/agent. The normalizing is textual and
  // resolves no symbolic links.
  if (!c.executable.empty() && c.executable.front() != '/') {
    c.executable = (std::filesystem::current_path() / c.executable).lexically_normal().string();
  }
  c.arguments = cmd.arguments;
  c.working_directory = info.WorkDir;
  c.is_installer = info.ServiceName == config::kInstallerServiceName;
  c.root_dir = info.RootDir;
  return c;
}

std::string RenderPlist(const LaunchConfig& config) {
  return config.is_installer ? InstallerPlist(config) : ServicePlist(config);
}

std::string PlistPath(const std::string& root, const std::string& label) {
  return build::RootPath(root, "/Library/LaunchDaemons/") + label + ".plist";
}

Status RunLaunchd(const Context& ctx, const CommandRunner& commands, const std::string& launchctl,
                  const std::string& command, const std::string& target) {
  const std::string& program = launchctl;
  std::vector<std::string> args = {command, target};
  auto out = commands.Run(ctx, program, args, kLaunchctlTimeout);
  Error run_error;
  std::string captured;
  // Without output the runner itself failed (no start, time-out or ended context), and its error
  // is kept as it is. Exit status 0 leaves run_error empty, which means success.
  if (!out) {
    run_error = out.error();
  } else if (out->exit_status == kExitNotLoaded) {
    run_error = WrapErrorf(ErrNotLoaded(), "exit status {}", out->exit_status);
    captured = out->err;
  } else if (out->exit_status != 0) {
    run_error = Errorf("exit status {}", out->exit_status);
    captured = out->err;
  }
  if (run_error.ok()) return {};
  log::Errorf("launchctl error: {}, cmd: {}", captured, CommandLine(program, args));
  // run_error is both wrapped and printed, so the caller can still find ErrNotLoaded or the
  // context's error behind the text. Stopping com.Tarvo.agent with status 113 ends in
  // "command:stop, error: exit status 113".
  return WrapErrorf(run_error, "service name: {}, command:{}, error: {}", target, command,
                    run_error);
}

Status PlatformInstall(const LaunchConfig& config) {
  const std::string path = PlistPath(config.root_dir, config.name);
  if (FileExists(path)) return Errorf("Init already exists: {}", path);
  std::error_code ec;
  // The error_code overload keeps a failure here from throwing; ec is not examined, and the write
  // below is the step whose error is returned.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // Replaced whole, like the configuration files: a crash never leaves half a file for the
  // launch daemon to read at the next boot.
  if (Status err = utils::ReplaceFile(path, RenderPlist(config), 0666); !err.ok()) return err;
  return {};
}

Status PlatformUninstall(const Context& ctx, const CommandRunner& commands,
                         const std::string& launchctl, const LaunchConfig& config) {
  const std::string path = PlistPath(config.root_dir, config.name);
  // unload takes the file's path rather than the label, so it has to come before the unlink.
  auto unloaded = commands.Run(ctx, launchctl, {"unload", path}, kLaunchctlTimeout);
  // The unload's outcome is not checked, but a cancelled one keeps the file: a job whose file
  // is gone could not be unloaded later.
  if (!unloaded && ctx.Done()) return unloaded.error();
  // Also reached when unload failed or timed out while the context is still live. A file already
  // missing makes unlink fail, and that error is returned.
  if (::unlink(path.c_str()) != 0) return ErrnoError("remove " + path, errno);
  return {};
}

Result<ServiceStatus> PlatformStatus(const Context& ctx, const CommandRunner& commands,
                                     const std::string& launchctl, const LaunchConfig& config) {
  const std::string& program = launchctl;
  auto out = commands.Run(ctx, program, {"list", config.name}, kLaunchctlTimeout);
  if (!out) return Fail(WrapErrorf(out.error(), "\"{}\" failed: {}", program, out.error()));
  std::string listing = out->out;
  const std::string in_progress = "Operation now in progress\n";
  // Only the end of the text is compared, so words before the message do not matter. Stderr ending
  // this way leaves the listing valid.
  bool err_is_benign =
      out->err.size() >= in_progress.size() &&
      out->err.compare(out->err.size() - in_progress.size(), in_progress.size(), in_progress) == 0;
  if (!out->err.empty() && !err_is_benign) listing.clear();  // an error listing shows nothing
  // A job with a process shows a line such as "PID" = 512; in its listing. Without a match the
  // file check decides, whatever launchctl's exit status was.
  static const std::regex kPid("\"PID\" = ([0-9]+);");
  if (std::regex_search(listing, kPid)) return ServiceStatus::kRunning;
  return StatusWithoutProcess(config);
}

Result<JobTable> ListJobs(const Context& ctx, const CommandRunner& commands,
                          const std::string& launchctl) {
  const std::string& program = launchctl;
  auto out = commands.Run(ctx, program, {"list"}, kLaunchctlTimeout);
  if (!out) return Fail(WrapErrorf(out.error(), "\"{}\" failed: {}", program, out.error()));
  if (out->exit_status != 0) {
    log::Errorf("launchctl error: {}, cmd: {}", out->err, CommandLine(program, {"list"}));
    return Fail(Errorf("exit status {}", out->exit_status));
  }
  JobTable jobs;
  std::string_view text = out->out;
  bool header = true;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline uses up the rest of the text; npos + 1 would wrap to 0 and the
    // loop would never end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (std::exchange(header, false)) continue;
    auto first = line.find('\t');
    // For a row of 512, 0 and com.Tarvo.agent separated by tabs, first is 3 and second is 5, so
    // the label starts at index 6 and maps to 512. Rows with fewer than two tabs are skipped.
    auto second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view pid = line.substr(0, first);
    long value = 0;
    if (pid != "-") {
      auto [ptr, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
      // The whole field has to be a number: an empty one, 12x or a value too large for long drops
      // the row.
      if (ec != std::errc() || ptr != pid.data() + pid.size()) continue;
    }
    jobs[std::string(line.substr(second + 1))] = value;
  }
  return jobs;
}

Result<ServiceStatus> StatusFromTable(const JobTable& jobs, const LaunchConfig& config) {
  auto job = jobs.find(config.name);
  // A job listed with 0 is loaded but has no process, and is treated like one missing from the
  // table: the file decides.
  if (job != jobs.end() && job->second > 0) return ServiceStatus::kRunning;
  return StatusWithoutProcess(config);
}

Result<JobTable> JobListQuery::Get(const Context& ctx) {
  std::promise<Result<JobTable>> answer;
  std::shared_future<Result<JobTable>> shared;
  bool ours = false;
  {
    std::lock_guard lock(mu_);
    // Checked and filled under one lock, so of the callers arriving together one starts launchctl
    // and the rest copy its future. The lock is not held while launchctl runs.
    if (!running_.valid()) {
      running_ = answer.get_future().share();
      ours = true;
    }
    shared = running_;
  }
  if (ours) {
    // The query serves every caller waiting for it, so it is not bound to this caller's
    // context; launchctl's own time-out bounds it.
    auto jobs = ListJobs(Context::Background(), *commands_, launchctl_);
    {
      std::lock_guard lock(mu_);
      // Cleared before the answer is published: in the other order a caller arriving in between
      // would get a finished result instead of a new query. Those already waiting hold their own
      // copy of the future.
      running_ = {};
    }
    answer.set_value(std::move(jobs));
  }
  // A caller that came while the query ran stops waiting when its own context ends; the query
  // goes on for the others.
  while (!ours && shared.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    // The future knows nothing of the context, hence the 20 ms slices between looks at it. The
    // caller that runs the query skips this loop.
    if (ctx.Done()) return Fail(WrapErrorf(ctx.Err(), "launchctl list: {}", ctx.Err()));
  }
  return shared.get();
}

Status UpdateServiceFile(const ServiceInfo& info) {
  const std::string path = info.FullPathFileServiceName();
  struct stat st {};
  // Besides proving that the file exists, this supplies the permission bits passed on for the
  // rewritten file.
  if (::stat(path.c_str(), &st) != 0) {
    return Errorf("reading file info error: {} ({})", ErrnoError("stat " + path, errno), path);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("reading file {} error: {}", path, ErrnoError("open " + path, errno));
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string content = buf.str();
  std::string out;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t nl = content.find('\n', pos);
    std::string line =
        content.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos + 1);
    pos = nl == std::string::npos ? content.size() : nl + 1;
    if (line.find("/Library/Tarvo") != std::string::npos) {
      // The matching line is replaced whole, which relies on each string element having its own
      // line, as in the templates above. A line with /Library/Tarvo/agent-darwin gets the binary
      // path, one with just /Library/Tarvo the working folder.
      const std::string value =
          line.find("darwin") != std::string::npos ? info.FullBinaryPath() : info.WorkDirectory();
      line = "\t\t<string>" + value + "</string>\n";
    }
    out += line;
  }
  if (Status err = utils::ReplaceFile(path, out, st.st_mode & 07777); !err.ok()) {
    return WrapErrorf(err, "writing to file {} error: {}", path, err);
  }
  log::Debugf("updated service file to {}", info.Describe());
  return {};
}

}  // namespace tarvo::installer
