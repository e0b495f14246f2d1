/*
 * Converts the time texts of S3 answers into system_clock instants. Each parser first reduces the
 * text to seconds since the epoch, then passes them to Instant, which refuses what the clock
 * cannot represent; an empty optional is the sole sign of failure.
 */
#include "lib/core/awss3/times.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <string>

#include "lib/core/utils/timefmt.h"

namespace tarvo::awss3 {
namespace {

// The instant `seconds` + `nanos` after the epoch, or nothing when the clock cannot hold it
// (before 1677 or after 2262 for a clock counting nanoseconds): the conversion would overflow.
std::optional<std::chrono::system_clock::time_point> Instant(std::int64_t seconds,
                                                             std::int64_t nanos) {
  using std::chrono::duration_cast;
  using std::chrono::system_clock;
  // One second is left free at each end so that adding the nanos cannot overflow. On a nanosecond
  // clock the maximum is 9223372036 whole seconds, so kMax is 9223372035.
  constexpr std::int64_t kMin =
      duration_cast<std::chrono::seconds>(system_clock::duration::min()).count() + 1;
  constexpr std::int64_t kMax =
      duration_cast<std::chrono::seconds>(system_clock::duration::max()).count() - 1;
  if (seconds < kMin || seconds > kMax) return std::nullopt;
  return system_clock::time_point(duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

bool Number(std::string_view s, int& out) {
  if (s.empty()) return false;
  // from_chars skips no blanks and stops at the first non-digit, so the end test refuses "1x", and
  // " 1" fails outright.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseIsoTime(std::string_view text) {
  auto t = utils::Timestamp::ParseRfc3339(text);
  if (!t) return std::nullopt;
  return Instant(t->unix_seconds(), t->nanos());
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
  // "Wed, 16 Dec 2026 12:02:27 GMT": fixed positions after the day name and comma.
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto comma = text.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view s = text.substr(comma + 2);
  // The size is tested first, which keeps the fixed indexes in bounds. In "16 Dec 2026 12:02:27
  // GMT" the month is at 3, the year at 7 and the hour at 12; the day name is not looked at.
  if (s.size() != 24 || s[2] != ' ' || s[6] != ' ' || s[11] != ' ' || s[14] != ':' ||
      s[17] != ':' || s[20] != ' ' || s.substr(21) != "GMT") {
    return std::nullopt;
  }
  std::tm tm{};
  int month = -1;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (s.substr(3, 3) == kMonths[i]) month = static_cast<int>(i);
  }
  int year = 0;
  if (month < 0 || !Number(s.substr(0, 2), tm.tm_mday) || !Number(s.substr(7, 4), year) ||
      !Number(s.substr(12, 2), tm.tm_hour) || !Number(s.substr(15, 2), tm.tm_min) ||
      !Number(s.substr(18, 2), tm.tm_sec)) {
    return std::nullopt;
  }
  // Second 60 admits a leap second, which timegm carries into the next minute.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  tm.tm_mon = month;
  tm.tm_year = year - 1900;
  // timegm reads the fields as UTC; mktime would apply the local zone.
  return Instant(::timegm(&tm), 0);
}

}  // namespace tarvo::awss3
