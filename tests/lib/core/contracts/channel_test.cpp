#include "lib/core/contracts/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarvo {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, BufferedKeepsOrderAndDropsWhenFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_FALSE(ch.TryReceive());
}

TEST(ChannelTest, UnbufferedSendWaitsForTheReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody is waiting
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent);  // still waiting for a receiver
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(ChannelTest, UnbufferedSendGivesUpWhenTheContextEnds) {
  Channel<int> ch(0);
  auto [ctx, cancel] = Context::WithTimeout(Context(), 30ms);
  EXPECT_FALSE(ch.Send(1, ctx));
  EXPECT_FALSE(ch.TryReceive());  // the value was withdrawn
}

TEST(ChannelTest, ReceiveGivesUpOnCancelDeadlineAndClose) {
  Channel<int> ch(1);
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(ch.Receive(ctx));
  t.join();
  EXPECT_FALSE(ch.ReceiveUntil(Context(), std::chrono::steady_clock::now() + 20ms));
  ch.TrySend(5);
  ch.Close();
  EXPECT_EQ(ch.Receive(), 5);  // drained before reporting the close
  EXPECT_FALSE(ch.Receive());
  EXPECT_FALSE(ch.Send(6));
}

}  // namespace
}  // namespace tarvo
