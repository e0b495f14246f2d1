/*
 * Runs the update sequence and the scheduled task around it against scripted operations, so
 * nothing is installed. RunUpdate asks for the installed services, then lists versions and updates
 * each service in turn, and finishes with the installer itself. The operations note their calls in
 * order, and the tests compare that list and the captured log lines. The task tests write a
 * schedule into the shared configuration, start the task on a shifted clock, poll what it reports
 * and stop it. The task works on its own thread, so the call list is guarded by a mutex.
 */
#include "server/auto_update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lib/core/utils/timefmt.h"
#include "lib/microservice/server/log_capture.h"

namespace tarvo::server {
namespace {

using httpserver::testing::ScopedLogCapture;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Fractions of a second are dropped. Text that can't be parsed marks the test as failed but does
// not stop it; the time is then the epoch.
ScheduleTime At(const std::string& rfc3339) {
  auto ts = utils::Timestamp::ParseRfc3339(rfc3339);
  EXPECT_TRUE(ts.has_value()) << rfc3339;
  return ScheduleTime(
      std::chrono::duration_cast<std::chrono::microseconds>(seconds(ts ? ts->unix_seconds() : 0)));
}

const TimeZone& Utc() {
  // The clock keeps a pointer to this zone, so it is static and outlives the tasks that use it.
  static const NamedTimeZone utc = NamedTimeZone::Open("UTC").value();
  return utc;
}

// A clock that runs at the real pace from `start`, so the timers wait real (short) times.
ScheduleClock ClockFrom(ScheduleTime start) {
  // The offset is fixed once, when the clock is made. For a start of 10:00:58 the clock reads
  // 10:00:58 at that moment and 10:01:00 two real seconds later.
  const auto offset = start - ToScheduleTime(std::chrono::system_clock::now());
  return ScheduleClock{
      .now = [offset] { return ToScheduleTime(std::chrono::system_clock::now()) + offset; },
      .zone = &Utc(),
      .random = [](int) { return 0; },
  };
}

models::InstallerResponse Ok(std::string message) {
  models::InstallerResponse r;
  r.StatusCode = 200;
  r.Status = "OK";
  r.Message = std::move(message);
  return r;
}

// Operations that answer from a script and record the calls in order.
struct RecordedOperations {
  std::vector<std::string> installed = {"alpha-ms", "beta-ms"};
  std::map<std::string, std::vector<std::string>> versions = {{"alpha-ms", {"v1.0.0", "v1.2.0"}},
                                                              {"beta-ms", {"v0.9.0", "v2.0.0"}}};
  // A set error makes its operation fail on each call, for each service, after the call has been
  // recorded.
  std::optional<Error> info_error, list_error, update_error, self_update_error;
  // Runs inside the info call, before its answer is built, so a test can change something in the
  // middle of a run.
  std::function<void()> on_info;

  mutable std::mutex mu;
  std::vector<std::string> calls;

  void Record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu);
    // Returns a copy made under the lock, so a test can compare it while the task goes on
    // recording.
    return calls;
  }

  UpdateOperations Ops() {
    return UpdateOperations{
        .info = [this](const Context&) -> services::Reply {
          Record("info");
          if (on_info) on_info();
          if (info_error) return Fail(*info_error);
          std::vector<std::shared_ptr<models::Integration>> list;
          for (const auto& name : installed) {
            auto entry = std::make_shared<models::Integration>();
            entry->Name = name;
            list.push_back(std::move(entry));
          }
          auto r = Ok("Installer service is running");
          r.Data = models::NewInstallerData(models::Integrations{std::move(list)}, "");
          return r;
        },
        .list = [this](const Context&, const models::InstallerRequest& req) -> services::Reply {
          Record("list " + req.Desc.Entity);
          if (list_error) return Fail(*list_error);
          auto r = Ok("");
          r.Data = models::InstallerData{};
          // A service missing from the script gets an empty list, because the map's index operator
          // adds an empty entry.
          r.Data->List = versions[req.Desc.Entity];
          return r;
        },
        .update = [this](const Context&, const models::InstallerRequest& req) -> services::Reply {
          // An update request should carry only the entity and version. If Config or Creds is
          // filled, the recorded text gets a suffix and no longer matches the expected calls.
          Record("update " + req.Desc.Entity + " " + req.Desc.Version +
                 (req.Config.empty() && !req.Creds ? "" : " (with more fields)"));
          if (update_error) return Fail(*update_error);
          return Ok(req.Desc.Entity + " updated");
        },
        .self_update = [this](const Context&) -> services::Reply {
          Record("self update");
          if (self_update_error) return Fail(*self_update_error);
          return Ok("installer was updated successfully. Please reboot the computer.");
        },
    };
  }
};

TEST(RunUpdateTest, UpdatesEveryInstalledServiceToItsHighestVersionThenTheInstaller) {
  ScopedLogCapture log;
  RecordedOperations ops;
  RunUpdate(Context(), ops.Ops());
  // The order matters: each service is listed and updated before the next one is listed, and the
  // installer comes last. Of v1.0.0 and v1.2.0, v1.2.0 is chosen for alpha-ms.
  EXPECT_EQ(ops.Calls(),
            (std::vector<std::string>{"info", "list alpha-ms", "update alpha-ms v1.2.0",
                                      "list beta-ms", "update beta-ms v2.0.0", "self update"}));
  EXPECT_EQ(log->CountContaining(log::Level::Debug, "runUpdate started"), 1);
  EXPECT_EQ(log->CountContaining(log::Level::Info, "service for update: alpha-ms"), 1);
  EXPECT_EQ(
      log->CountContaining(
          log::Level::Info,
          "serviceUpdate, update result: status code: 200, status: OK, message: beta-ms updated"),
      1);
  EXPECT_EQ(
      log->CountContaining(log::Level::Info,
                           "installer update, status code: 200, status: OK, status message: "
                           "installer was updated successfully. Please reboot the computer.,"),
      1);
}

// Each case breaks one step and states the calls that must still follow and the log line the
// failure leaves. A failure for one service does not hold up the next, and the installer's own
// update is tried in each case.
TEST(RunUpdateTest, AFailureIsLoggedAndTheRunGoesOn) {
  struct Case {
    std::string name;
    std::function<void(RecordedOperations&)> setup;
    std::vector<std::string> calls;
    log::Level level;
    std::string line;
  };
  // A list or update error hits both services, but each expected line names at most one of them,
  // which is why a count of one is right. An empty version list skips the update of that service
  // only.
  const std::vector<Case> cases = {
      {"service information fails",
       [](RecordedOperations& o) { o.info_error = Error::New("disk gone"); },
       {"info", "self update"},
       log::Level::Error,
       "runUpdate, list error: disk gone"},
      {"no installed services",
       [](RecordedOperations& o) { o.installed.clear(); },
       {"info", "self update"},
       log::Level::Error,
       "runUpdate, Tarvo updates are not found"},
      {"a version list fails",
       [](RecordedOperations& o) { o.list_error = Error::New("repository down"); },
       {"info", "list alpha-ms", "list beta-ms", "self update"},
       log::Level::Error,
       "serviceUpdate, list available version for service beta-ms error: repository down"},
      {"a version list is empty",
       [](RecordedOperations& o) { o.versions["alpha-ms"].clear(); },
       {"info", "list alpha-ms", "list beta-ms", "update beta-ms v2.0.0", "self update"},
       log::Level::Error,
       "serviceUpdate, list available version for service alpha-ms is empty"},
      {"an update fails",
       [](RecordedOperations& o) { o.update_error = Error::New("no space"); },
       {"info", "list alpha-ms", "update alpha-ms v1.2.0", "list beta-ms", "update beta-ms v2.0.0",
        "self update"},
       log::Level::Error,
       "serviceUpdate, service alpha-ms update error: no space"},
      {"the installer's update fails",
       [](RecordedOperations& o) { o.self_update_error = Error::New("catalogue empty"); },
       {"info", "list alpha-ms", "update alpha-ms v1.2.0", "list beta-ms", "update beta-ms v2.0.0",
        "self update"},
       log::Level::Error,
       "installer update error: catalogue empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log and recorder per case keep the counts and calls of one case out of the next.
    ScopedLogCapture log;
    RecordedOperations ops;
    c.setup(ops);
    RunUpdate(Context(), ops.Ops());
    EXPECT_EQ(ops.Calls(), c.calls);
    EXPECT_EQ(log->CountContaining(c.level, c.line), 1);
  }
}

TEST(RunUpdateTest, AnEndedContextStopsBeforeTheNextService) {
  ScopedLogCapture log;
  auto [ctx, cancel] = Context::WithCancel(Context());
  RecordedOperations ops;
  // The cancel happens while info is being answered. The answer still names two services, yet
  // neither is listed, because the context is checked before each one; the installer's update is
  // called all the same.
  ops.on_info = cancel;
  RunUpdate(ctx, ops.Ops());
  EXPECT_EQ(ops.Calls(), (std::vector<std::string>{"info", "self update"}));
  EXPECT_EQ(log->CountContaining(log::Level::Debug, "updateServices, ctx.Done(), context canceled"),
            1);
}

// Holds the default configuration and one recorder. Each test creates its task as a local, so the
// task is gone before the members it works with.
class AutoUpdateServicesTest : public ::testing::Test {
 protected:
  AutoUpdateServicesTest() : cfg_(config::InstallerConfig::GetDefaults(build::Settings{})) {}

  // Replaces the whole schedule at once. With the default month day of 0 only the weekdays decide,
  // as the planned dates below show. A running task isn't told of the change here; a test has to
  // send the signal itself.
  void SetSchedule(bool auto_update, std::vector<bool> week_day, std::string run_time,
                   std::int64_t month_day = 0) {
    auto sdk = cfg_->GetSdkConfig();
    std::unique_lock lock(cfg_->Mu);  // copies are taken under it
    sdk->AutoUpdate = auto_update;
    sdk->WeekDay = std::move(week_day);
    sdk->RunTime = std::move(run_time);
    sdk->MonthDay = month_day;
  }

  // Polls (bounded) until `done` holds.
  static bool Eventually(const std::function<bool()>& done,
                         milliseconds limit = milliseconds(10000)) {
    // Checks about every 20 ms, so the default limit allows 500 tries, and the last check after
    // the loop catches a condition that came true during the final sleep.
    for (auto waited = milliseconds(0); waited < limit; waited += milliseconds(20)) {
      if (done()) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return done();
  }

  std::shared_ptr<config::InstallerConfig> cfg_;
  RecordedOperations ops_;
};

// Index 2 stands for Tuesday, so the week starts with Sunday at index 0.
const std::vector<bool> kTuesday = {false, false, true, false, false, false, false};

TEST_F(AutoUpdateServicesTest, RunsAtThePlannedTimeAndPlansTheNextRun) {
  ScopedLogCapture log;
  // 2026-03-10 is a Tuesday; the run is due two seconds after the task starts.
  SetSchedule(true, kTuesday, "10:01:00");
  AutoUpdateServices task(cfg_, ops_.Ops(), std::chrono::hours(1),
                          ClockFrom(At("2026-03-10T10:00:58Z")));
  task.Start(Context());
  // Waits for both the run counter and the six recorded calls, so the test does not depend on
  // which of them the task completes first.
  ASSERT_TRUE(Eventually([&] { return task.Runs() == 1 && ops_.Calls().size() == 6; }));
  // The next time is polled separately because it is planned after the run. A week after 10 March
  // is 17 March, at the same hour.
  ASSERT_TRUE(Eventually([&] { return task.NextUpdate() == At("2026-03-17T10:01:00Z"); }));
  task.Stop();
  EXPECT_EQ(task.Runs(), 1);
  // Two status lines are expected: one for the plan made at the start and one for the plan made
  // after the run.
  EXPECT_EQ(log->CountContaining(log::Level::Info, "auto update status: ON"), 2);
  EXPECT_EQ(log->CountContaining(log::Level::Info, "next start at: 2026-03-10 10:01:00 +0000 UTC"),
            1);
  EXPECT_EQ(
      log->CountContaining(
          log::Level::Info,
          "auto update configuration: day of month: 0, day of week: Tuesday,  run time: "
          "10:01:00, random start for an hour: OFF, next start at: 2026-03-17 10:01:00 +0000 UTC"),
      1);
  EXPECT_EQ(log->CountContaining(log::Level::Debug, "autoUpdateServices - started"), 1);
  EXPECT_EQ(
      log->CountContaining(log::Level::Debug, "autoUpdateServices, ctx.Done(), context canceled"),
      1);
  EXPECT_EQ(log->CountContaining(log::Level::Debug, "autoUpdateServices - stoped"), 1);
}

// Both cases pass the time at which a run would be due, one with updates switched off and one with
// no day chosen. The status differs: an empty schedule still reports ON, but there is nothing to
// run.
TEST_F(AutoUpdateServicesTest, NoRunWhenAutoUpdateIsOffOrTheScheduleIsEmpty) {
  struct Case {
    std::string name;
    bool auto_update;
    std::vector<bool> week_day;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"auto-update off", false, kTuesday, "auto update status: OFF"},
      {"empty schedule", true, std::vector<bool>(7, false), "auto update status: ON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture log;
    RecordedOperations ops;
    SetSchedule(c.auto_update, c.week_day, "10:01:00");
    // With an interval of 200 ms the three-second sleep leaves room for about 15 checks, and it
    // takes the clock from 10:00:58 to about 10:01:01, one second past the run time.
    AutoUpdateServices task(cfg_, ops.Ops(), milliseconds(200),
                            ClockFrom(At("2026-03-10T10:00:58Z")));
    task.Start(Context());
    // Past the planned time, with several checks of the schedule.
    std::this_thread::sleep_for(milliseconds(3000));
    task.Stop();
    EXPECT_EQ(task.Runs(), 0);
    EXPECT_TRUE(ops.Calls().empty());
    // One status line in spite of the repeated checks: an unchanged schedule is not logged again.
    EXPECT_EQ(log->CountContaining(log::Level::Info, c.status), 1);
  }
}

TEST_F(AutoUpdateServicesTest, AScheduleChangeIsTakenAndPlansAgain) {
  SetSchedule(true, kTuesday, "10:01:00");
  AutoUpdateServices task(cfg_, ops_.Ops(), std::chrono::hours(1),
                          ClockFrom(At("2026-03-10T08:00:00Z")));
  task.Start(Context());
  // The first plan must be in place before the change is made, or the new schedule could be picked
  // up as the initial one and the test would prove nothing about replanning.
  ASSERT_TRUE(Eventually([&] { return task.NextUpdate() == At("2026-03-10T10:01:00Z"); }));

  // Now both a weekday and a day of the month are set, and the earlier date wins: Tuesday the 10th
  // comes before the 20th. 09:30 is still ahead, since the clock started at 08:00.
  SetSchedule(true, kTuesday, "09:30:00", 20);
  auto [ctx, cancel] = Context::WithTimeout(Context(), seconds(10));
  // The signal makes the task read the configuration again; the one-hour interval is too long to
  // do it within this test. The timeout keeps the send from blocking forever if nobody receives
  // it.
  ASSERT_TRUE(cfg_->AutoUpdateConfig->Send(Signal{}, ctx));
  EXPECT_TRUE(Eventually([&] { return task.NextUpdate() == At("2026-03-10T09:30:00Z"); }));
  task.Stop();
  EXPECT_EQ(task.Runs(), 0);
  cancel();
}

// No clock is passed, so the task uses its default one. The context given to Start is cancelled at
// once, and the task has to end without having made a run.
TEST_F(AutoUpdateServicesTest, TheDaemonContextEndsTheTaskDuringAWait) {
  SetSchedule(true, kTuesday, "10:01:00");
  AutoUpdateServices task(cfg_, ops_.Ops(), std::chrono::hours(1));
  auto [ctx, cancel] = Context::WithCancel(Context());
  task.Start(ctx);
  cancel();
  task.Stop();  // joins; the wait ended with the context
  EXPECT_EQ(task.Runs(), 0);
}

}  // namespace
}  // namespace tarvo::server
