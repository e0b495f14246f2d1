// Stop-signal delivery with real signals sent to this process (test_main blocks them first).
#include "lib/microservice/server/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;

std::optional<int> ReceiveWithin(Channel<int>& q, std::chrono::seconds limit = 10s) {
  return q.ReceiveUntil(Context(), std::chrono::steady_clock::now() + limit);
}

TEST(SignalsTest, EachStopSignalReachesItsSubscribers) {
  for (int sig : kStopSignals) {
    SCOPED_TRACE(sig);
    auto a = std::make_shared<Channel<int>>(1);
    auto b = std::make_shared<Channel<int>>(1);
    Notify(a, {sig});
    Notify(b, {1, 2, 3, 15});
    ASSERT_EQ(kill(getpid(), sig), 0);
    EXPECT_EQ(ReceiveWithin(*a), sig);
    EXPECT_EQ(ReceiveWithin(*b), sig);
    StopNotify(a);
    StopNotify(b);
  }
}

// Deliveries happen one signal after another on one watcher thread: once a later signal has
// arrived somewhere, every delivery of an earlier one is complete.
void SyncWithWatcher() {
  auto marker = std::make_shared<Channel<int>>(1);
  Notify(marker, {SIGHUP});
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_EQ(ReceiveWithin(*marker), SIGHUP);
  StopNotify(marker);
}

TEST(SignalsTest, RepeatedSubscriptionDeliversOnce) {
  auto q = std::make_shared<Channel<int>>(4);
  Notify(q, {SIGTERM, SIGTERM});
  Notify(q, {SIGTERM});
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(ReceiveWithin(*q), SIGTERM);
  StopNotify(q);
  SyncWithWatcher();
  EXPECT_EQ(q->Size(), 0u);
}

TEST(SignalsTest, NoDeliveryAfterStopNotifyOrToAFullQueue) {
  auto stopped = std::make_shared<Channel<int>>(1);
  auto full = std::make_shared<Channel<int>>(1);
  auto live = std::make_shared<Channel<int>>(1);
  Notify(stopped, {SIGQUIT});
  Notify(full, {SIGQUIT});
  Notify(live, {SIGQUIT});
  ASSERT_TRUE(full->TrySend(-1));
  StopNotify(stopped);

  ASSERT_EQ(kill(getpid(), SIGQUIT), 0);
  EXPECT_EQ(ReceiveWithin(*live), SIGQUIT);
  SyncWithWatcher();
  EXPECT_EQ(stopped->Size(), 0u);
  EXPECT_EQ(full->TryReceive(), -1);  // the old value; the signal was dropped, not queued
  EXPECT_EQ(full->Size(), 0u);
  StopNotify(full);
  StopNotify(live);
}

TEST(SignalsTest, DroppedQueueIsForgotten) {
  auto live = std::make_shared<Channel<int>>(1);
  Notify(live, {SIGINT});
  {
    auto gone = std::make_shared<Channel<int>>(1);
    Notify(gone, {SIGINT});
  }  // destroyed without StopNotify
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_EQ(ReceiveWithin(*live), SIGINT);
  StopNotify(live);
}

TEST(SignalsDeathTest, UnsubscribedSignalEndsTheProcessAsByDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          kill(getpid(), sig);
          // The watcher raises the default action; wait for it, bounded.
          for (int i = 0; i < 1000; ++i) usleep(10000);
          _exit(0);
        },
        ::testing::KilledBySignal(sig), "");
  }
}

}  // namespace
}  // namespace tarvo::server
