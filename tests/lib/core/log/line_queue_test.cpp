#include "lib/core/log/line_queue.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "capture.h"

namespace tarvo::log {
namespace {

// Collects what the queue hands over.
struct Collected {
  std::mutex mu;
  std::string text;
  int batches = 0;

  LineQueue::Sink Sink() {
    return [this](std::string_view batch) {
      std::lock_guard lock(mu);
      text.append(batch);
      ++batches;
    };
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  int Batches() {
    std::lock_guard lock(mu);
    return batches;
  }
};

TEST(LineQueueTest, ConcurrentProducersKeepTheirOrderAndLoseNothing) {
  Collected got;
  LineQueue q(got.Sink());
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&q, t] {
      // Some lines are written out by their caller, the rest by the queue's thread.
      for (int i = 0; i < 1000; ++i) q.Push(fmt::format("{} {}\n", t, i), i % 50 == 7);
    });
  }
  for (auto& p : producers) p.join();
  q.Drain();
  std::map<int, int> next;
  int lines = 0;
  for (const auto& line : testing::Lines(got.Text())) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2) << line;
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 4000);
}

TEST(LineQueueTest, WaitingPushIsHandedOverBeforeItReturns) {
  Collected got;
  LineQueue::Limits limits;
  limits.gather = std::chrono::hours(1);  // only the wait may end the gathering
  LineQueue q(got.Sink(), limits);
  q.Push("first\n", false);
  q.Push("second\n", true);
  EXPECT_EQ(got.Text(), "first\nsecond\n");
}

TEST(LineQueueTest, LinesAreGatheredIntoOneBatch) {
  Collected got;
  LineQueue::Limits limits;
  limits.gather = std::chrono::hours(1);
  LineQueue q(got.Sink(), limits);
  for (int i = 0; i < 100; ++i) q.Push("line\n", false);
  q.Drain();
  EXPECT_EQ(got.Batches(), 1);
  EXPECT_EQ(testing::Lines(got.Text()).size(), 100u);
}

TEST(LineQueueTest, FullBufferMakesTheProducerWait) {
  Collected got;
  LineQueue::Limits limits;
  limits.gather = std::chrono::hours(1);
  limits.max_pending = 4;
  LineQueue q(got.Sink(), limits);
  for (int i = 0; i < 20; ++i) {
    q.Push(fmt::format("line {}\n", i), false);  // longer than the limit: handed over at once
    EXPECT_EQ(testing::Lines(got.Text()).size(), static_cast<std::size_t>(i + 1));
  }
}

TEST(LineQueueTest, DestructionHandsOverWhatIsPending) {
  Collected got;
  {
    LineQueue::Limits limits;
    limits.gather = std::chrono::hours(1);
    LineQueue q(got.Sink(), limits);
    q.Push("a\n", false);
    q.Push("b\n", false);
  }
  EXPECT_EQ(got.Text(), "a\nb\n");
}

TEST(LineQueueTest, NormalExitWritesPendingLines) {
  // A fresh process: this one already runs the threads of other tests' loggers. The child
  // runs this test again from the start, so it finds the file's path in the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kPathVariable = "TARVO_LINE_QUEUE_EXIT_FILE";
  std::optional<tarvo::testing::TempDir> dir;
  std::string path;
  if (const char* inherited = std::getenv(kPathVariable)) {
    path = inherited;
  } else {
    dir.emplace();
    path = *dir / "exit.log";
    ::setenv(kPathVariable, path.c_str(), 1);
  }
  EXPECT_EXIT(
      {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        LineQueue::Limits limits;
        limits.gather = std::chrono::hours(1);
        // Never destroyed, like a process-wide logger's queue.
        static LineQueue* q = new LineQueue(
            [fd](std::string_view b) { (void)!::write(fd, b.data(), b.size()); }, limits);
#if defined(__SANITIZE_ADDRESS__)
        __lsan_ignore_object(q);  // left alive on purpose: exit must flush it
#endif
        q->Push("written at exit\n", false);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv(kPathVariable);
  EXPECT_EQ(tarvo::testing::ReadFile(path), "written at exit\n");
}

}  // namespace
}  // namespace tarvo::log
