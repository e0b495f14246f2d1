/*
 * Runs a service binary as a direct child process, watched by two threads that share one State
 * with the runner. Start launches the child and waits briefly for an early failure; Stop closes
 * the stop queue, takes the report and joins both threads. Each start gets a fresh State, and the
 * threads hold their own reference to it.
 */
#include "core/installer/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/core/contracts/channel.h"
#include "lib/core/log/log.h"

extern char** environ;

namespace tarvo::installer {

// The queues of one start: closing `stop` is the stop request; `err` carries one report.
// `exited` (under `mu`) is set once the process has ended and before it is reaped, so the
// stopper never signals a process id that may have been reused.
struct StartStopper::State {
  Channel<Signal> stop{1};
  Channel<Error> err{1};
  std::mutex mu;
  bool exited = false;
};

namespace {

Result<pid_t> Launch(const std::string& binary, const std::string& work_dir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  // SrvProc::Run blocks SIGINT and SIGTERM before it calls Start, and a child inherits the mask.
  // Without this reset the stopper's SIGINT would stay pending in the child.
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, binary.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return Fail(ErrnoError("fork/exec " + binary, rc));
  return pid;
}

}  // namespace

StartStopper::StartStopper(std::string name, std::string binary, std::string work_dir)
    : name_(std::move(name)), binary_(std::move(binary)), work_dir_(std::move(work_dir)) {}

StartStopper::~StartStopper() { (void)Stop(); }

std::string StartStopper::Describe() const {
  return "&{name:" + name_ + " binary:" + binary_ + " workDir:" + work_dir_ + "}";
}

Status StartStopper::Start() {
  (void)Stop();  // a runner started again lets go of its previous process first
  auto state = std::make_shared<State>();
  state_ = state;
  log::Infof("starting process: {}", name_);
  log::Debugf("starting process: {}", Describe());
  auto pid = Launch(binary_, work_dir_);
  if (!pid) {
    Error e = Errorf("starting process {} error: {}", name_, pid.error());
    log::Errorf("{}", e);
    // No threads exist on this path, so the queue is closed here; otherwise a later Stop would
    // wait in Receive for a report that cannot come.
    state->err.Close();  // nothing left to stop
    return e;
  }
  log::Infof("process {} started", name_);
  const pid_t child = *pid;
  stopper_ = std::thread([state, name = name_, child] {
    state->stop.Receive();  // returns when the stop queue is closed
    log::Infof("stopping process: {}", name);
    {
      std::lock_guard lock(state->mu);
      if (state->exited) {
        state->err.TrySend(Errorf("find process {}, error: {}", name, ErrnoError("", ESRCH)));
      } else {
        // Sent while holding mu: the waiter needs the lock to set exited and reaps only
        // afterwards, so the id still belongs to this child.
        Error sent = ::kill(child, SIGINT) == 0 ? Error() : ErrnoError("signal", errno);
        state->err.TrySend(sent);
        log::Infof("process {} stopped successfully", name);
      }
    }
    state->err.Close();
  });
  waiter_ = std::thread([state, name = name_, child] {
    // WNOWAIT leaves the ended child unreaped, which keeps its process id reserved until exited is
    // set; the waitpid further down then reaps it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    {
      std::lock_guard lock(state->mu);
      state->exited = true;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    // After a stop request, death by SIGINT is the expected end and is not reported. Unasked, exit
    // status 3 is a failure, while status 0 is not.
    if (failed && !state->stop.Closed()) {
      std::string what = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                           : fmt::format("signal: {}", strsignal(WTERMSIG(status)));
      Error e = Errorf("stopping process {} error: {}", name, what);
      log::Errorf("{}", e);
      state->err.TrySend(e);
    }
  });

  // No report within two seconds counts as started. After a failure reported here the State and
  // threads remain until Stop or the destructor joins them.
  auto report = state->err.ReceiveUntil(Context(),
                                        std::chrono::steady_clock::now() + std::chrono::seconds(2));
  if (report) return *report;
  return {};
}

Status StartStopper::Stop() {
  if (!state_) return {};
  auto state = std::exchange(state_, nullptr);
  state->stop.Close();
  auto report = state->err.Receive();
  if (stopper_.joinable()) stopper_.join();
  // Returns only once the child has ended, with no time limit, since the waiter blocks until then.
  if (waiter_.joinable()) waiter_.join();
  return report ? *report : Error();
}

}  // namespace tarvo::installer
