#include "lib/microservice/server/signals.h"

#include <signal.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

namespace tarvo::server {
namespace {

struct Subscriptions {
  // Held while a signal is handed out, so that StopNotify cannot return while a delivery to
  // the queue is still under way.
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

void DefaultAction(int sig) {
  // Nobody listens: act as the default disposition would (end the process).
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
}

void Deliver(int sig) {
  bool delivered_to_someone = false;
  {
    std::lock_guard lock(Subs().mu);
    auto it = Subs().by_signal.find(sig);
    if (it != Subs().by_signal.end()) {
      for (auto& w : it->second) {
        if (auto q = w.lock()) {
          delivered_to_someone = true;
          q->TrySend(sig);  // never blocks
        }
      }
    }
  }
  if (!delivered_to_someone) DefaultAction(sig);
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
  if (!queue) return;
  BlockStopSignals();  // no-op when main did it, as it must
  std::lock_guard lock(Subs().mu);
  for (int s : signals) {
    auto& list = Subs().by_signal[s];
    std::erase_if(list, [](const std::weak_ptr<Channel<int>>& w) { return w.expired(); });
    bool already = std::any_of(list.begin(), list.end(), [&](const std::weak_ptr<Channel<int>>& w) {
      return w.lock() == queue;
    });
    if (!already) list.push_back(queue);
  }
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
