// One lock per managed service name, so that the changes of one service (install, version
// change, removal, configuration save, start and stop) run one after the other while different
// services still change side by side. Requests for the same name are served in the order they
// asked; a wait ends with the caller's context, and in any case after a fixed bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"

namespace tarvo::services {

// The longest a change waits for the one before it: longer than any version change.
inline constexpr std::chrono::milliseconds kServiceChangeWait = std::chrono::minutes(10);

// The error a wait that expired wraps: "<name>: another change of this service is in progress".
const Error& ErrorChangeInProgress();

class ServiceLocks {
 public:
  // Holds the lock of one name until destroyed (or moved from). It is not bound to the thread
  // that took it. Must not outlive the ServiceLocks that made it.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class ServiceLocks;
    Guard(ServiceLocks* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    void Release();

    ServiceLocks* owner_ = nullptr;
    std::string name_;
  };

  explicit ServiceLocks(std::chrono::milliseconds wait = kServiceChangeWait) : wait_(wait) {}
  ServiceLocks(const ServiceLocks&) = delete;
  ServiceLocks& operator=(const ServiceLocks&) = delete;

  // Takes the lock of `name`, waiting behind its holder and every earlier waiter until `ctx`
  // ends or, at most, for the wait given at construction. Fails with an error wrapping
  // ErrorChangeInProgress when that wait expires, or wrapping ctx.Err() when the context ends
  // first ("<name>: waiting for the change in progress: context canceled"). Not reentrant: a
  // thread that holds the lock of `name` and asks for it again waits for itself until the
  // time-out. Takes the internal mutex only briefly.
  Result<Guard> Acquire(const Context& ctx, const std::string& name);

  // The names with a holder or a waiter, and the waiters of one name (for tests: a free name
  // keeps no entry).
  std::size_t Entries() const;
  std::size_t Waiters(const std::string& name) const;

 private:
  struct Entry {
    bool held = false;
    // Tickets of the waiters in their order of arrival.
    std::deque<std::uint64_t> queue;
    std::condition_variable turn;
  };

  void Release(const std::string& name);

  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // nodes do not move: waiters keep references
  std::uint64_t next_ticket_ = 0;
};

}  // namespace tarvo::services
