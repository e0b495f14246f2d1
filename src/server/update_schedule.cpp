#include "server/update_schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>
#include <string_view>

#include "config/service_config.h"
#include "lib/core/utils/quote.h"

namespace tarvo::server {

namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr std::int64_t kSecondsPerDay = 86400;
// A month day beyond this (about 27,000 years of days) behaves as this, so that the date
// arithmetic stays far from overflow.
constexpr std::int64_t kMaxMonthDay = 10'000'000;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date with month 1..12 (any day count).
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + (d - 1);
}

struct Civil {
  std::int64_t year = 1970, month = 1, day = 1;  // month 1..12 once normalised
  std::int64_t hour = 0, minute = 0, second = 0;
  int weekday = 4;  // 0 Sunday
};

Civil CivilFromSeconds(std::int64_t local) {
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  const std::int64_t secs = local - days * kSecondsPerDay;
  const std::int64_t z = days + 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = secs / 3600;
  c.minute = secs / 60 % 60;
  c.second = secs % 60;
  c.weekday = static_cast<int>(FloorMod(days + 4, 7));
  return c;
}

// Seconds of the local wall clock (as if it were UTC) for fields that may be out of range:
// 31 April is 1 May, month 13 is January of the next year, hour -1 is 23:00 the day before.
std::int64_t LocalSeconds(std::int64_t year, std::int64_t month, std::int64_t day,
                          std::int64_t hour, std::int64_t minute, std::int64_t second) {
  const std::int64_t months = year * 12 + (month - 1);
  const std::int64_t y = FloorDiv(months, 12);
  const std::int64_t m = FloorMod(months, 12) + 1;
  return DaysFromCivil(y, m, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

Civil ToLocal(ScheduleTime t, const TimeZone& zone) {
  const sys_seconds s = std::chrono::floor<seconds>(t);
  const std::int64_t off = zone.At(s).utc_offset.count();
  return CivilFromSeconds(s.time_since_epoch().count() + off);
}

// The instant a local wall-clock time names. A time the clock skips (spring forward) is read
// with the offset before the change, so it moves forward by the skipped length; a time the
// clock shows twice (fall back) is its first occurrence.
ScheduleTime FromLocal(std::int64_t local, const TimeZone& zone) {
  const sys_seconds l{seconds(local)};
  // The real instant lies within 14 hours of the wall-clock value read as UTC, so the offsets
  // a day either side are those before and after any change near it.
  const seconds before = zone.At(l - std::chrono::hours(24)).utc_offset;
  const seconds after = zone.At(l + std::chrono::hours(24)).utc_offset;
  const sys_seconds ua = l - before;
  const sys_seconds ub = l - after;
  const bool va = zone.At(ua).utc_offset == before;
  const bool vb = zone.At(ub).utc_offset == after;
  sys_seconds u = ua;
  if (va && vb) {
    u = std::min(ua, ub);
  } else if (vb) {
    u = ub;
  }
  return ScheduleTime(std::chrono::duration_cast<microseconds>(u.time_since_epoch()));
}

ScheduleTime AtLocal(std::int64_t year, std::int64_t month, std::int64_t day, const RunTimeOfDay& t,
                     const TimeZone& zone) {
  return FromLocal(LocalSeconds(year, month, day, t.hour, t.minute, t.second), zone);
}

// Go's strconv.Atoi: an optional sign and decimal digits, nothing else; none when it is not a
// number (or out of range).
std::optional<std::int64_t> Atoi(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

// Switches of the process's TZ happen under this lock, and every lookup of this file takes it.
std::mutex& ZoneMutex() {
  static std::mutex mu;
  return mu;
}

ZoneOffset CLibraryOffset(sys_seconds t) {
  const std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  if (::localtime_r(&tt, &tm) == nullptr) return {};
  return {seconds(tm.tm_gmtoff), tm.tm_zone != nullptr ? tm.tm_zone : ""};
}

class CLibraryLocalZone final : public TimeZone {
 public:
  ZoneOffset At(sys_seconds t) const override {
    std::lock_guard lock(ZoneMutex());
    return CLibraryOffset(t);
  }
};

const std::time_t kProcessStartUnix = std::time(nullptr);

}  // namespace

ScheduleTime ZeroScheduleTime() {
  return ScheduleTime(std::chrono::duration_cast<microseconds>(seconds(-62135596800)));
}

ScheduleTime ToScheduleTime(std::chrono::system_clock::time_point now) {
  return std::chrono::time_point_cast<microseconds>(now);
}

UpdateSettings UpdateSettings::FromConfig(const config::ServiceConfig& config) {
  UpdateSettings s;
  s.auto_update = config.AutoUpdate;
  s.month_day = config.MonthDay;
  s.week_day = config.WeekDay;
  s.run_time = config.RunTime;
  s.random_time = config.RandomTime;
  return s;
}

std::string RunTimeOfDay::Text() const {
  return fmt::format("{:02d}:{:02d}:{:02d}", hour, minute, second);
}

RunTimeOfDay GetRunTime(const UpdateSettings& settings) {
  // At most three parts, as Go's SplitN: a third part keeps whatever follows the second ":".
  std::vector<std::string_view> parts;
  std::string_view rest = settings.run_time;
  while (parts.size() < 2) {
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) break;
    parts.push_back(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  parts.push_back(rest);
  std::int64_t v[3] = {0, 0, 0};
  for (std::size_t i = 0; i < parts.size(); ++i) v[i] = Atoi(parts[i]).value_or(0);
  RunTimeOfDay t;
  t.hour = static_cast<int>(v[0] % 24);
  t.minute = static_cast<int>(v[1] % 60);
  t.second = static_cast<int>(v[2] % 60);
  if (settings.random_time) {
    t.minute = 0;
    t.second = 0;
  }
  return t;
}

const TimeZone& LocalTimeZone() {
  static const CLibraryLocalZone zone;
  return zone;
}

Result<NamedTimeZone> NamedTimeZone::Open(const std::string& name) {
  const char* dir = std::getenv("TZDIR");
  const std::filesystem::path base = dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
  std::error_code ec;
  const bool plain = !name.empty() && name.front() != '/' && name.find("..") == std::string::npos;
  if (!plain || !std::filesystem::is_regular_file(base / name, ec)) {
    return Fail(Error::New("unknown time zone: " + utils::Quote(name)));
  }
  return NamedTimeZone(name);
}

ZoneOffset NamedTimeZone::At(sys_seconds t) const {
  std::lock_guard lock(ZoneMutex());
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", name_.c_str(), 1);
  ::tzset();
  ZoneOffset off = CLibraryOffset(t);
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  return off;
}

RandomIntn ProcessRandom() {
  return [](int n) {
    static std::mutex mu;
    static std::mt19937_64 gen(static_cast<std::uint64_t>(kProcessStartUnix));
    if (n <= 0) return 0;
    std::lock_guard lock(mu);
    return std::uniform_int_distribution<int>(0, n - 1)(gen);
  };
}

ScheduleTime NextUpdateTime(ScheduleTime now, bool after_run, const UpdateSettings& settings,
                            const TimeZone& zone, const RandomIntn& random) {
  ScheduleTime base = now;
  if (after_run) {
    base += std::chrono::minutes(1);
    if (settings.random_time) base += std::chrono::hours(1);
  }
  const RunTimeOfDay t = GetRunTime(settings);
  const Civil b = ToLocal(base, zone);
  const ScheduleTime today = AtLocal(b.year, b.month, b.day, t, zone);

  std::optional<ScheduleTime> next;
  if (settings.month_day > 0) {
    const std::int64_t day = std::min(settings.month_day, kMaxMonthDay);
    ScheduleTime monthly = AtLocal(b.year, b.month, day, t, zone);
    if (monthly < base) monthly = AtLocal(b.year, b.month + 1, day, t, zone);
    next = monthly;
  }

  const int today_weekday = ToLocal(today, zone).weekday;
  const std::size_t n = std::min<std::size_t>(settings.week_day.size(), 7);
  std::optional<ScheduleTime> weekly;
  for (std::size_t d = 0; d < n; ++d) {
    if (!settings.week_day[d]) continue;
    int offset = static_cast<int>(d) - today_weekday;
    if (offset < 0) offset += 7;
    ScheduleTime candidate = AtLocal(b.year, b.month, b.day + offset, t, zone);
    if (candidate < base) candidate = AtLocal(b.year, b.month, b.day + offset + 7, t, zone);
    if (!weekly || candidate < *weekly) weekly = candidate;
  }
  if (weekly && (!next || *weekly < *next)) next = weekly;

  if (!settings.random_time) return next.value_or(ZeroScheduleTime());
  const int minute = random(60);
  const int second = random(60);
  if (!next) {
    // The zero time stamp is a UTC stamp: its minute and second are set in UTC.
    return ZeroScheduleTime() + std::chrono::minutes(minute) + seconds(second);
  }
  const Civil c = ToLocal(*next, zone);
  return FromLocal(LocalSeconds(c.year, c.month, c.day, c.hour, minute, second), zone);
}

bool BeforeOrEqual(ScheduleTime a, ScheduleTime b) {
  return std::chrono::floor<std::chrono::minutes>(a) <= std::chrono::floor<std::chrono::minutes>(b);
}

std::optional<microseconds> UpdateTimerDelay(ScheduleTime next, ScheduleTime now) {
  if (BeforeOrEqual(next, now)) return std::nullopt;
  return next - now;
}

std::string FormatScheduleTime(ScheduleTime t, const TimeZone& zone) {
  // The zero time stamp (with or without a random minute and second) is written in UTC.
  const bool zero_day = t < ZeroScheduleTime() + std::chrono::days(1);
  const sys_seconds s = std::chrono::floor<seconds>(t);
  const ZoneOffset off = zero_day ? ZoneOffset{seconds(0), "UTC"} : zone.At(s);
  const Civil c = CivilFromSeconds(s.time_since_epoch().count() + off.utc_offset.count());
  std::string text = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month,
                                 c.day, c.hour, c.minute, c.second);
  const std::int64_t micros = (t - s).count();
  if (micros != 0) {
    std::string frac = fmt::format("{:06d}", micros);
    while (frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  const std::int64_t o = off.utc_offset.count();
  const std::int64_t ao = o < 0 ? -o : o;
  text += fmt::format(" {}{:02d}{:02d}", o < 0 ? '-' : '+', ao / 3600, ao / 60 % 60);
  // Go writes the numeric offset where a zone has no abbreviation.
  std::string abbr = off.abbreviation;
  if (abbr.empty())
    abbr = fmt::format("{}{:02d}{:02d}", o < 0 ? '-' : '+', ao / 3600, ao / 60 % 60);
  return text + " " + abbr;
}

std::vector<std::string> UpdateStatusLines(const UpdateSettings& settings, ScheduleTime next,
                                           const TimeZone& zone) {
  static constexpr const char* kDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                           "Thursday", "Friday", "Saturday"};
  std::vector<std::string> lines;
  lines.push_back(fmt::format("auto update status: {}", settings.auto_update ? "ON" : "OFF"));
  if (!settings.auto_update) return lines;
  std::string days;
  const std::size_t n = std::min<std::size_t>(settings.week_day.size(), 7);
  for (std::size_t d = 0; d < n; ++d) {
    if (settings.week_day[d]) days += std::string(kDays[d]) + ", ";
  }
  lines.push_back(fmt::format(
      "auto update configuration: day of month: {}, day of week: {} run time: {}, random start "
      "for an hour: {}, next start at: {}",
      settings.month_day, days, GetRunTime(settings).Text(), settings.random_time ? "ON" : "OFF",
      FormatScheduleTime(next, zone)));
  return lines;
}

}  // namespace tarvo::server
