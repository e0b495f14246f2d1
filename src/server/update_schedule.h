// Time calculations of the update scheduler: the run time of day, the next run time and the
// "due" test. They are pure functions of "now", the schedule settings, a time zone and a random
// source, so the task that runs updates stays a thin loop around them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/errors/error.h"

namespace tarvo::config {
class ServiceConfig;
}

namespace tarvo::server {

// Microseconds reach the zero time stamp of year 1, which the clock's nanoseconds cannot.
using ScheduleTime = std::chrono::sys_time<std::chrono::microseconds>;

// 0001-01-01 00:00:00 UTC: the next run time of a schedule with neither a monthly nor a
// weekly run.
ScheduleTime ZeroScheduleTime();

// `now` as a schedule time.
ScheduleTime ToScheduleTime(std::chrono::system_clock::time_point now);

// The schedule fields of the installer configuration's service section.
struct UpdateSettings {
  bool auto_update = false;
  std::int64_t month_day = 0;  // 0 or negative: no monthly run
  std::vector<bool> week_day;  // entry 0 is Sunday; entries after the seventh are ignored
  std::string run_time;        // "hh:mm:ss", missing parts "00"
  bool random_time = false;    // a random minute and second within the run-time hour

  static UpdateSettings FromConfig(const config::ServiceConfig& config);
};

// Hour, minute and second as given (after the modulo); a negative part moves the time back.
struct RunTimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::string Text() const;  // "%02d:%02d:%02d"
};

// `getRunTime`: the run time of day of the settings; minute and second 0 with `random_time`.
RunTimeOfDay GetRunTime(const UpdateSettings& settings);

// Offset from UTC in force at an instant, with the zone's abbreviation ("CET", "CEST").
struct ZoneOffset {
  std::chrono::seconds utc_offset{0};
  std::string abbreviation;
};

// The time zone the schedule is computed in.
class TimeZone {
 public:
  virtual ~TimeZone() = default;
  virtual ZoneOffset At(std::chrono::sys_seconds t) const = 0;
};

// The workstation's own zone, through the C library's local time.
const TimeZone& LocalTimeZone();

// A zone of the system's zone database ("Europe/Berlin", "UTC"), through the C library: each
// lookup switches the process's TZ under a lock and back. Meant for tests and tools; other
// code reading local time at the same moment would see the switched zone.
class NamedTimeZone : public TimeZone {
 public:
  // Fails with "unknown time zone: %q" when the database has no such zone.
  static Result<NamedTimeZone> Open(const std::string& name);
  ZoneOffset At(std::chrono::sys_seconds t) const override;
  const std::string& name() const { return name_; }

 private:
  explicit NamedTimeZone(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// A uniform random integer in [0, n).
using RandomIntn = std::function<int(int n)>;

// The process's generator, seeded once at process start with the Unix time in seconds.
RandomIntn ProcessRandom();

// `setUpdateTime`: the next run time after `now` (`after_run`: a run has just ended), computed
// in `zone`. The zero time stamp (with a random minute and second under `random_time`) when
// the settings select neither a month day nor a weekday.
ScheduleTime NextUpdateTime(ScheduleTime now, bool after_run, const UpdateSettings& settings,
                            const TimeZone& zone, const RandomIntn& random);

// `beforeOrEqual`: a is due at b when a, cut to the minute, is not after b cut to the minute.
bool BeforeOrEqual(ScheduleTime a, ScheduleTime b);

// The delay to arm the update timer with for `next`, or none when `next` is already due at
// `now`: a due time (such as the zero time stamp of an empty schedule) would otherwise give a
// negative delay and run updates back to back. Also after a run.
std::optional<std::chrono::microseconds> UpdateTimerDelay(ScheduleTime next, ScheduleTime now);

// The time stamp's default text, in `zone`: "2006-01-02 15:04:05 -0700 MST" (a fraction of a
// second, when there is one, after the seconds).
std::string FormatScheduleTime(ScheduleTime t, const TimeZone& zone);

// The status lines of `printUpdateStatus`: "auto update status: ON|OFF", and when auto-update
// is on the configuration line with the selected weekdays and `next`.
std::vector<std::string> UpdateStatusLines(const UpdateSettings& settings, ScheduleTime next,
                                           const TimeZone& zone);

}  // namespace tarvo::server
