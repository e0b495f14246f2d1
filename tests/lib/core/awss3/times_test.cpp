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

}  // namespace
}  // namespace tarvo::awss3
