#include "lib/core/contracts/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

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

  void Cancel(const Error& reason) {
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = reason;
      kids.swap(children);
    }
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

// One thread for every deadline of the process: cancels each state when its time comes.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the whole process
    return *timer;
  }

  void Add(Context::Clock::time_point at, std::weak_ptr<Context::CancelState> state) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{at, std::move(state)});
      if (!thread_started_) {
        thread_started_ = true;
        std::thread([this] { Loop(); }).detach();  // process-lifetime object, never destroyed
      }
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
    for (;;) {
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
  bool thread_started_ = false;
};

}  // namespace

Context::Context() = default;

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  Context child = parent;
  auto state = std::make_shared<CancelState>();
  if (parent.cancel_) {
    std::unique_lock lock(parent.cancel_->mu);
    state->deadline = parent.cancel_->deadline;
    if (parent.cancel_->err) {
      Error reason = parent.cancel_->err;
      lock.unlock();
      state->Cancel(reason);
    } else {
      parent.cancel_->children.push_back(state);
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
    DeadlineTimer::Instance().Add(t, child.cancel_);
  }
  return {child, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

Context Context::WithValue(std::string key, std::any value) const {
  Context child = *this;
  child.values_ = std::make_shared<const ValueNode>(ValueNode{std::move(key), std::move(value), values_});
  return child;
}

const std::any* Context::FindValue(const std::string& key) const {
  for (const ValueNode* n = values_.get(); n != nullptr; n = n->next.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  if (!cancel_) return {};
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
  std::unique_lock lock(cancel_->mu);
  return cancel_->cv.wait_for(lock, d, [&] { return static_cast<bool>(cancel_->err); });
}

void Context::Wait() const {
  if (!cancel_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(cancel_->mu);
  cancel_->cv.wait(lock, [&] { return static_cast<bool>(cancel_->err); });
}

CancelRegistration Context::OnCancel(std::function<void()> callback) const {
  CancelRegistration reg;
  if (!cancel_) return reg;
  {
    std::unique_lock lock(cancel_->mu);
    if (!cancel_->err) {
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
