// Requests relayed to a managed service: the service's status (through the launchctl
// stand-in) gives its port, and a loopback HTTPS stand-in at the local host name answers.
#include <fstream>

#include "core/platform/platform.h"
#include "it/daemon_fixture.h"
#include "it/launchctl_fixture.h"
#include "lib/core/build/settings.h"
#include "lib/microservice/transport/tarvoapi/account_api_server.h"
#include "services/errors.h"
#include "services/installer_service.h"
#include "test_paths.h"

namespace tarvo::services {
namespace {

using tarvoapi::testing::AccountApiServer;

// Sends requests through the manager, and then through the daemon's route, to an HTTPS stub that
// records what it receives. The manager finds the stub by the port in the service's config.json,
// reaches it by a fixed name-to-loopback entry and accepts its certificate through the stub's CA
// file. The stub therefore has to run before the settings, the service folder and the manager are
// made. Each test sets the reply first, relays, and then compares both the decoded answer and the
// requests that the stub saw.
constexpr const char* kLocalHost = "localhost.tarvo.com";
constexpr const char* kService = "relay-ms";

class RelayTest : public testing::LaunchctlFixture {
 protected:
  RelayTest() {
    build::Settings s;
    s.RootDir = root_.path();
    s.LaunchctlPath = testing::kLaunchctlBin;
    s.LocalHostName = kLocalHost;
    s.CAFile = stub_.ca_file();
    std::string port = std::to_string(stub_.port());
    s.Resolve = {std::string(kLocalHost) + ":" + port + ":127.0.0.1:" + port};
    // Registered with the launch daemon (not loaded): its status is "stopped" and its port the
    // stand-in's.
    InstallService(kService, PortConfig(stub_.port()));
    // The folder and the plist have to be there before any relay, because the port is looked up
    // through the service's status.
    WriteManagedPlist(kService);
    svc_ = InstallerService::New(
        Context::Background(), config::InstallerConfig::GetDefaults(s), [] {}, platform::Real(s));
  }
  // The manager goes first, while the stub and the base fixture's root folder still exist.
  ~RelayTest() override { svc_.reset(); }

  // Builds a request for relay-ms; a test that needs another service changes Desc.Entity
  // afterwards. With receive_file set, the answer is expected in HttpBody as a stream instead of
  // in Body.
  static models::InstallerRequest Relay(const std::string& method, const std::string& endpoint,
                                        const std::string& body = "", bool receive_file = false) {
    models::InstallerRequest req = models::NewInstallerRequest(kService, "v1.0.0");
    req.Request = std::make_unique<models::HttpRequest>();
    req.Request->Method = method;
    req.Request->Endpoint = endpoint;
    req.Request->Body = body;
    req.Request->ReceiveFile = receive_file;
    return req;
  }

  // Members are initialized before the constructor's body runs, so the port and the CA file can be
  // read there although this line comes later. The certificate names cover both the host name used
  // in the URL and the loopback address.
  AccountApiServer stub_{kLocalHost, "DNS:localhost.tarvo.com,IP:127.0.0.1"};
  std::unique_ptr<InstallerService> svc_;
};

TEST_F(RelayTest, AnswersAreDecodedAsObjectsOrKeptAsText) {
  stub_.SetReply([](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    if (r.path == "/object") return AccountApiServer::Json(w, R"({"a":1,"b":["x"]})");
    if (r.path == "/array") return AccountApiServer::Json(w, "[1,2]");
    if (r.path == "/text") return AccountApiServer::Json(w, "plain words");
    httpserver::NotFound(w, r);
  });
  struct Case {
    const char* endpoint;
    std::int64_t want_code;
    // An empty optional stands for an answer without a body, as in the 404 case.
    std::optional<gojson::Json> want_body;
  } cases[] = {
      {"/object?q=1", 200, gojson::Json::parse(R"({"a":1,"b":["x"]})")},
      {"/array", 200, gojson::Json("[1,2]")},
      {"/text", 200, gojson::Json("plain words")},
      {"/missing", 404, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // Forgets the requests of the previous case, so that exactly one is expected below; the reply
    // set above stays in force.
    stub_.Clear();
    auto r = svc_->MakeHttpRequest(Relay("POST", c.endpoint, "payload"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->StatusCode, c.want_code);
    EXPECT_FALSE(r->HttpBody);
    EXPECT_EQ(r->Body, c.want_body);
    // A 404 from the service is still a successful relay: r holds a value, and the service's code
    // is passed on in it.
    if (c.want_code == 404) {
      EXPECT_EQ(r->Status, "404 Not Found");
      EXPECT_TRUE(r->Headers.empty());
    }
    auto seen = stub_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "payload");
  }
  // The last case left its own request recorded, so the query is read from the newest one. It
  // arrives apart from the path, which is why the handler can match /object alone.
  auto seen_query = svc_->MakeHttpRequest(Relay("GET", "/object?q=1"));
  ASSERT_TRUE(seen_query) << seen_query.error().text();
  EXPECT_EQ(stub_.requests().back().query, "q=1");
}

TEST_F(RelayTest, AFileAnswerIsPassedOnAsItsStream) {
  // Large enough that a cut-off stream would show up in the comparison of the whole content.
  const std::string content(200000, 'z');
  stub_.SetReply([&](httpserver::ResponseWriter& w, const httpserver::Request&) {
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Disposition", "attachment; filename=\"report.bin\"");
    w.WriteHeader(200);
    (void)w.Write(content);
  });
  auto r = svc_->MakeHttpRequest(Relay("GET", "/file", "", true));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->Body);
  ASSERT_TRUE(r->HttpBody);
  EXPECT_EQ(r->Headers["Content-Disposition"],
            std::vector<std::string>{"attachment; filename=\"report.bin\""});
  // The stream is read to its end before it is closed; the content can't be checked from r itself.
  auto bytes = httpclient::ReadAll(*r->HttpBody);
  r->HttpBody->Close();
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, content);
}

TEST_F(RelayTest, AServiceThatIsNotInstalledIsTheStatusError) {
  models::InstallerRequest req = Relay("GET", "/object");
  // Only the name changes, so the missing service is the one difference from a request that works.
  // The stub's empty list shows that the lookup failed before anything was sent.
  req.Desc.Entity = "absent-ms";
  auto r = svc_->MakeHttpRequest(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(ServiceNotExist(r.error())) << r.error().text();
  EXPECT_TRUE(stub_.requests().empty());
}

// The route of the daemon: a relayed answer comes back inside the installer's answer, or, with
// "receiveFile", passed through as it is.
class RelayRouteTest : public testing::DaemonFixture {};

TEST_F(RelayRouteTest, AnswersAreWrappedOrPassedThroughAsFiles) {
  AccountApiServer stub{kLocalHost, "DNS:localhost.tarvo.com,IP:127.0.0.1"};
  const std::string content(5000, 'q');
  stub.SetReply([&](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    // The other path falls through to the file reply, so one handler serves both relayed requests.
    if (r.path == "/object") return AccountApiServer::Json(w, R"({"answer":42})");
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Disposition", "attachment; filename=\"report.bin\"");
    w.WriteHeader(200);
    (void)w.Write(content);
  });
  Configure(std::string(TARVO_BUILD_DIR) + "/sample-repository");
  // A registered service (its launch-daemon file), its port the stand-in's.
  testing::WriteFile(root_ / "Library/Tarvo/relay-ms/v1.0.0/config.json",
                     "{\"Port\": \"" + std::to_string(stub.port()) + "\"}");
  testing::WriteFile(root_ / "Library/LaunchDaemons/com.Tarvo.relay-ms.plist",
                     "<?xml version='1.0' encoding='UTF-8'?>\n<plist version='1.0'>\n  <dict>\n"
                     "    <key>Label</key>\n    <string>com.Tarvo.relay-ms</string>\n  </dict>\n"
                     "</plist>\n");
  std::string port = std::to_string(stub.port());
  // The daemon is a separate process, so the CA file and the name entry reach it through its
  // environment instead of a settings object.
  StartDaemon({{"TARVO_CAFile", stub.ca_file()},
               {"TARVO_Resolve", std::string(kLocalHost) + ":" + port + ":127.0.0.1:" + port}});

  testing::Answer wrapped = Call("POST", "/api/v1/request",
                                 R"({"entity":"relay-ms","version":"v1.0.0","httpRequest":)"
                                 R"({"endpoint":"/object","method":"GET"}})");
  ASSERT_EQ(wrapped.code, 200) << wrapped.body;
  gojson::Json j = wrapped.Json();
  EXPECT_EQ(j["httpResponse"]["statusCode"], 200) << wrapped.body;
  EXPECT_EQ(j["httpResponse"]["body"], gojson::Json::parse(R"({"answer":42})")) << wrapped.body;

  testing::Answer file = Call("POST", "/api/v1/request",
                              R"({"entity":"relay-ms","version":"v1.0.0","httpRequest":)"
                              R"({"endpoint":"/file","method":"GET","receiveFile":true}})");
  // Here the HTTP answer itself is the file: its headers and bytes are compared directly, without
  // the httpResponse wrapper of the first call.
  ASSERT_EQ(file.code, 200) << file.head;
  EXPECT_NE(file.head.find("Content-Disposition: attachment; filename=\"report.bin\""),
            std::string::npos)
      << file.head;
  EXPECT_NE(file.head.find("Content-Type: application/octet-stream"), std::string::npos)
      << file.head;
  EXPECT_EQ(file.body, content) << file.head;

  // Placed straight after a host and port, this endpoint would turn them into the user part of the
  // URL and make evil.test the host. The daemon answers 500, and the stub still counts only the
  // two earlier requests.
  testing::Answer hostile = Call("POST", "/api/v1/request",
                                 R"({"entity":"relay-ms","version":"v1.0.0","httpRequest":)"
                                 R"({"endpoint":"@evil.test/x","method":"GET"}})");
  EXPECT_EQ(hostile.code, 500) << hostile.body;
  EXPECT_EQ(stub.requests().size(), 2u);
}

}  // namespace
}  // namespace tarvo::services
