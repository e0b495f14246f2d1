/*
 * Serialises changes per name: an entry holds a held flag and a queue of tickets served in order
 * of arrival, all under mu_. Acquire takes a free name at once or waits up to wait_ for its turn,
 * and returns a Guard whose destruction calls Release and wakes the waiters. An entry exists only
 * while its name is held or waited for, so the table does not grow with names used once.
 */
#include "services/service_locks.h"

#include <algorithm>
#include <utility>

namespace tarvo::services {

const Error& ErrorChangeInProgress() {
  static const Error err = Error::New("another change of this service is in progress");
  return err;
}

ServiceLocks::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), name_(std::move(other.name_)) {}

ServiceLocks::Guard& ServiceLocks::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The name held so far is given up first; overwriting owner_ without this would leave it held
    // for good.
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

ServiceLocks::Guard::~Guard() { Release(); }

void ServiceLocks::Guard::Release() {
  // The owner is cleared before the call, so a second Release or a moved-from guard does nothing.
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->Release(name_);
}

Result<ServiceLocks::Guard> ServiceLocks::Acquire(const Context& ctx, const std::string& name) {
  auto cancelled = [&] {
    return Fail(
        WrapErrorf(ctx.Err(), "{}: waiting for the change in progress: {}", name, ctx.Err()));
  };
  if (ctx.Done()) return cancelled();
  std::unique_lock lock(mu_);
  auto it = entries_.try_emplace(name).first;
  // The queue is checked too, so a newcomer cannot overtake waiters between a release and their
  // waking.
  if (!it->second.held && it->second.queue.empty()) {
    it->second.held = true;
    return Guard(this, name);
  }
  const std::uint64_t ticket = next_ticket_++;
  it->second.queue.push_back(ticket);
  // The end of `ctx` wakes the waiters of the name; only this one gives up. The callback takes
  // mu_, so it is registered and withdrawn (which waits for a running callback) without it.
  lock.unlock();
  CancelRegistration on_cancel = ctx.OnCancel([this, name] {
    std::lock_guard wake(mu_);
    if (auto e = entries_.find(name); e != entries_.end()) e->second.turn.notify_all();
  });
  lock.lock();
  Entry& entry = it->second;  // stays while this waiter is in its queue
  auto my_turn = [&] { return !entry.held && entry.queue.front() == ticket; };
  entry.turn.wait_for(lock, wait_, [&] { return ctx.Done() || my_turn(); });
  // Tested again because the wait also ends on timeout. Cancellation wins even if the turn has
  // come.
  const bool got = !ctx.Done() && my_turn();
  if (got) {
    entry.queue.pop_front();
    entry.held = true;
  } else {
    entry.queue.erase(std::find(entry.queue.begin(), entry.queue.end(), ticket));
    if (!entry.held && entry.queue.empty()) {
      entries_.erase(it);
    } else {
      entry.turn.notify_all();  // the waiter behind this one may be first now
    }
  }
  lock.unlock();
  on_cancel = CancelRegistration();
  if (got) return Guard(this, name);
  if (ctx.Done()) return cancelled();
  return Fail(WrapErrorf(ErrorChangeInProgress(),
                         "{}: another change of this service is in progress", name));
}

void ServiceLocks::Release(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  entry.held = false;
  if (entry.queue.empty()) {
    entries_.erase(it);
  } else {
    // All waiters share one condition variable and only the front ticket may proceed, so waking a
    // single one could pick the wrong thread.
    entry.turn.notify_all();
  }
}

std::size_t ServiceLocks::Entries() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t ServiceLocks::Waiters(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  return it == entries_.end() ? 0 : it->second.queue.size();
}

}  // namespace tarvo::services
