#include "lib/core/runtime/runtime.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/core/log/log.h"

namespace tarvo {
namespace asio = boost::asio;

namespace {

// The process-wide runtime and the process that made it: a forked child has none of its
// threads, so there it counts as absent (and the child may make its own).
std::mutex current_mu;
Runtime* current = nullptr;
pid_t current_pid = 0;

Runtime* CurrentLocked() {
  return current != nullptr && current_pid == ::getpid() ? current : nullptr;
}

unsigned Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

void RunLogged(std::function<void()>& task, const char* where) {
  try {
    task();
  } catch (const std::exception& e) {
    log::Errorf("{}: {}", where, e.what());
  } catch (...) {
    log::Errorf("{}: unknown exception", where);
  }
  task = nullptr;  // release what the task holds before waiting for the next one
}

}  // namespace

struct Runtime::Timer::State {
  explicit State(const asio::any_io_executor& strand) : timer(strand) {}
  asio::steady_timer timer;  // used on its strand only
  std::atomic<bool> done{false};
};

void Runtime::Timer::Cancel() {
  if (!state_ || state_->done.exchange(true)) return;
  asio::post(state_->timer.get_executor(), [s = state_] { s->timer.cancel(); });
}

bool Runtime::Timer::Pending() const { return state_ && !state_->done.load(); }

struct Runtime::Impl {
  explicit Impl(Options o) : options(o) {}

  const Options options;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
  std::vector<std::thread> io_threads;

  // The blocking pool.
  std::mutex mu;
  std::condition_variable wake;      // idle workers wait for tasks
  std::condition_variable all_idle;  // Stop waits for the workers to end
  std::deque<std::function<void()>> queue;
  std::list<std::thread> workers;  // running
  std::vector<std::thread> ended;  // ended by idleness, joined by the next caller
  std::size_t idle = 0;
  bool stopping = false;
  bool stopped = false;

  void IoLoop() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        log::Errorf("runtime: i/o thread: {}", e.what());
      }
    }
  }

  void Work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      bool got =
          wake.wait_for(lock, options.idle_time, [this] { return !queue.empty() || stopping; });
      --idle;
      if (queue.empty()) {
        if (got && !stopping) continue;  // woken for a task another worker took
        // Idle for too long, or stopping with nothing left: end, to be joined by someone else.
        ended.push_back(std::move(*self));
        workers.erase(self);
        all_idle.notify_all();
        return;
      }
      std::function<void()> task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      RunLogged(task, "runtime: blocking task");
      lock.lock();
    }
  }

  void JoinEnded(std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> done;
    done.swap(ended);
    lock.unlock();
    for (auto& t : done) t.join();  // each has left its loop: the join is immediate
    lock.lock();
  }
};

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {
  Options& o = const_cast<Options&>(impl_->options);
  if (o.io_threads == 0) o.io_threads = std::clamp(Cores(), 2u, 4u);
  if (o.blocking_threads == 0) o.blocking_threads = std::max(8u, 4 * Cores());
  if (o.blocking_queue == 0) o.blocking_queue = 4 * static_cast<std::size_t>(o.blocking_threads);
  for (unsigned i = 0; i < o.io_threads; ++i) {
    impl_->io_threads.emplace_back([impl = impl_.get()] { impl->IoLoop(); });
  }
  if (o.process_wide) {
    std::lock_guard lock(current_mu);
    if (CurrentLocked() == nullptr) {
      current = this;
      current_pid = ::getpid();
    }
  }
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(current_mu);
    if (current == this) current = nullptr;
  }
  Stop();
}

asio::io_context& Runtime::Io() { return impl_->io; }

asio::any_io_executor Runtime::Executor() { return impl_->io.get_executor(); }

bool Runtime::TryPost(std::function<void()> task) {
  Impl& m = *impl_;
  std::unique_lock lock(m.mu);
  if (!m.ended.empty()) m.JoinEnded(lock);  // unlocks for a moment: check `stopping` after it
  if (m.stopping) return false;
  if (m.idle > m.queue.size()) {
    m.queue.push_back(std::move(task));
    m.wake.notify_one();
    return true;
  }
  if (m.workers.size() < m.options.blocking_threads) {
    m.queue.push_back(std::move(task));
    m.workers.emplace_front();
    auto self = m.workers.begin();
    try {
      *self = std::thread([&m, self] { m.Work(self); });
    } catch (const std::system_error& e) {
      m.workers.erase(self);
      m.queue.pop_back();
      log::Errorf("runtime: cannot start a thread: {}", e.what());
      return false;
    }
    return true;
  }
  if (m.queue.size() - m.idle >= m.options.blocking_queue) return false;
  m.queue.push_back(std::move(task));
  return true;
}

Runtime::Timer Runtime::After(Clock::duration delay, std::function<void()> fn) {
  Timer handle;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return handle;
  }
  handle.state_ = std::make_shared<Timer::State>(asio::make_strand(impl_->io));
  auto state = handle.state_;
  asio::post(state->timer.get_executor(), [state, delay, fn = std::move(fn)]() mutable {
    if (state->done.load()) return;
    state->timer.expires_after(delay);
    state->timer.async_wait([state, fn = std::move(fn)](boost::system::error_code ec) mutable {
      if (ec || state->done.exchange(true)) return;
      RunLogged(fn, "runtime: timer");
    });
  });
  return handle;
}

void Runtime::Stop() { (void)StopWithin(Clock::duration::max()); }

bool Runtime::StopWithin(Clock::duration bound) {
  Impl& m = *impl_;
  {
    std::unique_lock lock(m.mu);
    if (m.stopped) return true;
    m.stopping = true;
    m.wake.notify_all();
    // The tasks under way finish (they may still need the I/O threads to answer).
    auto ended = [&] { return m.workers.empty(); };
    if (bound == Clock::duration::max()) {
      m.all_idle.wait(lock, ended);
    } else if (!m.all_idle.wait_for(lock, bound, ended)) {
      return false;
    }
    m.JoinEnded(lock);
    m.stopped = true;
  }
  m.keep_running.reset();
  m.io.stop();  // pending timers are dropped, not run
  for (auto& t : m.io_threads) {
    if (t.joinable()) t.join();
  }
  return true;
}

std::size_t Runtime::ThreadCount() const {
  std::lock_guard lock(impl_->mu);
  std::size_t io = impl_->stopped ? 0 : impl_->io_threads.size();
  return io + impl_->workers.size();
}

std::size_t Runtime::QueuedTasks() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queue.size();
}

Runtime* Runtime::Current() {
  std::lock_guard lock(current_mu);
  return CurrentLocked();
}

std::optional<Runtime::Timer> Runtime::AfterOnCurrent(Clock::duration delay,
                                                      std::function<void()> fn) {
  // Held while arming: the destructor clears `current` under this lock before it stops.
  std::lock_guard lock(current_mu);
  Runtime* rt = CurrentLocked();
  if (rt == nullptr) return std::nullopt;
  return rt->After(delay, std::move(fn));
}

}  // namespace tarvo
