#include "lib/core/contracts/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "lib/core/runtime/runtime.h"

namespace tarvo {

const Error& ContextCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

struct Context::CancelState {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // set once: done
  std::optional<Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  std::uint64_t running_id = 0;
  std::vector<std::weak_ptr<CancelState>> children;
  std::size_t prune_at = 16;      // children count at which the ended ones are dropped
  Runtime::Timer deadline_timer;  // withdrawn when the context ends before its deadline

  // A long-lived parent (the daemon's context) gets a child per request: the ones that are
  // gone are dropped now and then, so the list stays as long as the live children.
  void AddChild(std::weak_ptr<CancelState> child) {
    if (children.size() >= prune_at) {
      std::erase_if(children, [](const std::weak_ptr<CancelState>& w) { return w.expired(); });
      prune_at = std::max<std::size_t>(16, 2 * children.size());
    }
    children.push_back(std::move(child));
  }

  void Cancel(const Error& reason) {
    std::vector<std::weak_ptr<CancelState>> kids;
    Runtime::Timer timer;
    {
      std::lock_guard lock(mu);
      if (!err.ok()) return;
      err = reason;
      kids.swap(children);
      timer = std::move(deadline_timer);
    }
    timer.Cancel();
    cv.notify_all();
    for (;;) {
      std::function<void()> cb;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) {
          running_id = 0;
          break;
        }
        auto it = callbacks.begin();
        running_id = it->first;
        cb = std::move(it->second);
        callbacks.erase(it);
      }
      cb();
      {
        std::lock_guard lock(mu);
        running_id = 0;
      }
      cv.notify_all();
    }
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel(reason);
    }
  }
};

struct Context::ValueNode {
  std::string key;
  std::any value;
  std::shared_ptr<const ValueNode> next;
};

namespace {

// Deadlines without a runtime (one-shot command modes, unit tests): one timer thread, started
// at the first deadline and joined when the process exits.
class FallbackDeadlines {
 public:
  static FallbackDeadlines& Instance() {
    static FallbackDeadlines timer;
    return timer;
  }

  ~FallbackDeadlines() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Add(Context::Clock::time_point at, std::weak_ptr<Context::CancelState> state) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      queue_.push(Entry{at, std::move(state)});
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Context::Clock::time_point at;
    std::weak_ptr<Context::CancelState> state;
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  void Loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto at = queue_.top().at;
      if (Context::Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto state = queue_.top().state;
      queue_.pop();
      lock.unlock();
      if (auto s = state.lock()) s->Cancel(DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// Cancels `state` at `at`: a timer of the daemon's runtime, or the fallback thread.
void ArmDeadline(Context::Clock::time_point at,
                 const std::shared_ptr<Context::CancelState>& state) {
  std::weak_ptr<Context::CancelState> weak = state;
  auto timer = Runtime::AfterOnCurrent(at - Context::Clock::now(), [weak] {
    if (auto s = weak.lock()) s->Cancel(DeadlineExceeded());
  });
  if (timer) {
    std::unique_lock lock(state->mu);
    if (state->err.ok()) {
      state->deadline_timer = std::move(*timer);
      return;
    }
    lock.unlock();
    timer->Cancel();  // ended meanwhile
    return;
  }
  FallbackDeadlines::Instance().Add(at, std::move(weak));
}

}  // namespace

Context::Context() = default;

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  Context child = parent;
  // Not make_shared: a parent's weak reference to an ended child then holds only the control
  // block, not the whole state.
  auto state = std::shared_ptr<CancelState>(new CancelState());  // NOLINT(modernize-make-shared)
  if (parent.cancel_) {
    std::unique_lock lock(parent.cancel_->mu);
    state->deadline = parent.cancel_->deadline;
    if (!parent.cancel_->err.ok()) {
      Error reason = parent.cancel_->err;
      lock.unlock();
      state->Cancel(reason);
    } else {
      parent.cancel_->AddChild(state);
    }
  }
  child.cancel_ = state;
  std::weak_ptr<CancelState> weak = state;
  return {child, [weak] {
            if (auto s = weak.lock()) s->Cancel(ContextCanceled());
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              Clock::time_point t) {
  auto [child, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(child.cancel_->mu);
    if (child.cancel_->deadline && *child.cancel_->deadline <= t) return {child, cancel};
    child.cancel_->deadline = t;
  }
  if (Clock::now() >= t) {
    child.cancel_->Cancel(DeadlineExceeded());
  } else {
    ArmDeadline(t, child.cancel_);
  }
  return {child, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

Context Context::WithValue(std::string key, std::any value) const {
  Context child = *this;
  child.values_ =
      std::make_shared<const ValueNode>(ValueNode{std::move(key), std::move(value), values_});
  return child;
}

const std::any* Context::FindValue(const std::string& key) const {
  for (const ValueNode* n = values_.get(); n != nullptr; n = n->next.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

bool Context::Done() const { return !Err().ok(); }

Error Context::Err() const {
  if (!cancel_) return {};
  {
    std::lock_guard lock(cancel_->mu);
    if (!cancel_->err.ok() || !cancel_->deadline || Clock::now() < *cancel_->deadline) {
      return cancel_->err;
    }
  }
  // Past the deadline before its timer ran (or with no timer left at shutdown).
  cancel_->Cancel(DeadlineExceeded());
  std::lock_guard lock(cancel_->mu);
  return cancel_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  std::lock_guard lock(cancel_->mu);
  return cancel_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  if (!cancel_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  const auto until = Clock::now() + d;
  {
    std::unique_lock lock(cancel_->mu);
    // The deadline's timer wakes the wait; waking at the deadline as well covers a timer that
    // never runs (a runtime that is stopping).
    const auto wake = cancel_->deadline ? std::min(until, *cancel_->deadline) : until;
    if (cancel_->cv.wait_until(lock, wake, [&] { return !cancel_->err.ok(); })) {
      return true;
    }
  }
  if (Done()) return true;
  if (Clock::now() < until) return WaitFor(until - Clock::now());
  return false;
}

void Context::Wait() const {
  if (!cancel_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

CancelRegistration Context::OnCancel(std::function<void()> callback) const {
  CancelRegistration reg;
  if (!cancel_) return reg;
  {
    std::unique_lock lock(cancel_->mu);
    if (cancel_->err.ok()) {
      reg.state_ = cancel_;
      reg.id_ = cancel_->next_id++;
      cancel_->callbacks.emplace(reg.id_, std::move(callback));
      return reg;
    }
  }
  callback();
  return reg;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    this->~CancelRegistration();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  if (state_->callbacks.erase(id_) == 0) {
    // Running right now on the cancelling thread: wait until it has finished.
    state_->cv.wait(lock, [&] { return state_->running_id != id_; });
  }
  lock.unlock();
  state_.reset();
}

}  // namespace tarvo
