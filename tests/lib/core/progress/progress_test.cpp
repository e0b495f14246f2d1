/*
 * Checks the table of running service operations and the log lines written about them. A Scope
 * opens an entry for a service, SetStep and SetBytes or Report update it, and Snapshot returns
 * copies ordered by name. The table is shared by the whole process, so the tests use different
 * service names and let their scopes close.
 */
#include "lib/core/progress/progress.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "lib/microservice/server/log_capture.h"

namespace tarvo::progress {
namespace {

// An interval of zero turns the log lines off.
constexpr std::chrono::seconds kNoLines{0};

TEST(ProgressTest, NestedScopesShareOneEntryThatTheLastOneEnds) {
  ASSERT_TRUE(Snapshot().empty());
  {
    Scope change("b-ms", "download");
    SetBytes("b-ms", 10, 100, kNoLines);
    {
      // Leaving this inner scope must not remove the entry, because the outer one still holds it.
      // The step set inside also outlives it.
      Scope download("b-ms");  // a download inside the change keeps its step
      ASSERT_EQ(Snapshot().size(), 1u);
      EXPECT_EQ(Snapshot()[0].step, "download");
      SetStep("b-ms", "unpack");
    }
    auto entries = Snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].service, "b-ms");
    EXPECT_EQ(entries[0].step, "unpack");
    EXPECT_EQ(entries[0].bytes_received, 10);
    EXPECT_EQ(entries[0].bytes_total, 100);
    {
      Scope other("a-ms", "install");
      auto both = Snapshot();
      ASSERT_EQ(both.size(), 2u);
      EXPECT_EQ(both[0].service, "a-ms");  // ordered by name
      EXPECT_EQ(both[1].service, "b-ms");
    }
  }
  EXPECT_TRUE(Snapshot().empty());
  // Without an entry nothing is made.
  SetStep("c-ms", "stop");
  SetBytes("c-ms", 1, 2, kNoLines);
  Report(WithService(Context(), "c-ms", kNoLines), 1, 2);
  EXPECT_TRUE(Snapshot().empty());
}

TEST(ProgressTest, ByteReportsWriteALineEveryFewSecondsAtMost) {
  struct Case {
    const char* seconds;
    int lines;
  } cases[] = {{"0", 0}, {"3600", 0}};
  // Zero disables lines and 3600 is too long to elapse, so the first report does not write one by
  // itself. The byte count still advances with each report, up to 1000 * 1000.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    httpserver::testing::ScopedLogCapture log;
    Scope entry("d-ms", "download");
    const Context ctx = WithService(Context(), "d-ms", LogInterval(c.seconds));
    for (int i = 1; i <= 1000; ++i) Report(ctx, i * 1000, 1000000);
    EXPECT_EQ(log->CountContaining(log::Level::Info, "progress of d-ms"), c.lines);
    EXPECT_EQ(Snapshot()[0].bytes_received, 1000000);
  }
}

TEST(ProgressTest, LogIntervalFollowsTheSettingText) {
  struct Case {
    const char* text;
    std::int64_t seconds;
  } cases[] = {{"0", 0}, {"7", 7}, {"5", 5}, {"", 5}, {"soon", 5}, {"-1", 5}};
  // Empty, non-numeric and negative texts fall back to 5 seconds, while "0" is kept as a valid
  // setting.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LogInterval(c.text).count(), c.seconds);
  }
}

TEST(ProgressTest, ALineFollowsOnlyAfterTheInterval) {
  httpserver::testing::ScopedLogCapture log;
  Scope entry("e-ms", "download");
  const Context ctx = WithService(Context(), "e-ms", LogInterval("1"));
  Report(ctx, 1, 10);
  // Slightly longer than the one-second interval, so the next report is due a line.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Report(ctx, 5, 10);
  Report(ctx, 6, 10);  // right after a line: none
  // The report of 5 must write a line. The upper bound of two leaves room for one from the first
  // report on a slow machine, and the last check rules out one for 6.
  const int lines = log->CountContaining(log::Level::Info, "progress of e-ms: download, ");
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 2);
  EXPECT_EQ(log->CountContaining(log::Level::Info, "progress of e-ms: download, 6 of"), 0);
}

}  // namespace
}  // namespace tarvo::progress
