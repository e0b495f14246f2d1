/*
 * Exercises a one-time gate: threads block in Wait until some thread calls Close, after which it
 * stays open. Close reports whether this call opened it, and Wait with a context reports whether
 * the gate was open or the context ended first.
 */
#include "models/secure_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <thread>
#include <vector>

namespace tarvo::models {
namespace {

using namespace std::chrono_literals;

TEST(SecureChannelTest, WaitReturnsOnceAnotherThreadCloses) {
  SecureChannel gate;
  EXPECT_FALSE(gate.IsClosed());
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 4; ++i) {
    // A future from std::async blocks in its destructor until its thread ends. The gate is
    // declared before the waiters, so it outlives them.
    waiters.push_back(std::async(std::launch::async, [&gate] { gate.Wait(); }));
  }
  for (auto& w : waiters) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(gate.Close());
  for (auto& w : waiters) EXPECT_EQ(w.wait_for(10s), std::future_status::ready);
  gate.Wait();  // an open gate does not block
  EXPECT_TRUE(gate.IsClosed());
}

TEST(SecureChannelTest, ConcurrentClosesOpenTheGateExactlyOnce) {
  constexpr int kThreads = 16;
  SecureChannel gate;
  std::barrier start(kThreads);
  std::atomic<int> opened{0};
  {
    std::vector<std::jthread> closers;
    for (int i = 0; i < kThreads; ++i) {
      closers.emplace_back([&] {
        // The barrier releases the 16 threads together, so that their Close calls overlap.
        start.arrive_and_wait();
        if (gate.Close()) ++opened;
      });
    }
  }
  // The jthreads joined at the end of the block above, so the count is final.
  EXPECT_EQ(opened.load(), 1);
  EXPECT_TRUE(gate.IsClosed());
  EXPECT_FALSE(gate.Close());
  EXPECT_TRUE(gate.Wait(Context::Background()));
}

TEST(SecureChannelTest, WaitWithContextGivesUpWhenTheContextEnds) {
  SecureChannel gate;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto waiter = std::async(std::launch::async, [&gate, ctx = ctx] { return gate.Wait(ctx); });
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  // Giving up on a wait leaves the gate shut for others.
  EXPECT_FALSE(gate.IsClosed());

  auto [expired, cancel2] = Context::WithTimeout(Context::Background(), 1ms);
  EXPECT_FALSE(gate.Wait(expired));
  cancel2();

  gate.Close();
  auto [done, cancel3] = Context::WithCancel(Context::Background());
  cancel3();
  EXPECT_TRUE(gate.Wait(done));  // an open gate wins even over an ended context
}

}  // namespace
}  // namespace tarvo::models
