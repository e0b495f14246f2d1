#include "program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace tarvo::launchctl {
namespace {

// Ends a child that could not be set up. The note goes to the supervisor's log and, once the
// job's error log is in place, to that too, where whoever reads the service's logs looks.
[[noreturn]] void Die(int note_fd, bool stderr_ready, const std::string& text) {
  std::string line = "launchctl: " + text + "\n";
  for (int fd : {note_fd, stderr_ready ? 2 : -1}) {
    if (fd < 0) continue;
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
  }
  ::_exit(kSetupFailedStatus);
}

// Opens `path` (absolute, below `root`, checked at load) for appending, creating the missing
// folders on the way. Every step is relative to the previous folder and refuses symbolic
// links, so a link planted below the root cannot lead the write elsewhere.
int OpenLogBelowRoot(const std::string& root, const std::string& path, std::string& error) {
  std::string rel = root == "/" ? path.substr(1) : path.substr(root.size() + 1);
  int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    error = fmt::format("opening {}: {}", root, std::strerror(errno));
    return -1;
  }
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = rel.find('/', pos);
    if (slash == std::string::npos) break;
    std::string part = rel.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty()) continue;
    if (::mkdirat(dir, part.c_str(), 0755) != 0 && errno != EEXIST) {
      error = fmt::format("creating a folder of {}: {}", path, std::strerror(errno));
      ::close(dir);
      return -1;
    }
    int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (next < 0) {
      error = fmt::format("opening a folder of {}: {}", path, std::strerror(errno));
      return -1;
    }
    dir = next;
  }
  int fd = ::openat(dir, rel.c_str() + pos,
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) error = fmt::format("opening {}: {}", path, std::strerror(errno));
  ::close(dir);
  return fd;
}

void Redirect(int fd, int target) {
  if (fd != target) {
    ::dup2(fd, target);  // the copy has no close-on-exec flag
    ::close(fd);
  } else {
    ::fcntl(fd, F_SETFD, 0);
  }
}

std::vector<std::string> Environment(const Job& job) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : job.environment) replaced = replaced || k == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : job.environment) env.push_back(k + "=" + v);
  return env;
}

[[noreturn]] void RunChild(const Job& job, const std::string& root, int note_fd, pid_t supervisor,
                           std::vector<std::string>& env) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != supervisor) ::_exit(kSetupFailedStatus);  // the supervisor is already gone

  // Handlers do not survive exec, but ignored signals and the mask do: a caller with SIGTERM
  // blocked (the daemon blocks its stop signals) must not leave the program deaf to `stop`.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0) Die(note_fd, false, fmt::format("opening /dev/null: {}", std::strerror(errno)));
  Redirect(in, 0);
  std::string error;
  for (auto [path, target] : {std::pair{&job.stdout_path, 1}, std::pair{&job.stderr_path, 2}}) {
    int fd = path->empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                           : OpenLogBelowRoot(root, *path, error);
    if (fd < 0) Die(note_fd, false, fmt::format("{}: {}", job.label, error));
    Redirect(fd, target);
  }
  if (::chdir(job.working_directory.c_str()) != 0) {
    Die(note_fd, true,
        fmt::format("{}: working folder {}: {}", job.label, job.working_directory,
                    std::strerror(errno)));
  }

  std::vector<char*> argv;
  for (const auto& a : job.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  environ = envp.data();  // execvp searches the PATH of the job's environment
  ::execvp(job.program.c_str(), argv.data());
  Die(note_fd, true,
      fmt::format("{}: could not run {}: {}", job.label, job.program, std::strerror(errno)));
}

}  // namespace

Result<pid_t> LaunchProgram(const Job& job, const std::string& root, int note_fd) {
  std::vector<std::string> env = Environment(job);
  pid_t supervisor = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return Fail(ErrnoError("fork", errno));
  if (pid == 0) RunChild(job, root, note_fd, supervisor, env);
  ::setpgid(pid, pid);  // also here: the group must exist before the supervisor may signal it
  return pid;
}

}  // namespace tarvo::launchctl
