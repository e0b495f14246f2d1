/*
 * Checks the arithmetic behind automatic updates: run time text becomes a time of day, settings
 * and a current time give the next run in a zone, and that run gives a timer delay and status
 * lines. Tests pass the current time in as RFC 3339 text, so no result depends on the clock.
 * Random numbers come through a callback that is either scripted or fails the test when used. The
 * zero time stamp means throughout that no run is scheduled, and the timer must not be armed for
 * it.
 */
#include "server/update_schedule.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "lib/core/utils/timefmt.h"

namespace tarvo::server {
namespace {

using std::chrono::seconds;

// "2026-06-15T03:00:00+02:00" as a schedule time.
ScheduleTime At(const std::string& rfc3339) {
  auto ts = utils::Timestamp::ParseRfc3339(rfc3339);
  EXPECT_TRUE(ts.has_value()) << rfc3339;
  // Text that cannot be parsed has already failed the test above; returning zero avoids reading an
  // empty result.
  if (!ts) return ZeroScheduleTime();
  using std::chrono::microseconds;
  // Schedule times hold microseconds, so finer digits are cut off: 59.9 s keeps 900000
  // microseconds.
  return ScheduleTime(
      microseconds(seconds(ts->unix_seconds())) +
      std::chrono::duration_cast<microseconds>(std::chrono::nanoseconds(ts->nanos())));
}

// Any name but "UTC" gives Berlin, which is why the rows can simply say "Berlin". The statics live
// until the program ends, so the references stay valid.
const NamedTimeZone& Zone(const std::string& name) {
  static const NamedTimeZone utc = NamedTimeZone::Open("UTC").value();
  static const NamedTimeZone berlin = NamedTimeZone::Open("Europe/Berlin").value();
  return name == "UTC" ? utc : berlin;
}

// Entry 0 is Sunday.
std::vector<bool> Days(std::initializer_list<int> selected, std::size_t size = 7) {
  // The size can differ from seven to model shorter and longer lists. Each selected index must be
  // below it, as nothing checks that here.
  std::vector<bool> v(size, false);
  for (int d : selected) v[static_cast<std::size_t>(d)] = true;
  return v;
}

UpdateSettings Settings(std::int64_t month_day, std::vector<bool> week_day, std::string run_time,
                        bool random_time = false) {
  UpdateSettings s;
  s.auto_update = true;
  s.month_day = month_day;
  s.week_day = std::move(week_day);
  s.run_time = std::move(run_time);
  s.random_time = random_time;
  return s;
}

// Hands out the given numbers in order and records the bounds asked for.
struct ScriptedRandom {
  std::deque<int> values;
  std::vector<int> bounds;
  // The returned function keeps a pointer to this object, which therefore has to outlive it and
  // must not be moved while it is in use.
  RandomIntn Source() {
    return [this](int n) {
      // Recorded even when the script has run out and 0 is returned, so a surplus draw still shows
      // up in the bounds.
      bounds.push_back(n);
      if (values.empty()) return 0;
      int v = values.front();
      values.pop_front();
      return v;
    };
  }
};

// For schedules without random time: a draw fails the test, even where the returned 0 would leave
// the result right.
RandomIntn NoRandom() {
  return [](int) -> int {
    ADD_FAILURE() << "random source used without RandomTime";
    return 0;
  };
}

TEST(UpdateScheduleTest, RunTimeOfDayOfAnyText) {
  struct Row {
    std::string run_time;
    bool random;
    std::string want;
  };
  // Hours wrap at 24 and minutes at 60, each alone: 25:70 is 01:10, with no hour carried over from
  // the 70 minutes. A part that is missing, not a number or too large counts as 0, and so does "
  // 3" with its leading space. Negative parts keep their sign at this stage. With random time just
  // the hour survives, so 25:70:70 gives 01:00:00.
  const std::vector<Row> rows = {
      {"03:00:00", false, "03:00:00"}, {"25:70", false, "01:10:00"},
      {"", false, "00:00:00"},         {"abc", false, "00:00:00"},
      {"3", false, "03:00:00"},        {"3:4", false, "03:04:00"},
      {"23:59:59", false, "23:59:59"}, {"48:120:120", false, "00:00:00"},
      {"1:2:3:4", false, "01:02:00"},  // the third part "3:4" is not a number
      {"-1:-5:-7", false, "-1:-5:-7"}, {"+2: 3:4", false, "02:00:04"},
      {"::", false, "00:00:00"},       {"99999999999999999999:10", false, "00:10:00"},
      {"03:30", true, "03:00:00"},     {"25:70:70", true, "01:00:00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("run time \"" + row.run_time + "\" random " + std::to_string(row.random));
    EXPECT_EQ(GetRunTime(Settings(0, {}, row.run_time, row.random)).Text(), row.want);
  }
}

struct NextRow {
  std::string what;
  std::string zone;
  UpdateSettings settings;
  std::string now;
  // True when a run has just ended at the current time. The next run may then not fall in the same
  // minute or, with random time, in the same hour.
  bool after_run;
  std::string want;  // empty: the zero time stamp
};

void CheckRows(const std::vector<NextRow>& rows) {
  for (const NextRow& row : rows) {
    SCOPED_TRACE(row.what + " (" + row.zone + ", now " + row.now + ")");
    const ScheduleTime got =
        NextUpdateTime(At(row.now), row.after_run, row.settings, Zone(row.zone), NoRandom());
    const ScheduleTime want = row.want.empty() ? ZeroScheduleTime() : At(row.want);
    // The text comparison gives a readable failure; the one after it compares the instants
    // themselves, down to the microsecond.
    EXPECT_EQ(FormatScheduleTime(got, Zone(row.zone)), FormatScheduleTime(want, Zone(row.zone)));
    EXPECT_EQ(got, want);
  }
}

// A month day beyond the month's end runs on into the next month: day 31 of June is 1 July, and
// day 40 is 40 - 30 = 10 July. After the run of 31 January the next month is February, so the
// result is 31 - 28 = 3 March, or 2 March in a leap year. A month day of 0 or less switches the
// monthly rule off.
TEST(UpdateScheduleTest, NextRunTimeInUtc) {
  // 15 June 2026 is a Monday. When a month day and weekdays are both set, the earlier time wins. A
  // run exactly now still counts, unless a run has just ended. Weekday entries after the seventh
  // are ignored and missing ones count as not selected. With neither rule active the zero time
  // stamp comes back. Hour -1 wraps to 23:00 on the selected day itself and does not reach back to
  // the day before.
  CheckRows({
      {"month day later today", "UTC", Settings(15, {}, "03:00:00"), "2026-06-15T02:00:00Z", false,
       "2026-06-15T03:00:00Z"},
      {"month day passed today", "UTC", Settings(15, {}, "03:00:00"), "2026-06-15T04:00:00Z", false,
       "2026-07-15T03:00:00Z"},
      {"month day exactly now", "UTC", Settings(15, {}, "03:00:00"), "2026-06-15T03:00:00Z", false,
       "2026-06-15T03:00:00Z"},
      {"Monday passed", "UTC", Settings(0, Days({1}), "09:00"), "2026-06-15T10:00:00Z", false,
       "2026-06-22T09:00:00Z"},
      {"Monday ahead", "UTC", Settings(0, Days({1}), "09:00"), "2026-06-15T08:00:00Z", false,
       "2026-06-15T09:00:00Z"},
      {"Sunday and Wednesday from Saturday", "UTC", Settings(0, Days({0, 3}), "09:00"),
       "2026-06-13T10:00:00Z", false, "2026-06-14T09:00:00Z"},
      {"monthly before weekly", "UTC", Settings(20, Days({1}), "09:00"), "2026-06-15T10:00:00Z",
       false, "2026-06-20T09:00:00Z"},
      {"weekly before monthly", "UTC", Settings(28, Days({3}), "09:00"), "2026-06-15T10:00:00Z",
       false, "2026-06-17T09:00:00Z"},
      {"31 in a 30-day month", "UTC", Settings(31, {}, "03:00"), "2026-06-10T00:00:00Z", false,
       "2026-07-01T03:00:00Z"},
      {"31 after the run in January", "UTC", Settings(31, {}, "03:00"), "2026-01-31T03:00:05Z",
       true, "2026-03-03T03:00:00Z"},
      {"31 after the run in January of a leap year", "UTC", Settings(31, {}, "03:00"),
       "2028-01-31T03:00:05Z", true, "2028-03-02T03:00:00Z"},
      {"31 passed in December", "UTC", Settings(31, {}, "03:00"), "2026-12-31T04:00:00Z", false,
       "2027-01-31T03:00:00Z"},
      {"29 February in a leap year", "UTC", Settings(29, {}, "03:00"), "2028-02-10T00:00:00Z",
       false, "2028-02-29T03:00:00Z"},
      {"29 February in a common year", "UTC", Settings(29, {}, "03:00"), "2027-02-10T00:00:00Z",
       false, "2027-03-01T03:00:00Z"},
      {"day 40", "UTC", Settings(40, {}, "03:00"), "2026-06-10T00:00:00Z", false,
       "2026-07-10T03:00:00Z"},
      {"negative day", "UTC", Settings(-5, {}, "03:00"), "2026-06-10T00:00:00Z", false, ""},
      {"day 0, no weekday", "UTC", Settings(0, Days({}), "03:00"), "2026-06-10T00:00:00Z", false,
       ""},
      {"negative day with a weekday", "UTC", Settings(-1, Days({4}), "03:00"),
       "2026-06-10T00:00:00Z", false, "2026-06-11T03:00:00Z"},
      {"25:70", "UTC", Settings(0, Days({1}), "25:70"), "2026-06-15T00:00:00Z", false,
       "2026-06-15T01:10:00Z"},
      {"empty run time", "UTC", Settings(16, {}, ""), "2026-06-15T12:00:00Z", false,
       "2026-06-16T00:00:00Z"},
      {"garbage run time", "UTC", Settings(16, {}, "soon"), "2026-06-15T12:00:00Z", false,
       "2026-06-16T00:00:00Z"},
      {"hour -1 is 23:00 of the selected day", "UTC", Settings(0, Days({1}), "-1:00"),
       "2026-06-15T12:00:00Z", false, "2026-06-15T23:00:00Z"},
      {"after a run the same minute is not chosen again", "UTC", Settings(0, Days({1}), "09:00"),
       "2026-06-15T09:00:00Z", true, "2026-06-22T09:00:00Z"},
      {"run time a minute ahead, after a run", "UTC", Settings(0, Days({1}), "09:01"),
       "2026-06-15T09:00:00Z", true, "2026-06-15T09:01:00Z"},
      {"no weekday list", "UTC", Settings(0, {}, "03:00"), "2026-06-10T00:00:00Z", false, ""},
      {"three weekdays", "UTC", Settings(0, Days({2}, 3), "03:00"), "2026-06-15T12:00:00Z", false,
       "2026-06-16T03:00:00Z"},
      {"only an eighth weekday", "UTC", Settings(0, Days({7, 8, 9}, 10), "03:00"),
       "2026-06-15T12:00:00Z", false, ""},
      {"ten entries, Saturday set", "UTC", Settings(0, Days({6, 7}, 10), "03:00"),
       "2026-06-15T12:00:00Z", false, "2026-06-20T03:00:00Z"},
      {"every weekday, passed today", "UTC", Settings(0, Days({0, 1, 2, 3, 4, 5, 6}), "03:00"),
       "2026-06-15T12:00:00Z", false, "2026-06-16T03:00:00Z"},
  });
}

TEST(UpdateScheduleTest, NextRunTimeInBerlinAcrossDaylightSavingChanges) {
  // On 29 March 02:30 does not exist; read with the winter offset it is 01:30 UTC, which the clock
  // shows as 03:30. On 25 October 02:30 comes twice, and the first, at +02:00, is taken. After
  // that run the second one, an hour later, is passed over for 1 November. Weekdays follow the
  // local date: 23:30 UTC on Sunday 14 June is already Monday 01:30 in Berlin.
  CheckRows({
      // 29 March 2026: 02:00 CET becomes 03:00 CEST.
      {"spring forward, run time skipped", "Berlin", Settings(0, Days({0}), "02:30"),
       "2026-03-28T12:00:00+01:00", false, "2026-03-29T03:30:00+02:00"},
      {"spring forward, run time after", "Berlin", Settings(0, Days({0}), "03:00"),
       "2026-03-28T12:00:00+01:00", false, "2026-03-29T03:00:00+02:00"},
      {"spring forward, run time before", "Berlin", Settings(0, Days({0}), "01:30"),
       "2026-03-28T12:00:00+01:00", false, "2026-03-29T01:30:00+01:00"},
      {"spring forward, monthly", "Berlin", Settings(29, {}, "03:00"), "2026-03-10T12:00:00+01:00",
       false, "2026-03-29T03:00:00+02:00"},
      {"weekly over the change keeps the local time", "Berlin", Settings(0, Days({1}), "09:00"),
       "2026-03-27T12:00:00+01:00", false, "2026-03-30T09:00:00+02:00"},
      // 25 October 2026: 03:00 CEST becomes 02:00 CET; 02:30 is shown twice.
      {"fall back, first occurrence", "Berlin", Settings(0, Days({0}), "02:30"),
       "2026-10-24T12:00:00+02:00", false, "2026-10-25T02:30:00+02:00"},
      {"fall back, after the run not again an hour later", "Berlin",
       Settings(0, Days({0}), "02:30"), "2026-10-25T02:30:10+02:00", true,
       "2026-11-01T02:30:00+01:00"},
      {"fall back, monthly after", "Berlin", Settings(25, {}, "04:00"), "2026-10-25T02:30:00+01:00",
       false, "2026-10-25T04:00:00+01:00"},
      {"local date is not the UTC date", "Berlin", Settings(0, Days({1}), "03:00"),
       "2026-06-14T23:30:00Z", false, "2026-06-15T03:00:00+02:00"},
      {"the same instant in UTC", "UTC", Settings(0, Days({1}), "03:00"), "2026-06-14T23:30:00Z",
       false, "2026-06-15T03:00:00Z"},
      {"31 in a short month, local", "Berlin", Settings(31, {}, "00:30"),
       "2026-04-10T00:00:00+02:00", false, "2026-05-01T00:30:00+02:00"},
  });
}

TEST(UpdateScheduleTest, RandomMinuteAndSecondWithinTheRunTimeHour) {
  struct Row {
    std::string what;
    std::string zone;
    UpdateSettings settings;
    std::string now;
    bool after_run;
    std::string want;
  };
  // The script hands out 17 for the minute and then 42 for the second. The minutes of the run time
  // are dropped, so 03:30 can start before half past. After a run the whole hour is excluded: at
  // 03:05 on Monday the 03:17:42 of that day is not taken, and Tuesday's is.
  const std::vector<Row> rows = {
      {"03:30 becomes 03:17:42", "UTC", Settings(0, Days({1}), "03:30", true),
       "2026-06-15T01:00:00Z", false, "2026-06-15T03:17:42Z"},
      {"after a run an hour and a minute later", "UTC", Settings(0, Days({1, 2}), "03:30", true),
       "2026-06-15T03:05:00Z", true, "2026-06-16T03:17:42Z"},
      {"after a run the hour is not chosen again", "UTC", Settings(0, Days({1}), "03:00", true),
       "2026-06-15T03:59:30Z", true, "2026-06-22T03:17:42Z"},
      {"empty schedule: the zero time stamp with them", "UTC", Settings(0, {}, "03:00", true),
       "2026-06-15T03:00:00Z", false, "0001-01-01T00:17:42Z"},
      {"spring forward: the hour after the gap", "Berlin", Settings(0, Days({0}), "02:00", true),
       "2026-03-28T12:00:00+01:00", false, "2026-03-29T03:17:42+02:00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new script for each row, since the numbers are used up by one call.
    ScriptedRandom random{{17, 42}, {}};
    const ScheduleTime got =
        NextUpdateTime(At(row.now), row.after_run, row.settings, Zone(row.zone), random.Source());
    EXPECT_EQ(FormatScheduleTime(got, Zone(row.zone)),
              FormatScheduleTime(At(row.want), Zone(row.zone)));
    EXPECT_EQ(got, At(row.want));
    // Exactly two draws, both from 0 to 59. The row with the empty schedule makes them too, which
    // is why its zero time stamp shows 00:17:42.
    EXPECT_EQ(random.bounds, (std::vector<int>{60, 60}));
  }
}

// Every few hours of a year with a daylight saving change in both directions: the next run is
// not before now, on a selected weekday, at the run time of day (or later on a skipped hour),
// and within a week.
TEST(UpdateScheduleTest, WeeklyRunsHoldOverAWholeYearInBerlin) {
  const NamedTimeZone& berlin = Zone("Berlin");
  const std::vector<std::pair<std::vector<bool>, std::string>> schedules = {
      {Days({0}), "02:30"}, {Days({1, 4}), "09:15:30"}, {Days({0, 6}), "23:59"}};
  for (const auto& [days, run_time] : schedules) {
    SCOPED_TRACE("run time " + run_time);
    const UpdateSettings s = Settings(0, days, run_time);
    const ScheduleTime start = At("2026-01-01T00:00:00Z");
    // The step of 19 h 13 min is no divisor of a day, so the time of day shifts with each round;
    // 366 days give 458 starting points for each schedule.
    for (ScheduleTime now = start; now < start + std::chrono::days(366);
         now += std::chrono::hours(19) + std::chrono::minutes(13)) {
      const ScheduleTime next = NextUpdateTime(now, false, s, berlin, NoRandom());
      SCOPED_TRACE("now " + FormatScheduleTime(now, berlin) + ", next " +
                   FormatScheduleTime(next, berlin));
      ASSERT_GE(next, now);
      // The extra hour is for the week of the autumn change, which lasts 169 hours: from just
      // after the run on 25 October at +02:00 to 1 November at +01:00.
      ASSERT_LT(next - now, std::chrono::days(7) + std::chrono::hours(1));
      const std::string text = FormatScheduleTime(next, berlin);  // "2026-03-29 03:30:00 ..."
      const std::string want_time = GetRunTime(s).Text();
      // Characters 11 to 18 of the text are the local time of day.
      if (text.substr(11, 8) != want_time) {
        // Only the skipped hour of the spring change moves the time, by that hour.
        EXPECT_EQ(text.substr(0, 10), "2026-03-29");
        EXPECT_EQ(text.substr(11, 2), "03");
      }
      // The offset is added before rounding down to days, so the local date results. Without it a
      // time such as 01:30 at +02:00 would count as the day before.
      const auto days_since_epoch = std::chrono::floor<std::chrono::days>(
          next + berlin.At(std::chrono::floor<seconds>(next)).utc_offset);
      // The encoding starts with 0 for Sunday, the same order as the weekday list.
      const unsigned weekday =
          std::chrono::weekday(std::chrono::sys_days(days_since_epoch)).c_encoding();
      EXPECT_TRUE(days[weekday]) << "weekday " << weekday;
    }
  }
}

TEST(UpdateScheduleTest, DueIsDecidedByTheMinute) {
  struct Row {
    std::string a, b;
    bool due;
  };
  // Seconds are dropped on both sides before comparing. So 03:00:59 is due at 03:00:00, while
  // 03:01:00 is not due at 03:00:59.999, just a millisecond earlier. The date counts as well: the
  // same time a day later is not due.
  const std::vector<Row> rows = {
      {"2026-06-15T03:00:59Z", "2026-06-15T03:00:00Z", true},
      {"2026-06-15T03:00:00Z", "2026-06-15T03:00:59.9Z", true},
      {"2026-06-15T03:01:00Z", "2026-06-15T03:00:59.999Z", false},
      {"2026-06-15T02:59:59Z", "2026-06-15T03:00:00Z", true},
      {"2026-06-16T03:00:00Z", "2026-06-15T03:00:00Z", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.a + " due at " + row.b);
    EXPECT_EQ(BeforeOrEqual(At(row.a), At(row.b)), row.due);
  }
  // Zero lies before every real time and so counts as due, which keeps a timer from being armed
  // for it.
  EXPECT_TRUE(BeforeOrEqual(ZeroScheduleTime(), At("2026-06-15T03:00:00Z")));
  EXPECT_FALSE(BeforeOrEqual(At("2026-06-15T03:00:00Z"), ZeroScheduleTime()));
}

TEST(UpdateScheduleTest, TimerIsArmedOnlyForATimeThatIsNotDue) {
  const ScheduleTime now = At("2026-06-15T03:00:10Z");
  struct Row {
    std::string what;
    ScheduleTime next;
    std::optional<std::chrono::microseconds> delay;
  };
  // No value means no timer. A time 30 s ahead in the same minute already counts as due, so it
  // gets none. Otherwise the delay is the exact difference, seconds included: 03:01:00 - 03:00:10
  // = 50 s.
  const std::vector<Row> rows = {
      {"zero time stamp", ZeroScheduleTime(), std::nullopt},
      {"later in the same minute", At("2026-06-15T03:00:40Z"), std::nullopt},
      {"past", At("2026-06-14T03:00:00Z"), std::nullopt},
      {"next minute", At("2026-06-15T03:01:00Z"), seconds(50)},
      {"next week", At("2026-06-22T03:00:10Z"), std::chrono::days(7)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(UpdateTimerDelay(row.next, now), row.delay);
  }

  // A schedule emptied before a run ends: the next time is the zero time stamp and the timer
  // is not armed (no negative delay, no runs back to back).
  ScriptedRandom random{{5, 6}, {}};
  // Both rounds share one script, but just the random one draws from it and gets 00:05:06 on the
  // zero day. The bound of one hour below holds for that as well as for plain zero.
  for (bool random_time : {false, true}) {
    SCOPED_TRACE("random " + std::to_string(random_time));
    const ScheduleTime next = NextUpdateTime(now, true, Settings(0, Days({}), "03:00", random_time),
                                             Zone("UTC"), random.Source());
    EXPECT_LT(next, At("0001-01-01T01:00:00Z"));
    EXPECT_EQ(UpdateTimerDelay(next, now), std::nullopt);
  }
  // After a run of a weekly schedule the timer is armed for next week.
  const ScheduleTime after =
      NextUpdateTime(now, true, Settings(0, Days({1}), "03:00"), Zone("UTC"), NoRandom());
  // The run time is 10 s before the current time of day, so the delay is 7 days less 10 s.
  EXPECT_EQ(UpdateTimerDelay(after, now), At("2026-06-22T03:00:00Z") - now);
}

TEST(UpdateScheduleTest, StatusLinesAndTimeStampText) {
  // Nine entries, of which the last two name no weekday and must not appear in the text. Each day
  // name is followed by a comma and a space, and one more space comes before "run time", hence the
  // double space.
  UpdateSettings s = Settings(15, Days({0, 1}, 9), "03:00");
  EXPECT_EQ(UpdateStatusLines(s, At("2026-06-15T03:00:00Z"), Zone("UTC")),
            (std::vector<std::string>{
                "auto update status: ON",
                "auto update configuration: day of month: 15, day of week: Sunday, Monday,  run "
                "time: 03:00:00, random start for an hour: OFF, next start at: 2026-06-15 "
                "03:00:00 +0000 UTC"}));
  s.random_time = true;
  s.week_day = {};
  s.month_day = -3;
  // With no days the double space follows "day of week:" directly. The zero time stamp is shown in
  // UTC even for Berlin. Using at() makes a missing second line throw instead of reading past the
  // end.
  EXPECT_EQ(UpdateStatusLines(s, ZeroScheduleTime(), Zone("Berlin")).at(1),
            "auto update configuration: day of month: -3, day of week:  run time: 03:00:00, "
            "random start for an hour: ON, next start at: 0001-01-01 00:00:00 +0000 UTC");
  // Switched off, the status is a single line; the configuration is left out although the settings
  // still hold one.
  s.auto_update = false;
  EXPECT_EQ(UpdateStatusLines(s, ZeroScheduleTime(), Zone("UTC")),
            (std::vector<std::string>{"auto update status: OFF"}));

  EXPECT_EQ(FormatScheduleTime(At("2026-03-29T01:30:00Z"), Zone("Berlin")),
            "2026-03-29 03:30:00 +0200 CEST");
  // A fraction is printed without trailing zeros, and a whole second, as in the line above,
  // without a fraction.
  EXPECT_EQ(FormatScheduleTime(At("2026-12-17T03:16:36.25Z"), Zone("Berlin")),
            "2026-12-17 04:16:36.25 +0100 CET");
}

TEST(UpdateScheduleTest, UnknownZoneIsRefused) {
  // Zone names commonly stand for files below a zone directory, so names shaped like paths are
  // tried too; they get the same refusal as a name no database knows.
  for (const std::string name : {"Nowhere/Atlantis", "", "../etc/passwd", "/etc/passwd"}) {
    SCOPED_TRACE(name);
    auto zone = NamedTimeZone::Open(name);
    ASSERT_FALSE(zone.has_value());
    EXPECT_NE(zone.error().text().find("unknown time zone"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarvo::server
