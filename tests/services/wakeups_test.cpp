// The wake-ups of the vendor's logger and metrics collector, the change report, the checks of
// relayed requests that come before any status query, and the connection test, against
// loopback HTTPS stand-ins of the managed services at the local host name.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/buildinst/catalogue.h"
#include "core/platform/platform.h"
#include "lib/core/build/settings.h"
#include "lib/microservice/server/log_capture.h"
#include "lib/microservice/transport/tarvoapi/account_api_server.h"
#include "services/installer_service.h"
#include "testutil/process.h"
#include "testutil/sntp_responder.h"
#include "testutil/tempdir.h"

namespace tarvo::services {
namespace {

using namespace std::chrono_literals;
using httpserver::testing::ScopedLogCapture;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;
using tarvoapi::testing::AccountApiServer;
using tarvoapi::testing::SeenRequest;

constexpr const char* kLocalHost = "localhost.tarvo.com";
constexpr const char* kAltNames = "DNS:localhost.tarvo.com,IP:127.0.0.1";

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

models::Credentials SessionCreds() {
  models::Credentials c;
  c.ClientCode = "acme";
  c.SessionKey = "session-key-1";
  c.PosId = "3";
  c.WarehouseId = "7";
  c.SessionLength = 86400;
  // Not expired: the wake-up uses them as stored.
  c.ExpiresAt = utils::Timestamp::FromSys(std::chrono::system_clock::now() + 1h);
  return c;
}

// The logger, the metrics collector and another service as HTTPS services at the local host
// name, each in a version folder of a temporary root with its port in config.json.
class WakeUpTest : public ::testing::Test {
 protected:
  WakeUpTest() {
    std::ofstream(root_ / "ca.pem") << logger_.ca_pem() << collector_.ca_pem() << other_.ca_pem();
    build::Settings s;
    s.RootDir = root_.path();
    s.LocalHostName = kLocalHost;
    s.CAFile = root_ / "ca.pem";
    for (const auto* stub : {&logger_, &collector_, &other_}) {
      std::string port = std::to_string(stub->port());
      s.Resolve.push_back(std::string(kLocalHost) + ":" + port + ":127.0.0.1:" + port);
    }
    AddService("logger-ms", logger_.port());
    AddService("metrics-collector-ms", collector_.port());
    AddService("other-ms", other_.port());

    cfg_ = config::InstallerConfig::GetDefaults(s);
    models::Credentials creds = SessionCreds();
    cfg_->GetSdkConfig()->SetCredentials(&creds, true);
    UseSettings(s);
  }
  ~WakeUpTest() override { svc_.reset(); }

  // A manager made with `s` in place of the current one.
  void UseSettings(const build::Settings& s) {
    svc_.reset();
    settings_ = s;
    svc_ = InstallerService::New(
        Context::Background(), cfg_, [] {}, platform::Real(s));
  }

  void AddService(const std::string& name, int port) {
    WriteFile(root_ / ("Library/Tarvo/" + name + "/v1.0.0/config.json"),
              "{\"Port\": \"" + std::to_string(port) + "\"}");
  }
  void SetStoredCreds(const models::Credentials& c) {
    cfg_->GetSdkConfig()->SetCredentials(&c, true);
  }
  static void Ok(httpserver::ResponseWriter& w, const httpserver::Request&) {
    AccountApiServer::Json(w, "{}");
  }

  static void ExpectCredentialHeaders(const SeenRequest& r) {
    EXPECT_EQ(r.Header("Clientcode"), "acme");
    EXPECT_EQ(r.Header("Sessionkey"), "session-key-1");
    EXPECT_EQ(r.Header("Warehouseid"), "7");
    EXPECT_EQ(r.Header("Posid"), "3");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }

  TempDir root_;
  AccountApiServer logger_{kLocalHost, kAltNames, "Logger Test Root"};
  AccountApiServer collector_{kLocalHost, kAltNames, "Collector Test Root"};
  AccountApiServer other_{kLocalHost, kAltNames, "Other Test Root"};  // a service of no wake-up
  build::Settings settings_;                                          // the manager's
  std::shared_ptr<config::InstallerConfig> cfg_;
  std::unique_ptr<InstallerService> svc_;
};

TEST_F(WakeUpTest, MetricsCollectorIsToldTheIdsThenAskedForStatistics) {
  collector_.SetReply(Ok);
  ScopedLogCapture log;
  auto [ctx, cancel] = Context::WithTimeout(Context(), 20s);
  tarvo::Status st = svc_->metricsCollectorWakeUp(ctx);
  cancel();
  ASSERT_TRUE(st) << st.error().text();

  auto seen = collector_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/v1/setMonitoringParameters");
  EXPECT_EQ(seen[0].body, R"({"posId":"3","warehouseId":"7"})");
  ExpectCredentialHeaders(seen[0]);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/api/v1/sendStatistics");
  EXPECT_EQ(seen[1].body, "");
  ExpectCredentialHeaders(seen[1]);
  EXPECT_TRUE(logger_.requests().empty());
  EXPECT_EQ(log->CountPlain(log::Level::Debug, {"wake up the metrics-collector - started"}), 1);
  EXPECT_EQ(log->CountPlain(log::Level::Debug, {"wake up the metrics-collector - stoped"}), 1);
}

TEST_F(WakeUpTest, MetricsCollectorWakeUpFailures) {
  struct Case {
    const char* name;
    bool parameters_fail;       // the collector answers 500 to the parameters
    bool without_warehouse;     // the stored credentials lack the warehouse id
    bool collector_missing;     // no version folder of the collector
    const char* want;           // the whole error text; null: only that it fails
    std::size_t want_requests;  // requests the collector saw
  } cases[] = {
      {"parameters answered 500", true, false, false,
       "set parameters request, error: 500 Internal Server Error", 1},
      {"no warehouse id", false, true, false, "there are no credentials for the metrics-collector",
       0},
      {"collector not installed", false, false, true, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    collector_.Clear();
    collector_.SetReply([&](httpserver::ResponseWriter& w, const httpserver::Request& r) {
      if (c.parameters_fail && r.path == "/api/v1/setMonitoringParameters") {
        return AccountApiServer::Json(w, "{}", 500);
      }
      Ok(w, r);
    });
    models::Credentials creds = SessionCreds();
    if (c.without_warehouse) creds.WarehouseId.clear();
    SetStoredCreds(creds);
    std::error_code ec;
    const std::string folder = root_ / "Library/Tarvo/metrics-collector-ms";
    if (c.collector_missing) std::filesystem::rename(folder, folder + ".away", ec);

    ScopedLogCapture log;
    auto [ctx, cancel] = Context::WithTimeout(Context(), 20s);
    tarvo::Status st = svc_->metricsCollectorWakeUp(ctx);
    cancel();
    ASSERT_FALSE(st);
    if (c.want != nullptr) {
      EXPECT_EQ(st.error().text(), c.want);
    }
    EXPECT_EQ(collector_.requests().size(), c.want_requests);
    EXPECT_EQ(log->CountPlain(log::Level::Debug, {"wake up the metrics-collector - stoped"}), 1);

    if (c.collector_missing) std::filesystem::rename(folder + ".away", folder, ec);
  }
}

TEST_F(WakeUpTest, NothingToWakeUpWhenNoServiceIsConfigured) {
  cfg_->GetSdkConfig()->InstallServices.clear();
  ScopedLogCapture log;
  // No wait and nothing sent: the run ends before its pause.
  svc_->ServicesAwakening(Context());
  EXPECT_EQ(log->CountPlain(log::Level::Debug, {"there is no service to wake up"}), 1);
  EXPECT_EQ(log->CountPlain(log::Level::Debug, {"ServicesAwakening - started"}), 1);
  EXPECT_EQ(log->CountPlain(log::Level::Debug, {"ServicesAwakening - stoped"}), 1);
  EXPECT_TRUE(collector_.requests().empty());
  EXPECT_TRUE(logger_.requests().empty());
}

TEST_F(WakeUpTest, TheInitialPauseEndsWithTheContext) {
  cfg_->GetSdkConfig()->InstallServices = {{"metrics-collector-ms", "v1.0.0"}};
  collector_.SetReply(Ok);
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::atomic<bool> ended{false};
  std::thread run([&, ctx = ctx] {
    svc_->ServicesAwakening(ctx);
    ended = true;
  });
  cancel();
  run.join();
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(collector_.requests().empty());
}

TEST_F(WakeUpTest, OnlyTheServicesOfTheTableAreWokenUpInListOrder) {
  // Another service in the list is skipped; the collector is woken up with the stored session.
  cfg_->GetSdkConfig()->InstallServices = {{"other-ms", "v1.0.0"},
                                           {"metrics-collector-ms", "v1.0.0"}};
  collector_.SetReply(Ok);
  ScopedLogCapture log;
  svc_->ServicesAwakening(Context());  // waits its 5 s pause first
  EXPECT_EQ(collector_.requests().size(), 2u);
  EXPECT_TRUE(other_.requests().empty());
  EXPECT_EQ(log->CountContaining(log::Level::Error, "wake up service"), 0);

  // With only other services listed, nothing is sent at all.
  collector_.Clear();
  cfg_->GetSdkConfig()->InstallServices = {{"other-ms", "v1.0.0"}};
  svc_->ServicesAwakening(Context());
  EXPECT_TRUE(collector_.requests().empty());
  EXPECT_TRUE(logger_.requests().empty());
  EXPECT_TRUE(other_.requests().empty());
}

TEST_F(WakeUpTest, StartedWakeUpsAreOwnedAndEndWithTheManager) {
  cfg_->GetSdkConfig()->InstallServices = {{"metrics-collector-ms", "v1.0.0"}};
  collector_.SetReply(Ok);
  ScopedLogCapture log;
  svc_->StartServicesAwakening();
  svc_->StartServicesAwakening();
  // Both runs are in their pause; the manager's end cancels and joins them.
  svc_.reset();
  EXPECT_EQ(log->CountPlain(log::Level::Debug, {"ServicesAwakening - stoped"}), 2);
  EXPECT_TRUE(collector_.requests().empty());
}

// A failing logger does not keep the collector from its wake-up. Needs the device
// registration of the account work (sendRegisterDeviceRequest).
TEST_F(WakeUpTest, LoggerRegistersTheDeviceAndAFailureDoesNotStopTheNext) {
  cfg_->GetSdkConfig()->InstallServices = {{"logger-ms", "v1.0.0"},
                                           {"metrics-collector-ms", "v1.0.0"}};
  logger_.SetReply([](httpserver::ResponseWriter& w, const httpserver::Request&) {
    AccountApiServer::Json(w, "{}", 503);
  });
  collector_.SetReply(Ok);
  ScopedLogCapture log;
  svc_->ServicesAwakening(Context());
  auto seen = logger_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/registerDevice");
  ExpectCredentialHeaders(seen[0]);
  EXPECT_EQ(log->CountContaining(log::Level::Error, "wake up service logger-ms v1.0.0, error: "),
            1);
  EXPECT_EQ(collector_.requests().size(), 2u);

  models::Credentials creds = SessionCreds();
  creds.WarehouseId.clear();
  SetStoredCreds(creds);
  tarvo::Status st = svc_->loggerWakeUp(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "there are no credentials for the logger-ms");
}

TEST_F(WakeUpTest, OneStatisticsRequestPerBurstOfChangesWithoutCredentials) {
  collector_.SetReply(Ok);
  svc_->SetQuietPeriod(200ms);
  for (int burst = 1; burst <= 2; ++burst) {
    SCOPED_TRACE(burst);
    for (int i = 0; i < 5; ++i) svc_->SendData();
    ASSERT_TRUE(Eventually([&] { return collector_.requests().size() == std::size_t(burst); }));
    // A second report of the same burst would follow within a quiet period.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(collector_.requests().size(), std::size_t(burst));
  }
  for (const auto& r : collector_.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/api/v1/sendStatistics");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    for (const char* name : {"Clientcode", "Sessionkey", "Warehouseid", "Posid"}) {
      EXPECT_FALSE(r.HasHeader(name)) << name;
    }
  }
}

TEST_F(WakeUpTest, ACollectorThatNeverAnswersDoesNotStallTheReports) {
  collector_.HangForever();
  // Alone, the report gives up after its bound.
  tarvo::Status st = svc_->UpdateInfoInPavoByMetricsCollector(Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(DeadlineExceeded())) << st.error().text();

  // In the notification task, a hung report still lets the next burst be reported.
  collector_.Clear();
  svc_->SetQuietPeriod(50ms);
  svc_->SendData();
  ASSERT_TRUE(Eventually([&] { return collector_.requests().size() == 1; }));
  svc_->SendData();
  EXPECT_TRUE(Eventually([&] { return collector_.requests().size() == 2; }, 30s));
}

TEST_F(WakeUpTest, RelayedRequestsAreCheckedBeforeAnyStatusQuery) {
  // No status query can succeed here (no launchctl): each failure below comes from the
  // checks that run first.
  build::Settings s = settings_;
  s.LaunchctlPath = root_ / "no-launchctl";
  UseSettings(s);

  models::InstallerRequest none = models::NewInstallerRequest("metrics-collector-ms", "v1.0.0");
  auto empty = svc_->MakeHttpRequest(none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "empty HTTP request");

  struct Case {
    std::string endpoint;
    std::string method;
  } cases[] = {
      {"", "GET"},
      {"api/v1/x", "GET"},
      {"//evil.test/x", "GET"},
      {"/x@evil.test", "GET"},
      {"/a b", "GET"},
      {"/a\r\nHost: evil.test", "GET"},
      {"/a\tb", "GET"},
      {"/a\\b", "GET"},
      {std::string("/a\0b", 4), "GET"},
      {"/ok", "GE T"},
      {"/ok", "GET\r\nX-Evil: 1"},
      {"/ok", "GET/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.method);
    models::InstallerRequest req = none;
    req.Request = std::make_unique<models::HttpRequest>();
    req.Request->Endpoint = c.endpoint;
    req.Request->Method = c.method;
    auto r = svc_->MakeHttpRequest(req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("invalid ")) << r.error().text();
  }
  EXPECT_TRUE(collector_.requests().empty());
}

// A body of `size` bytes of 'x' made as it is read, counting what was handed out.
class GeneratedBody : public httpclient::BodyReader {
 public:
  explicit GeneratedBody(std::size_t size) : left_(size) {}
  Result<std::size_t> Read(std::span<char> out) override {
    if (closed_) return Fail(Errorf("read after close"));
    std::size_t n = std::min(out.size(), left_);
    std::fill_n(out.data(), n, 'x');
    left_ -= n;
    given_ += n;
    return n;
  }
  void Close() override { closed_ = true; }
  std::size_t given() const { return given_; }
  bool closed() const { return closed_; }

 private:
  std::size_t left_;
  std::size_t given_ = 0;
  bool closed_ = false;
};

TEST(CreatePayloadTest, ObjectsAreDecodedOtherBodiesKeptAsTextAndHugeOnesRefused) {
  struct Case {
    std::string body;
    gojson::Json want;
  } cases[] = {
      {R"({"a":{"b":[1,"c"]},"d":null})", gojson::Json::parse(R"({"a":{"b":[1,"c"]},"d":null})")},
      {"[1,2]", gojson::Json("[1,2]")},
      {"42", gojson::Json("42")},
      {"not json", gojson::Json("not json")},
      {R"({"a":1} trailing)", gojson::Json(R"({"a":1} trailing)")},
      {"", gojson::Json("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reader = httpclient::MemoryReader(c.body, std::make_unique<GeneratedBody>(0));
    auto payload = InstallerService::createPayload(*reader);
    ASSERT_TRUE(payload) << payload.error().text();
    EXPECT_EQ(*payload, c.want);
  }

  GeneratedBody huge(InstallerService::kMaxPayload + 1);
  auto refused = InstallerService::createPayload(huge);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("read HTTP body, error: "))
      << refused.error().text();
  EXPECT_TRUE(huge.closed());
  EXPECT_LE(huge.given(), InstallerService::kMaxPayload + 16384);
}

TEST_F(WakeUpTest, ConnectionTestFillsBothFields) {
  tarvo::testing::Responder time_server(tarvo::testing::Kind::kGood);
  build::Settings s = settings_;
  // Nobody listens on the object store's port: the speed is the error's text.
  s.AwsEndpoint = "http://127.0.0.1:" + std::to_string(tarvo::testing::FreeLoopbackPort());
  s.AwsAccessKeyId = "test-key";
  s.AwsSecretAccessKey = "test-secret";
  s.AwsDownloadBucket = "builds";
  s.TimeServers = {time_server.address()};
  UseSettings(s);

  auto data = svc_->TestConnection(Context());
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_TRUE(data->NetworkSpeed.starts_with("downloading file error: GET ")) << data->NetworkSpeed;
  EXPECT_TRUE(data->TimeIsSynchronized);
  EXPECT_GE(time_server.requests(), 1);
}

}  // namespace
}  // namespace tarvo::services
