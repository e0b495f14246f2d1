/*
 * Checks how a command's reply turns into success or an error, how integrations are filtered by
 * name and version, how build settings become the receiver's configuration, and that debug lines
 * carry no credentials. The first three tests call free functions on plain values. The last builds
 * an installer service over a temporary root and sends two commands through the commander while a
 * scoped capture collects the log. No state passes from one test to the next, so they can run in
 * any order.
 */
#include "server/command_channel.h"

#include <gtest/gtest.h>

#include "core/platform/platform.h"
#include "lib/microservice/server/log_capture.h"
#include "testutil/tempdir.h"

namespace tarvo::server {
namespace {

// Returns the response as a Reply by implicit conversion; the other form a Reply takes here is the
// error made by Fail in the first row.
services::Reply Answer(std::int64_t code, std::string status, std::string message) {
  models::InstallerResponse r;
  r.StatusCode = code;
  r.Status = std::move(status);
  r.Message = std::move(message);
  return r;
}

TEST(HandleResponseErrorTest, TheErrorTheCodeOrTheStatusDecides) {
  struct Case {
    services::Reply reply;
    std::string want;  // "" for success
  };
  // A code other than 0 and 200 is an error even with status OK, as 404 shows, and its text names
  // code, status and message. With 0 or 200 the status decides: anything but OK, the empty status
  // included, fails with the message alone.
  const std::vector<Case> cases = {
      {Fail(Error::New("no such build")), "no such build"},
      {Answer(500, "FAIL", "disk full"),
       "operation error, status code: 500, status: FAIL, message: disk full"},
      {Answer(404, "OK", "gone"), "operation error, status code: 404, status: OK, message: gone"},
      {Answer(200, "OK", "done"), ""},
      {Answer(0, "OK", ""), ""},
      {Answer(200, "FAIL", "service is not installed"), "service is not installed"},
      {Answer(0, "", "no status"), "no status"},
  };
  for (const auto& c : cases) {
    Status st = handleResponseError(c.reply);
    SCOPED_TRACE(c.want);
    if (c.want.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
}

TEST(ApplyFilterTest, NameAndOptionalVersionInOrder) {
  auto entry = [](std::string name, std::string version) {
    auto e = std::make_shared<models::Integration>();
    e->Name = std::move(name);
    e->Version = std::move(version);
    return e;
  };
  // The other name sits between the two matches, so the filter has to skip an entry and still keep
  // the list's order.
  std::vector<std::shared_ptr<models::Integration>> list = {
      entry("a-ms", "v1.0.0"), entry("b-ms", "v1.0.0"), entry("a-ms", "v2.0.0")};
  auto all_a = applyFilter(list, "a-ms", "");
  ASSERT_EQ(all_a.size(), 2u);
  EXPECT_EQ(all_a[0]->Version, "v1.0.0");
  EXPECT_EQ(all_a[1]->Version, "v2.0.0");
  auto one = applyFilter(list, "a-ms", "v2.0.0");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]->Version, "v2.0.0");
  EXPECT_TRUE(applyFilter(list, "c-ms", "").empty());
}

TEST(ReceiverConfigTest, BrokerSettingsWithTheResolvedAddressAndExtraRoots) {
  build::Settings s;
  s.CAFile = "/tmp/test-ca.pem";
  s.Resolve = {"other.test:443:127.0.0.1:1", "broker.test:443:127.0.0.1:5443"};
  s.Proxy = "http://127.0.0.1:3128";
  cmdproc::Config c = ReceiverConfig(s, "broker.test:443", "acme", "uuid-1");
  EXPECT_EQ(c.Address, "broker.test:443");
  EXPECT_TRUE(c.Secure);
  // The CA file of the settings adds to the roots and does not replace them, so it arrives in
  // ExtraCAPath and CAPath stays empty.
  EXPECT_EQ(c.CAPath, "");
  EXPECT_EQ(c.ExtraCAPath, "/tmp/test-ca.pem");
  EXPECT_EQ(c.DialAddress, "127.0.0.1:5443");
  EXPECT_EQ(c.Proxy, "http://127.0.0.1:3128");
  EXPECT_EQ(c.ClientCode, "acme");
  EXPECT_EQ(c.PosID, "");
  EXPECT_EQ(c.DeviceID, "uuid-1");
  EXPECT_EQ(c.PingTimeout, std::chrono::seconds(30));
  EXPECT_EQ(c.ReconnectTimeout, std::chrono::seconds(15));
  EXPECT_EQ(c.ChunkSize, 0);
}

// The debug lines of the commands carry configurations and relayed requests: their credentials
// are masked, whatever the command's outcome.
TEST(InstallerCommanderTest, CredentialsOfConfigurationsAndRelayedRequestsStayOutOfTheLog) {
  tarvo::testing::TempDir root;
  build::Settings s;
  s.RootDir = root.path();
  s.LaunchctlPath = "/nonexistent/launchctl";
  auto svc = services::InstallerService::New(
      Context::Background(), config::InstallerConfig::GetDefaults(s), [] {}, platform::Real(s));
  InstallerCommander commander(*svc);
  // Installed after the service is built, so the counts below cover just the two commands.
  httpserver::testing::ScopedLogCapture log;
  (void)commander.CfgSave(Context::Background(), "absent-ms", "v1.0.0",
                          R"({"Port": 1, "db": {"password": "cfg-secret-1"}, "token": "tok-2"})");
  (void)commander.MakeHTTPRequest(
      Context::Background(), "absent-ms",
      R"({"method": "GET", "endpoint": "/x?sessionKey=sk-3", )"
      R"("headers": {"Authorization": ["Bearer auth-4"], "jwt": ["jwt-5"], "X-Plain": ["ok"]}})");
  // These counts keep the search for secrets honest: with nothing logged it would pass without
  // proving anything.
  EXPECT_EQ(log->CountContaining(log::Level::Debug, "func: cfgSave, input: absent-ms, v1.0.0"), 1);
  EXPECT_EQ(log->CountContaining(log::Level::Debug, "func: makeHttpRequest, input: absent-ms"), 1);
  // A header that is no credential stays readable, so masking works per field and does not drop
  // the whole request.
  EXPECT_EQ(log->CountContaining(log::Level::Debug, "\"X-Plain\": [\"ok\"]"), 1);
  // One secret for each place: a nested configuration field, a top-level one, a query parameter
  // and two headers. Lines of every level are searched.
  for (const char* secret : {"cfg-secret-1", "tok-2", "sk-3", "auth-4", "jwt-5"}) {
    SCOPED_TRACE(secret);
    for (const auto& line : log->lines())
      EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
  }
}

}  // namespace
}  // namespace tarvo::server
