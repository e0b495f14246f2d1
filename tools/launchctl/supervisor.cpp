/*
 * Forks a detached process that runs one job's program with a poll loop around it, and hands the
 * setup result back to the caller through a pipe. StartSupervisor forks twice and reads that pipe
 * to its end, while in the new process Supervisor::Run sets up, reports and then loops. The loop
 * waits on a signalfd, the command socket and two optional deadlines, all on one thread, so the
 * handlers share the members without locks. A stop or unload only begins in its handler; reaping
 * the child completes it, answers the waiting stop clients and decides on a restart.
 */
#include "supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "ipc.h"
#include "listing.h"
#include "program.h"
#include "state.h"

namespace tarvo::launchctl {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kMinBackoff = 1s;
constexpr auto kMaxBackoff = 10s;
constexpr auto kStableRun = 10s;  // a run this long resets the back-off
// Bounds the caller's whole wait for the setup report, not each single poll.
constexpr auto kReadyTimeout = 10s;

// Takes a raw wait status, as waitpid fills it in, not a plain exit code.
std::string DescribeStatus(int status) {
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return fmt::format("exited with status {}", WEXITSTATUS(status));
}

class Supervisor {
 public:
  Supervisor(const Job& job, std::string root) : job_(job), root_(std::move(root)) {}

  // Sets everything up, reports on `ready_fd` ("ok" or "error TEXT"), then serves until
  // unloaded. Returns the process exit status.
  int Run(int ready_fd) {
    Status setup = Setup();
    // A program that cannot be launched is no setup failure: Launch treats it as an ended run
    // under the restart rules, and the caller still reads "ok".
    if (setup && job_.run_at_load) Launch();
    std::string word = setup ? "ok\n" : "error " + setup.error().text() + "\n";
    ssize_t ignored = ::write(ready_fd, word.data(), word.size());
    (void)ignored;
    ::close(ready_fd);
    if (!setup) return 1;
    Loop();
    return 0;
  }

 private:
  // The order matters. The signals are blocked before the signalfd exists, so one that arrives in
  // between stays pending and is read later, and the job record is written only once the command
  // socket is there.
  Status Setup() {
    ::umask(022);
    if (::chdir("/") != 0) return Fail(ErrnoError("chdir /", errno));
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGQUIT}) sigaddset(&handled, sig);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    ::sigprocmask(SIG_SETMASK, &handled, nullptr);
    signal_fd_ = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0) return Fail(ErrnoError("signalfd", errno));

    auto dir = StateDir::Open(root_, true);
    if (!dir) return Fail(dir.error());
    dir_.emplace(std::move(*dir));
    // A log that cannot be opened does not fail the load: log_fd_ stays negative and Note drops
    // its text. O_TRUNC gives each load a fresh log.
    log_fd_ = ::open(dir_->PathOf(job_.label + ".log").c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    auto listen_fd = ListenForCommands(*dir_, job_.label);
    if (!listen_fd) return Fail(listen_fd.error());
    listen_fd_ = *listen_fd;
    if (auto ok = WriteJobRecord(*dir_, job_.label, {::getpid(), job_.plist_path}); !ok) {
      RemoveJobFiles(*dir_, job_.label);
      return Fail(ok.error());
    }
    Note(fmt::format("loaded from {}", job_.plist_path));
    return {};
  }

  void Loop() {
    for (;;) {
      // Tested before the poll, so an unload with no program running finishes at once instead of
      // waiting for another event.
      if (unloading_ && child_ == 0) return Finish();
      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      int rc = ::poll(fds, 2, PollTimeoutMs());
      if (rc < 0 && errno != EINTR) {
        Note(fmt::format("poll failed: {}", std::strerror(errno)));
        unloading_ = true;  // nothing sensible is left to do: end the program, clean up
      }
      if (rc > 0 && (fds[0].revents & POLLIN)) OnSignals();
      if (rc > 0 && (fds[1].revents & POLLIN)) OnConnection();
      OnTimers();
    }
  }

  // Time until the nearer of the two deadlines, or -1 (wait without limit) when neither is set.
  int PollTimeoutMs() const {
    std::optional<Clock::time_point> next;
    for (const auto& t : {kill_at_, restart_at_}) {
      if (t && (!next || *t < *next)) next = t;
    }
    if (!next) return -1;
    // Rounded up, because 0.4 ms left would otherwise become 0 and make the loop spin until the
    // deadline. The cap of 60 s is harmless: OnTimers finds nothing due and the loop polls again.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }

  void OnSignals() {
    signalfd_siginfo info{};
    // Reads until the queue is empty; the descriptor is non-blocking, so the last read fails
    // instead of hanging the loop.
    while (::read(signal_fd_, &info, sizeof info) == sizeof info) {
      if (info.ssi_signo == SIGCHLD) {
        Reap();
      } else if (!unloading_) {
        Note(fmt::format("signal {}: unloading", info.ssi_signo));
        BeginUnload();
      }
    }
  }

  void Reap() {
    int status = 0;
    pid_t pid;
    // Several ended children can share one SIGCHLD, so this collects each one that is waiting.
    // Only the program itself changes the state; other pids are just reaped.
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid == child_) Ended(status);
    }
  }

  // Most verbs are answered on the spot, but "unload", and "stop" with a program running, park the
  // client's descriptor in a waiter list until the program has ended.
  void OnConnection() {
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::string verb = ReadRequest(client);
    if (verb == "list") {
      SendReply(client, {true, 0, FormatJob(job_, State())});
    } else if (verb == "row") {
      SendReply(client, {true, 0, FormatRow(job_, State())});
    } else if (verb == "start") {
      Start(client);
    } else if (verb == "stop") {
      Stop(client);
    } else if (verb == "unload") {
      unload_waiters_.push_back(client);
      if (!unloading_) BeginUnload();
    } else {
      SendReply(client, {false, 5, fmt::format("unknown request \"{}\"", verb)});
    }
  }

  void OnTimers() {
    auto now = Clock::now();
    if (kill_at_ && now >= *kill_at_) {
      kill_at_.reset();
      // The first kill reaches the whole process group; the second reaches the program even if no
      // group carries its pid.
      if (child_ != 0) {
        Note(fmt::format("pid {} still running after {}s: SIGKILL", child_,
                         job_.exit_timeout.count()));
        ::kill(-child_, SIGKILL);
        ::kill(child_, SIGKILL);
      }
    }
    if (restart_at_ && now >= *restart_at_) {
      restart_at_.reset();
      if (child_ == 0 && !unloading_) Launch();
    }
  }

  void Start(int client) {
    if (child_ == 0 && !unloading_) {
      // This launch takes the place of the pending restart. The back-off count stays, so a program
      // that fails again still waits longer.
      restart_at_.reset();
      Launch();
    }
    SendReply(client, {});
  }

  void Stop(int client) {
    if (child_ == 0) {
      // A pending restart after a crash is called off; KeepAlive true keeps it, as launchd
      // keeps such a job running whatever happens.
      if (!job_.restart.always) restart_at_.reset();
      SendReply(client, {});
      return;
    }
    // Clients that ask while a stop is under way join the list too, and Ended answers them
    // together.
    stop_waiters_.push_back(client);
    RequestEnd();
  }

  void BeginUnload() {
    unloading_ = true;
    restart_at_.reset();
    if (child_ != 0) RequestEnd();
  }

  // SIGTERM now, SIGKILL when the grace period is over; a second request changes nothing.
  void RequestEnd() {
    if (stop_requested_) return;
    stop_requested_ = true;
    Note(fmt::format("stopping pid {}: SIGTERM", child_));
    ::kill(child_, SIGTERM);
    kill_at_ = Clock::now() + job_.exit_timeout;
  }

  void Launch() {
    auto pid = LaunchProgram(job_, root_, log_fd_);
    started_ = Clock::now();
    if (!pid) {
      Note(fmt::format("could not start {}: {}", job_.program, pid.error().text()));
      // The failure is given the form of an ordinary exit status, so the same restart rule and
      // back-off apply. child_ is still 0, and as started_ was set a moment ago this counts as a
      // short run.
      AfterEnd(W_EXITCODE(kSetupFailedStatus, 0), false);
      return;
    }
    child_ = *pid;
    Note(fmt::format("started {} as pid {}", job_.program, child_));
  }

  void Ended(int status) {
    Note(fmt::format("pid {} {}", child_, DescribeStatus(status)));
    // Whatever the program left in its process group goes with it, as launchd does it.
    ::kill(-child_, SIGKILL);
    child_ = 0;
    // The SIGKILL deadline belongs to the program that just ended; left set, it could hit the next
    // one.
    kill_at_.reset();
    // Copied before the reset: AfterEnd must know whether this end was asked for, while the next
    // program has to start with the flag clear.
    bool stopped = stop_requested_;
    stop_requested_ = false;
    for (int waiter : stop_waiters_) SendReply(waiter, {});
    stop_waiters_.clear();
    AfterEnd(status, stopped);
  }

  void AfterEnd(int status, bool stopped) {
    last_status_ = status;
    if (unloading_ || !job_.restart.ShouldRestart(status, stopped)) return;
    if (Clock::now() - started_ >= kStableRun) short_runs_ = 0;
    // Successive short runs wait 1, 2, 4 and 8 s, then 10 s, as 1 << 4 gives 16 and is cut.
    // Holding the count at 4 keeps the shift small however often the program fails. After a run of
    // 10 s or more the count is 0 again, so the wait is 1 s.
    auto delay = std::min<std::chrono::seconds>(kMinBackoff * (1 << short_runs_), kMaxBackoff);
    short_runs_ = std::min(short_runs_ + 1, 4);
    restart_at_ = Clock::now() + delay;
    Note(fmt::format("starting again in {}s", delay.count()));
  }

  // The label is forgotten before anyone hears "ok", so a `list` after `unload` finds nothing.
  void Finish() {
    RemoveJobFiles(*dir_, job_.label);
    ::close(listen_fd_);
    Note("unloaded");
    for (int waiter : unload_waiters_) SendReply(waiter, {});
    for (int waiter : stop_waiters_) SendReply(waiter, {});
  }

  RunState State() const { return {child_, last_status_}; }

  void Note(const std::string& text) const {
    if (log_fd_ < 0) return;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string line = fmt::format("{} {}\n", stamp, text);
    ssize_t ignored = ::write(log_fd_, line.data(), line.size());
    (void)ignored;
  }

  Job job_;
  std::string root_;
  // Empty until Setup has opened the folder; the code that dereferences it runs only after that.
  std::optional<StateDir> dir_;
  int signal_fd_ = -1;
  int listen_fd_ = -1;
  int log_fd_ = -1;
  // 0 while no program runs; otherwise its pid, also used as its process group.
  pid_t child_ = 0;
  Clock::time_point started_{};
  // Raw wait status of the latest ended run or failed launch, 0 before the first.
  int last_status_ = 0;
  int short_runs_ = 0;
  bool stop_requested_ = false;
  bool unloading_ = false;
  std::optional<Clock::time_point> kill_at_;
  std::optional<Clock::time_point> restart_at_;
  std::vector<int> stop_waiters_;
  std::vector<int> unload_waiters_;
};

// Leaves the new process with nothing of the caller's: standard streams on /dev/null (a
// caller that reads launchctl's output until end of file must get it), every other inherited
// descriptor closed (the caller's label lock among them) except `keep`.
void Detach(int keep) {
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
    if (null_fd > 2) ::close(null_fd);
  }
  // With keep at 7 this closes 3 to 6 and the next call closes 8 and up. With keep at 3 there is
  // nothing between, and the range 3 to 2 would be invalid.
  if (keep > 3) ::close_range(3, static_cast<unsigned>(keep - 1), 0);
  ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
}

}  // namespace

Status StartSupervisor(const Job& job, const std::string& root) {
  int pipe_fds[2];
  // Close-on-exec matters here: the program may be started before the report, and a write end
  // surviving its exec would hold back the end of file that the caller reads for.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  pid_t first = ::fork();
  if (first < 0) {
    int err = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return Fail(ErrnoError("fork", err));
  }
  if (first == 0) {
    // The middle process only makes a new session and gets out of the way, so the supervisor
    // is nobody's child but init's and has no controlling terminal.
    ::setsid();
    pid_t second = ::fork();
    // _exit skips the exit handlers and stdio buffers copied from the caller, which would
    // otherwise run or be flushed twice.
    if (second != 0) ::_exit(second < 0 ? 1 : 0);
    ::close(pipe_fds[0]);
    // Must come before Run, which opens descriptors of its own that this would close.
    Detach(pipe_fds[1]);
    ::_exit(Supervisor(job, root).Run(pipe_fds[1]));
  }
  ::close(pipe_fds[1]);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }

  std::string answer;
  auto deadline = Clock::now() + kReadyTimeout;
  char buf[512];
  // Reads until the write end is closed. A supervisor that dies before reporting also closes it,
  // so that case ends early with an empty answer rather than at the time-out.
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{pipe_fds[0], POLLIN, 0};
    int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (answer == "ok\n") return {};
  if (answer.starts_with("error ")) {
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    // Skips the six characters of "error ", leaving only the supervisor's own text.
    return Fail(Error::New(answer.substr(6)));
  }
  return Fail(Error::New("the supervisor did not get ready"));
}

}  // namespace tarvo::launchctl
