#include "core/installer/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

extern char** environ;

namespace tarvo::installer {
namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

// This process's environment without the names `extra` sets, then `extra` (null-terminated;
// the pointers stay valid while `extra` and the environment do).
std::vector<char*> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return std::string_view(x).substr(0, x.find('=')) == name;
    });
    if (!replaced) env.push_back(*e);
  }
  for (const auto& x : extra) env.push_back(const_cast<char*>(x.c_str()));
  env.push_back(nullptr);
  return env;
}

}  // namespace

Result<CommandOutput> ProcessRunner::Run(const Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds timeout) const {
  if (ctx.Done()) return Fail(WrapErrorf(ctx.Err(), "{}: {}", program, ctx.Err()));
  Pipe out, err, wake;
  if (::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(err.fds, O_CLOEXEC) != 0 ||
      ::pipe2(wake.fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail(ErrnoError("pipe", errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  // Nothing else of the daemon passes to the command: launchctl may leave a long-lived
  // process behind, which must not keep the daemon's listening socket or connections open
  // after the daemon ends (Asio does not mark its sockets close-on-exec).
  short flags = POSIX_SPAWN_SETSIGMASK;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  // The daemon blocks its stop signals; the command starts with a clean mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  std::vector<char*> envp;
  char** env = environ;
  if (!extra_env_.empty()) {
    envp = ChildEnvironment(extra_env_);
    env = envp.data();
  }
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Errorf("exec: \"{}\": {}", program, ErrnoError("", rc).text()));
  ::close(out.fds[1]);
  out.fds[1] = -1;
  ::close(err.fds[1]);
  err.fds[1] = -1;

  // The end of `ctx` wakes the poll below through the wake pipe. Declared after the pipes, so
  // the registration is withdrawn before they close.
  const int wake_fd = wake.fds[1];
  CancelRegistration on_cancel = ctx.OnCancel([wake_fd] {
    char b = 1;
    (void)!::write(wake_fd, &b, 1);
  });

  CommandOutput result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  enum class End { kExited, kTimedOut, kCancelled } end = End::kExited;
  // Until `pid` ends, what it prints is read; once both streams are closed (usually at its
  // exit) only the wake pipe and the deadline are watched while it is reaped.
  pollfd fds[3] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}, {wake.fds[0], POLLIN, 0}};
  int open_streams = 2;
  int status = 0;
  char buf[4096];
  for (;;) {
    if (open_streams == 0) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) break;
    }
    if (ctx.Done()) {
      end = End::kCancelled;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      end = End::kTimedOut;
      break;
    }
    // Streams closed but the process still runs: look again for its exit every 10 ms.
    int wait_ms = open_streams == 0 ? std::min<int>(10, static_cast<int>(left.count()))
                                    : static_cast<int>(left.count());
    int n = ::poll(fds, 3, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  if (end != End::kExited || open_streams > 0) {
    if (end != End::kExited) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (end == End::kCancelled) return Fail(WrapErrorf(ctx.Err(), "{}: {}", program, ctx.Err()));
  if (end == End::kTimedOut) {
    return Fail(Errorf("{}: did not end within {} ms", program, timeout.count()));
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace tarvo::installer
