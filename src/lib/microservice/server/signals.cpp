#include "lib/microservice/server/signals.h"

#include <signal.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

namespace tarvo::server {
namespace {

struct Subscriptions {
  std::mutex mu;
  std::map<int, std::vector<std::weak_ptr<Channel<int>>>> by_signal;
};

Subscriptions& Subs() {
  static Subscriptions* s = new Subscriptions();  // used by the watcher until exit
  return *s;
}

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  return set;
}

void Deliver(int sig) {
  std::vector<std::shared_ptr<Channel<int>>> targets;
  {
    std::lock_guard lock(Subs().mu);
    for (auto& w : Subs().by_signal[sig]) {
      if (auto q = w.lock()) targets.push_back(q);
    }
  }
  if (targets.empty()) {
    // Nobody listens: act as the default disposition would.
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    return;
  }
  for (auto& q : targets) q->TrySend(sig);
}

void WatchLoop() {
  sigset_t set = StopSet();
  for (;;) {
    siginfo_t info;
    int sig = sigwaitinfo(&set, &info);
    if (sig > 0) Deliver(sig);
  }
}

}  // namespace

void BlockStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(WatchLoop).detach();  // process-lifetime watcher; uses only static state
  });
}

void Notify(const std::shared_ptr<Channel<int>>& queue, const std::vector<int>& signals) {
  std::lock_guard lock(Subs().mu);
  for (int s : signals) Subs().by_signal[s].push_back(queue);
}

void StopNotify(const std::shared_ptr<Channel<int>>& queue) {
  std::lock_guard lock(Subs().mu);
  for (auto& [sig, list] : Subs().by_signal) {
    std::erase_if(list, [&](const std::weak_ptr<Channel<int>>& w) {
      auto q = w.lock();
      return !q || q == queue;
    });
  }
}

}  // namespace tarvo::server
