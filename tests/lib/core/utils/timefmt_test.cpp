/*
 * Checks the time texts against the forms Go prints. Timestamp is tested by parsing and printing
 * back, the UTC helpers with fixed clock values, and GoDuration with a table that crosses each
 * change of unit.
 */
#include "lib/core/utils/timefmt.h"

#include <gtest/gtest.h>

namespace tarvo::utils {
namespace {

// A default Timestamp means the first instant of year 1, not the Unix epoch, and parsing that text
// must give the zero value back.
TEST(TimestampTest, ZeroTimeIsWrittenAsGoWritesIt) {
  Timestamp t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t.Rfc3339Nano(), "0001-01-01T00:00:00Z");
  auto parsed = Timestamp::ParseRfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
}

TEST(TimestampTest, RoundTripsKeepTheZoneAndFraction) {
  const char* cases[] = {"2026-12-16T08:48:46Z", "2026-12-16T10:48:46+02:00",
                         "2026-01-31T23:59:59.5-05:30", "2024-02-29T00:00:00.123456789Z"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto t = Timestamp::ParseRfc3339(c);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Rfc3339Nano(), c);
  }
  auto a = Timestamp::ParseRfc3339("2026-12-16T10:48:46+02:00");
  auto b = Timestamp::ParseRfc3339("2026-12-16T08:48:46Z");
  // Equal compares instants and not texts: 10:48:46 at +02:00 is 08:48:46 UTC.
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_EQ(a->unix_seconds(), 1797410926);
}

// Fields of the right shape are still range checked, so month 13 and 30 February fail, as does an
// offset without its colon.
TEST(TimestampTest, RejectsMalformedTexts) {
  const char* cases[] = {"",
                         "2026-12-16",
                         "2026-12-16T08:48:46",
                         "2026-13-01T00:00:00Z",
                         "2026-02-30T00:00:00Z",
                         "2026-12-16T08:48:46+0200",
                         "x026-12-16T08:48:46Z"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(Timestamp::ParseRfc3339(c));
  }
}

TEST(TimeTextTest, UtcWithFourDigitOffset) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1797410926));
  EXPECT_EQ(UtcDateTimeWithOffset(t), "2026-12-16T08:48:46+0000");
  // Fractions of a second are dropped, never rounded up.
  EXPECT_EQ(UtcRfc3339Seconds(t + std::chrono::milliseconds(999)), "2026-12-16T08:48:46Z");
  EXPECT_EQ(UtcRfc3339Seconds(std::chrono::system_clock::time_point()), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace tarvo::utils

namespace tarvo::utils {
namespace {

// Below a second the largest fitting unit carries a decimal fraction. From a minute up, lower
// units stay even when zero: 3605500 ms is 3600 s plus 5.5 s, printed as 1h0m5.5s.
TEST(GoDurationTest, PrintsAsGoDoes) {
  using namespace std::chrono;
  using namespace std::chrono_literals;
  struct Case {
    nanoseconds d;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {12345ns, "12.345\u00b5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {2250ms, "2.25s"},
      {1000000001ns, "1.000000001s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {3605500ms, "1h0m5.5s"},
      {-1500us, "-1.5ms"},
      {-90s, "-1m30s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GoDuration(c.d), c.text);
  }
}

}  // namespace
}  // namespace tarvo::utils
