// Delivery of the stop signals (hang-up, interrupt, quit, terminate) to queues, like Go's
// signal.Notify.
//
// `BlockStopSignals` must run in `main` before any thread starts: the four signals are then
// blocked in every thread and one watcher thread takes them with sigwaitinfo and hands each to
// the queues subscribed to it. A signal that no queue is subscribed to ends the process as
// its default action would.
#pragma once

#include <memory>
#include <vector>

#include "lib/core/contracts/channel.h"

namespace tarvo::server {

inline constexpr int kStopSignals[] = {1, 2, 3, 15};  // SIGHUP, SIGINT, SIGQUIT, SIGTERM

// Blocks the stop signals in the calling thread (and so in every thread it starts later) and
// starts the watcher. Idempotent.
void BlockStopSignals();

// Subscribes `queue` to `signals` (once per signal, however often it is called). A delivery
// that finds the queue full or closed is dropped, as Go drops it. Only the queue's weak
// reference is kept.
void Notify(const std::shared_ptr<Channel<int>>& queue, const std::vector<int>& signals);
// Unsubscribes `queue` from every signal. After it returns, no further value is delivered.
void StopNotify(const std::shared_ptr<Channel<int>>& queue);

}  // namespace tarvo::server
