#include "lib/core/contracts/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarvo {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline());
}

TEST(ContextTest, CancelReachesEveryDescendantButNotTheParent) {
  auto [parent, cancel_parent] = Context::WithCancel(Context());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto grandchild = child.WithValue("k", 1);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  cancel_parent();
  EXPECT_TRUE(parent.Err().Is(ContextCanceled()));
}

TEST(ContextTest, ChildOfADoneParentIsDoneAtOnce) {
  auto [parent, cancel] = Context::WithCancel(Context());
  cancel();
  auto [child, c2] = Context::WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, DeadlineCancelsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context(), 30ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_TRUE(ctx.WaitFor(5s));  // wakes at the deadline, long before 5 s
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded()));
  auto [child, c2] = Context::WithCancel(ctx);
  EXPECT_TRUE(child.Err().Is(DeadlineExceeded()));
}

TEST(ContextTest, ChildKeepsTheEarlierDeadline) {
  auto [parent, c1] = Context::WithTimeout(Context(), 1h);
  auto [child, c2] = Context::WithTimeout(parent, 2h);
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
}

TEST(ContextTest, ValuesShadowAndLookUpByType) {
  Context c = Context().WithValue("id", std::string("0000042")).WithValue("prod", true);
  auto c2 = c.WithValue("id", std::string("1200123"));
  ASSERT_NE(c.Value<std::string>("id"), nullptr);
  EXPECT_EQ(*c.Value<std::string>("id"), "0000042");
  EXPECT_EQ(*c2.Value<std::string>("id"), "1200123");
  EXPECT_EQ(c2.Value<int>("id"), nullptr);  // other type
  EXPECT_TRUE(*c2.Value<bool>("prod"));
  EXPECT_EQ(c2.Value<bool>("none"), nullptr);
}

TEST(ContextTest, OnCancelRunsOnceAndNotAfterWithdrawal) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::atomic<int> kept{0}, withdrawn{0};
  auto reg = ctx.OnCancel([&] { ++kept; });
  {
    auto gone = ctx.OnCancel([&] { ++withdrawn; });
  }
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(withdrawn, 0);
  std::atomic<int> late{0};
  auto after = ctx.OnCancel([&] { ++late; });  // already done: runs at once
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, WaitReturnsWhenCancelledFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

}  // namespace
}  // namespace tarvo
