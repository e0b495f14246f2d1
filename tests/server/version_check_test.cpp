// The daily version check against a real loopback HTTPS endpoint with a certificate from a test
// CA: the account API test server, reached through the `Resolve` setting and trusted through
// `CAFile`. The update is a recorder in place of the service manager.
#include "server/version_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/build/settings.h"
#include "lib/microservice/server/http_test_client.h"
#include "lib/microservice/server/log_capture.h"
#include "lib/microservice/transport/tarvoapi/account_api_server.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;
using httpserver::testing::ScopedLogCapture;
using httpserver::testing::WaitUntil;
using tarvo::tarvoapi::testing::AccountApiServer;

// ConfigWith() gives this to the configuration as the installer's own version. The replies spell
// the same text out, so a change here must be made in their `"version":"v2.4.1"` bodies too, or
// the up-to-date cases turn into updates.
constexpr const char* kOwnVersion = "v2.4.1";
constexpr const char* kHost = "version.api.test";  // covered by the test certificate

// Stands in for the service manager's update: records each request, answers as told.
class UpdateRecorder {
 public:
  // The default answer is a success, and its message is the second line the update cases expect in
  // the log. A test of a failing update passes `Fail(...)` instead.
  explicit UpdateRecorder(Result<models::InstallerResponse> answer = Ok("service was updated"))
      : answer_(std::move(answer)) {}

  static models::InstallerResponse Ok(const std::string& message) {
    models::InstallerResponse r;
    r.StatusCode = 200;
    r.Status = "OK";
    r.Message = message;
    return r;
  }

  // The function holds a pointer to this recorder, so the recorder must outlive whatever keeps the
  // function. The lock is needed because the task tests call it from another thread.
  UpdateFunc Func() {
    return [this](const Context&, const models::InstallerRequest& req) {
      std::lock_guard lock(mu_);
      calls_.push_back(req);
      return answer_;
    };
  }
  // Returns a copy made under the lock, so a test can look at the requests while a check may still
  // be adding one.
  std::vector<models::InstallerRequest> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  Result<models::InstallerResponse> answer_;
  std::vector<models::InstallerRequest> calls_;
};

// `production` selects the folder in the request's path, and the app version is what the
// endpoint's answer is compared with. Each call makes a new configuration.
std::shared_ptr<config::InstallerConfig> ConfigWith(bool production) {
  auto cfg = config::InstallerConfig::GetDefaults(build::Settings{});
  cfg->SrvCfg()->Production = production;
  log::AppInfo app = config::InstallerAppInfo();
  app.Version = kOwnVersion;
  cfg->SetAppInfo(app);
  return cfg;
}

// The lines at info level or above, as text.
std::vector<std::string> NotableLines(const httpserver::testing::CapturingLog& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines()) {
    // More severe levels have smaller values, so `<=` keeps the errors along with the info lines.
    if (l.level <= log::Level::Info) out.push_back(l.text);
  }
  return out;
}

// Each test gets its own HTTPS server and a copy of that server's settings with the version host
// put in. A test sets the reply first, then runs a check and reads back the requests, the log and
// the recorder.
class VersionCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 means that the server is not listening. A fatal failure in SetUp() makes gtest skip
    // the test body, so no check runs against settings that lead nowhere.
    ASSERT_TRUE(api_.port() != 0);
    build::Settings s = api_.Settings();
    s.VersionEndpointHost = kHost;
    // Held as a shared pointer to const because the daily task takes it in that form. A test that
    // needs another host changes a copy.
    settings_ = std::make_shared<const build::Settings>(s);
  }

  AccountApiServer api_;
  std::shared_ptr<const build::Settings> settings_;
};

// Each case runs one check and compares four things: the outcome, the log lines, the number of
// requests and what reached the update function.
TEST_F(VersionCheckTest, TheAnswerDecidesWhetherTheInstallerIsUpdated) {
  struct Case {
    std::string name;
    int code;
    std::string body;
    VersionCheckOutcome want;
    // In the update cases the first line also supplies the version expected in the update request,
    // so it must end with that version.
    std::vector<std::string> want_lines;  // info level and above, in order
  } cases[] = {
      {"own version",
       200,
       R"({"version":"v2.4.1"})",
       VersionCheckOutcome::kUpToDate,
       {"Installer is up to date"}},
      {"newer version",
       200,
       R"({"name":"installer","version":"v2.5.0"})",
       VersionCheckOutcome::kUpdated,
       {"The installer version will be changed to v2.5.0", "service was updated"}},
      // Equality only: an older named version is taken as well.
      {"older version",
       200,
       R"({"version":"v2.3.0"})",
       VersionCheckOutcome::kUpdated,
       {"The installer version will be changed to v2.3.0", "service was updated"}},
      {"member name in another case",
       200,
       R"({"Version":"v2.6.0"})",
       VersionCheckOutcome::kUpdated,
       {"The installer version will be changed to v2.6.0", "service was updated"}},
      {"not JSON",
       200,
       "<html>maintenance</html>",
       VersionCheckOutcome::kCheckFailed,
       {"Check service: invalid character '<' looking for beginning of value"}},
      {"empty body", 200, "", VersionCheckOutcome::kCheckFailed, {"Check service: EOF"}},
      {"not an object",
       200,
       R"(["v2.5.0"])",
       VersionCheckOutcome::kCheckFailed,
       {"Check service: the answer is a JSON array, not an object"}},
      {"no version",
       200,
       R"({"name":"installer"})",
       VersionCheckOutcome::kCheckFailed,
       {"Check service: the answer has no version"}},
      {"version not a string",
       200,
       R"({"version":250})",
       VersionCheckOutcome::kCheckFailed,
       {"Check service: the answer's version is a JSON number, not a string"}},
      {"empty version",
       200,
       R"({"version":""})",
       VersionCheckOutcome::kCheckFailed,
       {R"(Check service: the answer's version "" is not usable)"}},
      {"version with a slash",
       200,
       R"({"version":"../v2.5.0"})",
       VersionCheckOutcome::kCheckFailed,
       {R"(Check service: the answer's version "../v2.5.0" is not usable)"}},
      {"version of dots",
       200,
       R"({"version":".."})",
       VersionCheckOutcome::kCheckFailed,
       {R"(Check service: the answer's version ".." is not usable)"}},
      {"version too long",
       200,
       R"({"version":")" + std::string(65, '1') + R"("})",
       VersionCheckOutcome::kCheckFailed,
       {R"(Check service: the answer's version ")" + std::string(65, '1') + R"(" is not usable)"}},
      {"not found",
       404,
       R"({"version":"v2.5.0"})",
       VersionCheckOutcome::kCheckFailed,
       {"Check service: GET \"https://version.api.test/production/installer/web.json\": "
        "unexpected status 404 Not Found"}},
  };
  // One configuration serves all the cases. The recorder installs nothing, so the own version is
  // still v2.4.1 after a case that ends in an update.
  auto cfg = ConfigWith(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply refers to an element of `cases`, which outlives the loop, and each case sets its
    // own reply before its check.
    api_.SetReply([&c](httpserver::ResponseWriter& w, const httpserver::Request&) {
      AccountApiServer::Json(w, c.body, c.code);
    });
    // Drops the requests of the case before, so that the count of one below belongs to this case.
    api_.Clear();
    UpdateRecorder recorder;
    ScopedLogCapture log;
    EXPECT_EQ(CheckInstallerVersion(Context(), *settings_, *cfg, recorder.Func()), c.want);
    EXPECT_EQ(NotableLines(*log), c.want_lines);
    // Exactly one request also for the failing answers: a check does not ask again by itself.
    ASSERT_EQ(api_.requests().size(), 1u);

    const auto calls = recorder.calls();
    // An answer that is current, unreadable or not usable must not reach the update function at
    // all.
    if (c.want != VersionCheckOutcome::kUpdated) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    // Only the entity and the version.
    models::InstallerRequest want;
    want.Desc.Entity = "installer2";
    // Takes the text after the last space: "The installer version will be changed to v2.5.0" gives
    // "v2.5.0".
    want.Desc.Version = c.want_lines[0].substr(c.want_lines[0].rfind(' ') + 1);
    auto got_json = calls[0].ToJson();
    auto want_json = want.ToJson();
    ASSERT_TRUE(got_json && want_json);
    // Comparing the whole JSON text shows any further field that the check might have set and that
    // ToJson() writes. The two comparisons after it look at the fields directly and do not depend
    // on ToJson().
    EXPECT_EQ(gojson::Marshal(*got_json), gojson::Marshal(*want_json));
    EXPECT_EQ(calls[0].Desc.Entity, "installer2");
    EXPECT_EQ(calls[0].Desc.Version, want.Desc.Version);
  }
}

TEST_F(VersionCheckTest, AFailedUpdateIsLogged) {
  api_.SetReply([](httpserver::ResponseWriter& w, const httpserver::Request&) {
    AccountApiServer::Json(w, R"({"version":"v2.5.0"})");
  });
  // The error's text comes back in the log behind "Update service: ".
  UpdateRecorder recorder(Fail(Error::New("the build was not found")));
  ScopedLogCapture log;
  EXPECT_EQ(CheckInstallerVersion(Context(), *settings_, *ConfigWith(true), recorder.Func()),
            VersionCheckOutcome::kUpdateFailed);
  // The change is announced before the update is tried, so the info line is there even though the
  // update fails.
  EXPECT_EQ(NotableLines(*log),
            (std::vector<std::string>{"The installer version will be changed to v2.5.0",
                                      "Update service: the build was not found"}));
  // NotableLines() drops the levels, so the error level has to be checked separately.
  EXPECT_EQ(log->CountContaining(log::Level::Error, "Update service: the build was not found"), 1);
  EXPECT_EQ(recorder.calls().size(), 1u);
}

TEST_F(VersionCheckTest, TheRequestCarriesTheAddressAndHeaders) {
  api_.SetReply([](httpserver::ResponseWriter& w, const httpserver::Request&) {
    AccountApiServer::Json(w, R"({"version":"v2.4.1"})");
  });
  // The answer names the own version, so neither round gets as far as an update and the request
  // alone is under test.
  for (bool production : {true, false}) {
    SCOPED_TRACE(production);
    api_.Clear();
    UpdateRecorder recorder;
    EXPECT_EQ(
        CheckInstallerVersion(Context(), *settings_, *ConfigWith(production), recorder.Func()),
        VersionCheckOutcome::kUpToDate);
    auto seen = api_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path,
              production ? "/production/installer/web.json" : "/test/installer/web.json");
    // The address has no port here, so the Host field is the bare name. The part with "localhost"
    // below covers the other form.
    EXPECT_EQ(seen[0].host, kHost);
    EXPECT_EQ(seen[0].Header("User-Agent"),
              "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/119.0");
  }

  // A host setting with a port: the address and the Host field carry it.
  build::Settings s = *settings_;
  s.VersionEndpointHost = "localhost:" + std::to_string(api_.port());
  EXPECT_EQ(VersionEndpointUrl(s.VersionEndpointHost, "installer", false),
            "https://localhost:" + std::to_string(api_.port()) + "/test/installer/web.json");
  api_.Clear();
  // checkService() does the request and the reading of the answer alone. It returns "v2.4.1"
  // without comparing it with the own version.
  auto version = checkService(Context(), s, "installer", false);
  ASSERT_TRUE(version.has_value()) << version.error().text();
  EXPECT_EQ(*version, "v2.4.1");
  auto seen = api_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, s.VersionEndpointHost);
}

TEST_F(VersionCheckTest, AnOversizedBodyIsAFailure) {
  // The padding is 70 << 10 = 71680 bytes. The JSON is complete and its version usable, so size is
  // the one reason left for a failure.
  const std::string big = R"({"version":"v2.5.0","pad":")" + std::string(70 << 10, 'x') + "\"}";
  api_.SetReply([&big](httpserver::ResponseWriter& w, const httpserver::Request&) {
    AccountApiServer::Json(w, big);
  });
  // Uses the default bound, which must be below the size of this body. The second call raises it
  // to 1 << 20 = 1048576 bytes.
  auto version = checkService(Context(), *settings_, "installer", true);
  EXPECT_FALSE(version.has_value());
  // Within a larger bound the same body is read.
  auto larger =
      checkService(Context(), *settings_, "installer", true, {.max_body = std::size_t(1) << 20});
  ASSERT_TRUE(larger.has_value()) << larger.error().text();
  EXPECT_EQ(*larger, "v2.5.0");
}

TEST_F(VersionCheckTest, AnEndpointThatNeverAnswersFailsAfterTheStallTime) {
  api_.HangForever();
  UpdateRecorder recorder;
  ScopedLogCapture log;
  // The stall time is cut to one second so that the test does not wait for the default. The
  // silence counts as a failed check, with one error line and no update.
  EXPECT_EQ(CheckInstallerVersion(Context(), *settings_, *ConfigWith(true), recorder.Func(),
                                  {.stall = 1s}),
            VersionCheckOutcome::kCheckFailed);
  EXPECT_EQ(log->CountContaining(log::Level::Error, "Check service: "), 1);
  EXPECT_TRUE(recorder.calls().empty());
}

TEST_F(VersionCheckTest, StoppingTheTaskEndsAWaitingRequest) {
  api_.HangForever();
  UpdateRecorder recorder;
  ScopedLogCapture log;
  // Declared after the recorder and the log capture, so it is destroyed before them and its task
  // cannot outlive what it uses.
  VersionCheck check(settings_, ConfigWith(true), recorder.Func());  // a 30 s stall time-out
  check.Start(Context());
  // Waits until the request has reached the server. Without this, Stop() could come before the
  // request and the test would not cover a waiting one.
  ASSERT_TRUE(WaitUntil([&] { return !api_.requests().empty(); }));
  check.Stop();
  // Read straight after Stop() without a wait, so Stop() must return with the task already ended.
  // The log count below relies on the same thing.
  EXPECT_FALSE(check.Running());
  EXPECT_EQ(log->CountContaining(log::Level::Error, "Check service: "), 1);
  EXPECT_TRUE(recorder.calls().empty());
}

TEST_F(VersionCheckTest, TheTaskChecksAtOnceAndThenEveryPeriodUntilItsContextEnds) {
  api_.SetReply([](httpserver::ResponseWriter& w, const httpserver::Request&) {
    AccountApiServer::Json(w, R"({"version":"v2.4.1"})");
  });
  UpdateRecorder recorder;
  ScopedLogCapture log;
  {
    // A day's period: only the first check happens, and the end of the context ends the wait.
    auto [ctx, cancel] = Context::WithCancel(Context());
    std::atomic<bool> returned{false};
    // The thread has its own copy of the context and refers to the other locals, so it must be
    // joined before they go out of scope.
    std::thread daily([&, ctx = ctx] {
      RunDailyVersionCheck(ctx, settings_, ConfigWith(true), recorder.Func());
      returned = true;
    });
    // Waits for the log line, not for the request: cancelling as soon as the request is seen could
    // end the check halfway and turn it into a failure.
    EXPECT_TRUE(WaitUntil(
        [&] { return log->CountPlain(log::Level::Info, {"Installer is up to date"}) == 1; }));
    cancel();
    // Waiting on the flag reports a loop that ignores the cancelled context as a failed
    // expectation before join() blocks on it.
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
    daily.join();
    EXPECT_EQ(api_.requests().size(), 1u);
  }
  // A short period: the checks repeat.
  api_.Clear();
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread loop([&, ctx = ctx] {
    RunDailyVersionCheck(ctx, settings_, ConfigWith(false), recorder.Func(), 10ms);
  });
  // At least three, since more checks may run between two looks at the list.
  EXPECT_TRUE(WaitUntil([&] { return api_.requests().size() >= 3; }));
  cancel();
  loop.join();
  for (const auto& r : api_.requests()) EXPECT_EQ(r.path, "/test/installer/web.json");
  EXPECT_TRUE(recorder.calls().empty());
}

// Letters, digits, dots, hyphens, plus signs and underscores pass. Separators, blanks, control
// characters, colons and non-ASCII bytes fail, as do a leading dot or hyphen and the empty text.
TEST(IsPlainVersionTest, AcceptsOnlyTextThatNamesOneFolderElement) {
  for (const char* v : {"v2.4.1", "2.4.1", "v2.5.0-beta.1", "v2.5.0+build_7", "V1"}) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(IsPlainVersion(v));
  }
  for (const char* v : {"", ".", "..", "../v1", "v1/2", "v1\\2", "-v1", ".v1", "v 1", "v1\n",
                        "v1:2", "v\xC3\xA9"}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(IsPlainVersion(v));
  }
  // Both sides of the limit: the greatest length passes and one character more fails. The "version
  // too long" case above sends 65 characters, so it needs a limit below 65.
  EXPECT_TRUE(IsPlainVersion(std::string(kMaxVersionLength, '1')));
  EXPECT_FALSE(IsPlainVersion(std::string(kMaxVersionLength + 1, '1')));
}

}  // namespace
}  // namespace tarvo::server
