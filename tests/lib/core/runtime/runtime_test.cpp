// The runtime's blocking pool, timers and shutdown, and background tasks, with real threads.
#include "lib/core/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "lib/core/contracts/channel.h"
#include "lib/core/runtime/task.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// Polls `done` every 5 ms for at most 10 s.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// A gate that blocked tasks wait on; opened once, every wait bounded.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  void Wait() {
    ++entered;
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(RuntimeTest, BlockingTasksRunSideBySideUpToTheBoundThenQueueThenAreRefused) {
  Runtime rt({.io_threads = 1, .blocking_threads = 3, .blocking_queue = 2});
  Gate gate;
  std::atomic<int> finished{0};
  auto task = [&] {
    gate.Wait();
    ++finished;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt.TryPost(task)) << i;
  // All three run at once: none waits for another.
  ASSERT_TRUE(Eventually([&] { return gate.entered.load() == 3; }));
  EXPECT_EQ(rt.ThreadCount(), 1u + 3u);
  // Two more wait in the queue; the next one is refused at once.
  EXPECT_TRUE(rt.TryPost(task));
  EXPECT_TRUE(rt.TryPost(task));
  EXPECT_FALSE(rt.TryPost(task));
  EXPECT_EQ(rt.ThreadCount(), 1u + 3u);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return finished.load() == 5; }));
  // Room again.
  std::atomic<bool> ran{false};
  EXPECT_TRUE(rt.TryPost([&] { ran = true; }));
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

TEST(RuntimeTest, AThrowingTaskLeavesThePoolUsableAndIdleThreadsEnd) {
  Runtime rt({.io_threads = 2, .blocking_threads = 4, .idle_time = 50ms});
  ASSERT_TRUE(rt.TryPost([] { throw std::runtime_error("boom"); }));
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rt.TryPost([&] { ++ran; }));
  ASSERT_TRUE(Eventually([&] { return ran.load() == 10; }));
  // Back to the I/O threads alone once the workers have been idle for the idle time.
  EXPECT_TRUE(Eventually([&] { return rt.ThreadCount() == 2; }));
}

TEST(RuntimeTest, TimersRunAfterTheirDelayAndCancelledOnesNever) {
  Runtime rt({.io_threads = 1});
  Channel<int> fired(4);
  const auto start = std::chrono::steady_clock::now();
  rt.After(30ms, [&] { fired.TrySend(1); });
  auto cancelled = rt.After(20ms, [&] { fired.TrySend(2); });
  cancelled.Cancel();
  EXPECT_FALSE(cancelled.Pending());
  auto first = fired.ReceiveUntil(Context(), std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_FALSE(fired.ReceiveUntil(Context(), std::chrono::steady_clock::now() + 100ms));
}

TEST(RuntimeTest, StopWaitsForRunningTasksDropsTimersAndJoinsEveryThread) {
  auto rt = std::make_unique<Runtime>(Runtime::Options{.io_threads = 2, .blocking_threads = 2});
  std::atomic<bool> task_done{false}, timer_ran{false};
  std::latch started(1);
  ASSERT_TRUE(rt->TryPost([&] {
    started.count_down();
    std::this_thread::sleep_for(100ms);
    task_done = true;
  }));
  started.wait();
  rt->After(1h, [&] { timer_ran = true; });
  rt->Stop();
  EXPECT_TRUE(task_done.load());  // the task under way finished before Stop returned
  EXPECT_EQ(rt->ThreadCount(), 0u);
  EXPECT_FALSE(rt->TryPost([] {}));
  auto late = rt->After(1ms, [&] { timer_ran = true; });
  EXPECT_FALSE(late.Pending());
  rt.reset();
  EXPECT_FALSE(timer_ran.load());
}

TEST(RuntimeTest, ContextDeadlinesFireOnTheProcessRuntime) {
  // The test program's runtime is process-wide: a deadline's callback runs on its I/O thread.
  ASSERT_NE(Runtime::Current(), nullptr);
  auto [ctx, cancel] = Context::WithTimeout(Context(), 30ms);
  Channel<std::thread::id> on(1);
  auto reg = ctx.OnCancel([&] { on.TrySend(std::this_thread::get_id()); });
  auto id = on.ReceiveUntil(Context(), std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(id.has_value());
  EXPECT_NE(*id, std::this_thread::get_id());
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  cancel();
}

TEST(BackgroundTaskTest, StopCancelsTheTaskContextAndJoins) {
  std::atomic<bool> saw_done{false};
  BackgroundTask task("test task");
  task.Start(Context(), [&](const Context& ctx) {
    ctx.Wait();
    saw_done = ctx.Done();
  });
  EXPECT_TRUE(task.Running());
  task.Stop();
  EXPECT_FALSE(task.Running());
  EXPECT_TRUE(saw_done.load());
  task.Stop();  // idempotent
}

TEST(BackgroundTaskTest, EndsWithItsParentAndCanBeStartedAgain) {
  auto [parent, cancel_parent] = Context::WithCancel(Context());
  std::atomic<int> runs{0};
  BackgroundTask task("test task");
  auto body = [&](const Context& ctx) {
    ++runs;
    ctx.Wait();
  };
  task.Start(parent, body);
  task.Start(parent, body);  // the first run is stopped and joined first
  EXPECT_TRUE(Eventually([&] { return runs.load() == 2; }));
  cancel_parent();
  task.Stop();
  EXPECT_EQ(runs.load(), 2);

  BackgroundTask throwing("throwing task");
  throwing.Start(Context(), [](const Context&) { throw std::runtime_error("boom"); });
  throwing.Stop();  // the exception stayed in the task
}

TEST(TaskGroupTest, RunsSideBySideReapsFinishedOnesAndStopCancelsAndJoinsTheRest) {
  TaskGroup group("test group");
  std::atomic<int> ended{0};
  // Two long tasks at once, each ended only by its context.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(group.Go(Context(), [&](const Context& ctx) {
      ctx.Wait();
      ++ended;
    }));
  }
  // Short ones finish on their own and are joined by later starts.
  std::atomic<int> short_runs{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.Go(Context(), [&](const Context&) { ++short_runs; }));
  }
  EXPECT_TRUE(Eventually([&] { return short_runs.load() == 3 && group.Running() == 2; }));
  ASSERT_TRUE(group.Go(Context(), [](const Context&) { throw std::runtime_error("boom"); }));
  EXPECT_TRUE(Eventually([&] { return group.Running() == 2; }));
  EXPECT_EQ(ended.load(), 0);

  group.Stop();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(group.Running(), 0u);
  // A stopped group runs nothing more.
  std::atomic<bool> ran{false};
  EXPECT_FALSE(group.Go(Context(), [&](const Context&) { ran = true; }));
  group.Stop();  // idempotent
  EXPECT_FALSE(ran.load());
}

TEST(TaskGroupTest, TasksEndWithTheirParentContext) {
  auto [parent, cancel_parent] = Context::WithCancel(Context());
  TaskGroup group("test group");
  std::atomic<int> ended{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(group.Go(parent, [&](const Context& ctx) {
      ctx.Wait();
      ++ended;
    }));
  }
  cancel_parent();
  EXPECT_TRUE(Eventually([&] { return ended.load() == 2 && group.Running() == 0; }));
}

}  // namespace
}  // namespace tarvo
