#include "lib/core/contracts/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

namespace tarvo {
namespace {

using namespace std::chrono_literals;

TEST(TaskPoolTest, BlockingTasksDoNotWaitForEachOther) {
  TaskPool pool(30s);
  constexpr int kTasks = 8;
  // Every task waits until all have started: this ends only if each got its own thread.
  std::latch all_started(kTasks);
  std::latch all_done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    pool.Run([&] {
      all_started.arrive_and_wait();
      all_done.count_down();
    });
  }
  all_done.wait();
}

TEST(TaskPoolTest, AnIdleWorkerIsReusedAndSurvivesAThrowingTask) {
  TaskPool pool(30s);
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    std::latch done(1);
    pool.Run([&, i] {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      done.count_down();
      if (i % 2 == 0) throw std::runtime_error("task failure");
    });
    done.wait();
    // Give the worker time to return to the idle list before the next task.
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(threads.size(), 1u);
}

TEST(TaskPoolTest, AWorkerIdleLongerThanTheIdleTimeEnds) {
  TaskPool pool(std::chrono::seconds(0));
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    std::latch done(1);
    pool.Run([&] {
      ++ran;
      done.count_down();
    });
    done.wait();
  }
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace tarvo
