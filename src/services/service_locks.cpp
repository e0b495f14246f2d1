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
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

ServiceLocks::Guard::~Guard() { Release(); }

void ServiceLocks::Guard::Release() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->Release(name_);
}

Result<ServiceLocks::Guard> ServiceLocks::Acquire(const std::string& name) {
  std::unique_lock lock(mu_);
  auto it = entries_.try_emplace(name).first;
  Entry& entry = it->second;
  if (!entry.held && entry.queue.empty()) {
    entry.held = true;
    return Guard(this, name);
  }
  const std::uint64_t ticket = next_ticket_++;
  entry.queue.push_back(ticket);
  if (entry.turn.wait_for(lock, wait_,
                          [&] { return !entry.held && entry.queue.front() == ticket; })) {
    entry.queue.pop_front();
    entry.held = true;
    return Guard(this, name);
  }
  entry.queue.erase(std::find(entry.queue.begin(), entry.queue.end(), ticket));
  if (!entry.held && entry.queue.empty()) {
    entries_.erase(it);
  } else {
    entry.turn.notify_all();  // the waiter behind this one may be first now
  }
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
