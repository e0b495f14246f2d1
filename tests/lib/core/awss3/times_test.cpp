#include "lib/core/awss3/times.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvo::awss3 {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// 2026-12-16T12:02:27Z
const system_clock::time_point kWhen = system_clock::from_time_t(1797422547);

TEST(AwsTimesTest, IsoTime) {
  struct Case {
    std::string in;
    std::optional<system_clock::time_point> want;
  } cases[] = {
      {"2026-12-16T12:02:27.000Z", kWhen},
      {"2026-12-16T12:02:27Z", kWhen},
      {"2026-12-16T12:02:27.250Z", kWhen + milliseconds(250)},
      {"2026-12-16T14:02:27+02:00", kWhen},
      {"2026-12-16 12:02:27", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseIsoTime(c.in), c.want);
  }
}

TEST(AwsTimesTest, HttpDate) {
  struct Case {
    std::string in;
    std::optional<system_clock::time_point> want;
  } cases[] = {
      {"Wed, 16 Dec 2026 12:02:27 GMT", kWhen},
      {"Thu, 01 Jan 1970 00:00:00 GMT", system_clock::from_time_t(0)},
      {"Wed, 16 Foo 2026 12:02:27 GMT", std::nullopt},
      {"Wed, 16 Dec 2026 12:02:27 CET", std::nullopt},
      {"Wed, 16 Dec 2026 25:02:27 GMT", std::nullopt},
      {"Wed, 1x Dec 2026 12:02:27 GMT", std::nullopt},
      {"16 Dec 2026 12:02:27 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseHttpDate(c.in), c.want);
  }
}

// An instant that the system clock cannot hold (it counts nanoseconds: 1677 to 2262) is
// refused rather than wrapped around into another one.
TEST(AwsTimesTest, InstantsBeyondTheClockAreRefused) {
  struct Case {
    std::string in;
    std::optional<system_clock::time_point> want;
  } cases[] = {
      {"1012-03-01T10:20:30.000Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59.999999999Z", std::nullopt},
      {"1678-01-01T00:00:00Z", system_clock::from_time_t(-9214560000)},
      {"2262-01-01T00:00:00Z", system_clock::from_time_t(9214646400)},
      {"Mon, 01 Jan 1012 10:20:30 GMT", std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
      {"Sun, 01 Jan 2262 00:00:00 GMT", system_clock::from_time_t(9214646400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.in.find("GMT") == std::string::npos ? ParseIsoTime(c.in) : ParseHttpDate(c.in),
              c.want);
  }
}

}  // namespace
}  // namespace tarvo::awss3
