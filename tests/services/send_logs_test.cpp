// Log shipping against a stand-in of a managed service: a real HTTPS server on 127.0.0.1 with
// a certificate for the local host name from a test CA, reached through the `Resolve` setting.
// The installer trusts it through its own certificate file (`SSLCertPath`), or, when that file
// does not exist, through `CAFile`.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "config/installer_config.h"
#include "core/platform/platform.h"
#include "lib/core/build/settings.h"
#include "lib/microservice/server/test_certs.h"
#include "lib/microservice/transport/tarvoapi/account_api_server.h"
#include "services/installer_service.h"
#include "testutil/tempdir.h"

namespace tarvo::services {
namespace {

using namespace std::chrono_literals;
using tarvo::tarvoapi::testing::AccountApiServer;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;
using QueryValues = InstallerService::QueryValues;

// The name stands in the stub's certificate, the `Resolve` entry, the expected Host header and the
// expected URL, so the TLS name check passes only while all of them agree.
constexpr const char* kHost = "localhost.tarvo.com";
constexpr const char* kService = "sample-ms";
constexpr const char* kVersion = "v1.0.0";
// Message of the reply with status "1", which a 200 answer gets when its body is empty, its count
// is zero or it has no records.
constexpr const char* kUnsupported =
    "sample-ms service does not support this request, please update this service";

// Members are destroyed in reverse order of declaration: the manager goes first, then the stub,
// then the folder with the certificate and configuration files. Keep `svc_` last so that it never
// outlives what it talks to or reads.
class SendLogsTest : public ::testing::Test {
 protected:
  SendLogsTest() : stub_(kHost, fmt::format("DNS:{},IP:127.0.0.1", kHost)) {}

  void SetUp() override {
    // The port goes into both the `Resolve` entry and the service's configuration, so a stub that
    // did not start must end the test here.
    ASSERT_GT(stub_.port(), 0);
    cfg_ = config::InstallerConfig::GetDefaults(build::Settings{});
    // The path is set before the manager is made and the file is filled with the stub's own CA, so
    // a test trusts the stub unless it changes that file.
    cfg_->SrvCfg()->SSLCertPath = CertFile();
    WriteFile(CertFile(), stub_.ca_pem());
    // An empty `CAFile` leaves the certificate file as the source of trust for the stub. This call
    // also makes `svc_`, which is null until then.
    UseSettings("");
    WriteServiceConfig(fmt::format(R"({{"Port": {}}})", stub_.port()));
  }

  // Makes the manager again with settings that send the local host name to the stub; `ca_file`
  // is the `CAFile` setting.
  void UseSettings(const std::string& ca_file) {
    build::Settings s;
    s.RootDir = root_.path();
    s.LaunchctlPath = root_ / "no-launchctl";
    s.LocalHostName = kHost;
    s.CAFile = ca_file;
    s.Resolve = {fmt::format("{}:{}:127.0.0.1:{}", kHost, stub_.port(), stub_.port())};
    // Ends the old manager before the new one is built; a plain assignment would keep both alive
    // for a moment over the same `cfg_`.
    svc_.reset();
    svc_ = InstallerService::New(Context::Background(), cfg_, nullptr, platform::Real(s));
  }
  std::string CertFile() const { return root_ / "cert/star_localhost_tarvo_com.crt"; }
  std::string ConfigFile() const {
    return root_.path() + "/Library/Tarvo/" + kService + "/" + kVersion + "/config.json";
  }
  void WriteServiceConfig(const std::string& text) { WriteFile(ConfigFile(), text); }
  // Sets the reply for the requests that follow. `code` and `body` are captured by value because
  // the stub calls the lambda after this method has returned. An empty body sends only the status
  // line and headers, so the client sees no JSON at all.
  void Answer(int code, const std::string& body) {
    stub_.SetReply([code, body](httpserver::ResponseWriter& w, const httpserver::Request&) {
      if (body.empty()) {
        w.WriteHeader(code);
      } else {
        AccountApiServer::Json(w, body, code);
      }
    });
  }
  Reply Send(const QueryValues& query = {}, const Context& ctx = Context::Background()) {
    return svc_->SendLogs(ctx, models::NewInstallerRequest(kService, kVersion), query);
  }

  TempDir root_;
  AccountApiServer stub_;
  std::shared_ptr<config::InstallerConfig> cfg_;
  std::unique_ptr<InstallerService> svc_;
};

// A successful answer is reduced to its first record, so two records give "0" and "logs were
// sent". Any other code in the table wins over the body: the 500 case carries a valid record, yet
// the reply has status "500" and the HTTP status text. Both kinds are replies, not errors.
TEST_F(SendLogsTest, TheServiceAnswerBecomesTheReply) {
  struct Case {
    std::string name;
    int code;
    std::string body;
    std::string status, message;
  } cases[] = {
      {"records: the first one", 200,
       R"({"utcDateTime":"2026-01-02T03:04:05Z","recordsCount":2,"records":[)"
       R"({"statusCode":"0","statusMessage":"logs were sent"},)"
       R"({"statusCode":"7","statusMessage":"second"}]})",
       "0", "logs were sent"},
      {"a 201 with a record", 201,
       R"({"recordsCount":1,"records":[{"statusCode":"5","statusMessage":"queued"}]})", "5",
       "queued"},
      {"an empty body", 200, "", "1", kUnsupported},
      {"a count of zero", 200,
       R"({"recordsCount":0,"records":[{"statusCode":"0","statusMessage":"x"}]})", "1",
       kUnsupported},
      {"a count without records", 200, R"({"recordsCount":3,"records":[]})", "1", kUnsupported},
      {"a count and no records member", 200, R"({"recordsCount":3})", "1", kUnsupported},
      {"not found", 404, "", "404", "404 Not Found"},
      {"a failure with a record body", 500,
       R"({"recordsCount":1,"records":[{"statusCode":"0","statusMessage":"ignored"}]})", "500",
       "500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the requests of earlier cases, so that the count below belongs to this case alone.
    stub_.Clear();
    Answer(c.code, c.body);
    auto reply = Send({{"clientCode", {"abc"}}});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->Status, c.status);
    EXPECT_EQ(reply->Message, c.message);
    EXPECT_FALSE(reply->Data.has_value());
    const auto seen = stub_.requests();
    // Exactly one request, also for the 404 and 500 cases: a failed answer is not tried again.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // The Host header keeps the name although the connection goes to 127.0.0.1.
    EXPECT_EQ(seen[0].host, fmt::format("{}:{}", kHost, stub_.port()));
    EXPECT_EQ(seen[0].path, "/api/v1/service/sendlog");
    // `notRemoveZip` was not given; it is still sent, as false.
    EXPECT_EQ(seen[0].query, "clientCode=abc&notRemoveZip=false");
  }
}

// With status 200, a body that cannot be decoded is an error, unlike the empty body, which gives
// the "1" reply. The last case sends 2 << 20 = 2097152 spaces to go past the size limit.
TEST_F(SendLogsTest, AnAnswerThatIsNoRecordFails) {
  struct Case {
    std::string name, body, error;
  } cases[] = {
      {"not JSON", "logs", "invalid character 'l' looking for beginning of value"},
      {"a wrong type", R"({"recordsCount":"3"})",
       "json: cannot unmarshal string into Go struct field baseResponse.recordsCount of type int"},
      {"too large", std::string(2 << 20, ' '), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(200, c.body);
    auto reply = Send();
    ASSERT_FALSE(reply);
    const std::string prefix =
        "sending HTTP request to the local service, error: decoding VESK response error: ";
    EXPECT_TRUE(reply.error().text().starts_with(prefix)) << reply.error().text();
    // The oversized body lists no error text, so only the prefix is checked for it.
    if (!c.error.empty()) {
      EXPECT_EQ(reply.error().text(), prefix + c.error);
    }
  }
}

// Names match in any letter case shown here, and only a single value that reads "true" in any case
// turns `notRemoveZip` on; two values count as false. Several client codes are joined with ", "
// before escaping, so "a" and "b" travel as "a%2C+b". Escaping also keeps "c 1&x=y" one value
// instead of letting it add a parameter.
TEST_F(SendLogsTest, TheForwardedQueryCarriesClientCodeAndNotRemoveZip) {
  struct Case {
    std::string name;
    QueryValues query;
    std::string forwarded;
  } cases[] = {
      {"nothing given", {}, "clientCode=&notRemoveZip=false"},
      {"NotRemoveZip=TRUE", {{"NotRemoveZip", {"TRUE"}}}, "clientCode=&notRemoveZip=true"},
      {"notremovezip=true", {{"notremovezip", {"true"}}}, "clientCode=&notRemoveZip=true"},
      {"another value", {{"notRemoveZip", {"yes"}}}, "clientCode=&notRemoveZip=false"},
      {"two values", {{"notRemoveZip", {"true", "true"}}}, "clientCode=&notRemoveZip=false"},
      {"no header form for notRemoveZip",
       {{"FromHeader-Notremovezip", {"true"}}},
       "clientCode=&notRemoveZip=false"},
      {"clientCode from a header entry",
       {{"FromHeader-Clientcode", {"c 1&x=y"}}},
       "clientCode=c+1%26x%3Dy&notRemoveZip=false"},
      {"several client codes",
       {{"CLIENTCODE", {"a", "b"}}, {"notRemoveZip", {"True"}}},
       "clientCode=a%2C+b&notRemoveZip=true"},
  };
  // An empty 200 is enough: it still yields a reply, and this test looks only at the query that
  // arrived.
  Answer(200, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub_.Clear();
    auto reply = Send(c.query);
    ASSERT_TRUE(reply) << reply.error().text();
    const auto seen = stub_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query, c.forwarded);
    // `createUrl` must build the same query as the request did; its port is a plain argument and
    // need not be the stub's.
    EXPECT_EQ(svc_->createUrl(4430, c.query),
              fmt::format("https://{}:4430/api/v1/service/sendlog?{}", kHost, c.forwarded));
  }
}

// Bad names and bad ports fail before any connection. 1023.9 is cut to 1023 and so falls below the
// allowed range, 5000000000 is reported whole instead of wrapping to 32 bits, and a missing port
// reads as 0.
TEST_F(SendLogsTest, RefusalsSendNothing) {
  struct Case {
    std::string name;
    std::string entity, version;
    std::string config;  // empty: the fixture's
    std::string error;
  } cases[] = {
      {"no version", kService, "", "", "entity and version are mandatory"},
      {"no entity", "", kVersion, "", "entity and version are mandatory"},
      {"a path as entity", "../x", kVersion, "", R"(invalid service name "../x")"},
      {"port 80", kService, kVersion, R"({"Port": 80})",
       "sending HTTP request to the local service, error: wrong port: 80"},
      {"port 1023.9", kService, kVersion, R"({"Port": 1023.9})",
       "sending HTTP request to the local service, error: wrong port: 1023"},
      {"port 70000", kService, kVersion, R"({"Port": 70000})",
       "sending HTTP request to the local service, error: wrong port: 70000"},
      {"a port beyond 32 bits", kService, kVersion, R"({"Port": 5000000000})",
       "sending HTTP request to the local service, error: wrong port: 5000000000"},
      {"no port", kService, kVersion, R"({"LogLevel": "INFO"})",
       "sending HTTP request to the local service, error: wrong port: 0"},
      {"a configuration that is not JSON", kService, kVersion, "{",
       "getting configuration data for sample-ms service, error: unexpected EOF, configuration "
       "file: " +
           ConfigFile()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, since the one before may have left a broken file. The cases
    // about names get the valid port, so their refusal can only come from the names.
    WriteServiceConfig(c.config.empty() ? fmt::format(R"({{"Port": {}}})", stub_.port())
                                        : c.config);
    auto reply =
        svc_->SendLogs(Context::Background(), models::NewInstallerRequest(c.entity, c.version), {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), c.error);
  }
  // With the file gone the path appears twice in the message: once in the open error and once in
  // the text added around it.
  std::filesystem::remove(ConfigFile());
  auto reply = Send();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(),
            fmt::format("getting configuration data for sample-ms service, error: open {}: no "
                        "such file or directory, configuration file: {}",
                        ConfigFile(), ConfigFile()));
  // One check covers all the cases above, as the recorded requests were never cleared.
  EXPECT_TRUE(stub_.requests().empty());

  // The port is checked inside `sendRequestToService` too, and the bare text shows that the
  // "sending HTTP request" prefix is added by `SendLogs`.
  auto direct = svc_->sendRequestToService(Context::Background(), 80, CertFile(), kService, {});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text(), "wrong port: 80");
}

// The installer's certificate file decides whom it trusts; without that file the system's
// roots and `CAFile` do.
TEST_F(SendLogsTest, TheInstallersCertificateFileHoldsTheTrustedRoots) {
  // This CA did not sign the stub's certificate. A file holding only it makes the connection fail,
  // unless `CAFile` names the stub's CA: the second case is trusted, the third is not.
  const auto other_ca = httpserver::testing::MakeCert("Other Root", nullptr, true, 31);
  struct Case {
    std::string name;
    std::optional<std::string> cert_file;  // none: no file
    bool ca_file_setting;
    bool trusted;
  } cases[] = {
      {"the stub's CA in the file", stub_.ca_pem(), false, true},
      {"another CA in the file, CAFile set", other_ca.cert_pem, true, true},
      {"another CA in the file", other_ca.cert_pem, false, false},
      {"no file, CAFile set", std::nullopt, true, true},
      {"no file, no CAFile", std::nullopt, false, false},
  };
  Answer(200, R"({"recordsCount":1,"records":[{"statusCode":"0","statusMessage":"ok"}]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the recorded requests but keeps the reply set before the loop.
    stub_.Clear();
    // `CAFile` reaches the manager only when it is made, so each case needs a new one.
    UseSettings(c.ca_file_setting ? stub_.ca_file() : "");
    // `SetUp` or the previous case left a file here; without the removal the "no file" cases would
    // still find it. It is replaced after the manager is made, so the cases rely on the file being
    // read at sending time.
    std::filesystem::remove(CertFile());
    if (c.cert_file) WriteFile(CertFile(), *c.cert_file);
    auto reply = Send();
    if (c.trusted) {
      ASSERT_TRUE(reply) << reply.error().text();
      EXPECT_EQ(reply->Message, "ok");
      EXPECT_EQ(stub_.requests().size(), 1u);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_TRUE(
          reply.error().text().starts_with("sending HTTP request to the local service, error: "))
          << reply.error().text();
      // The certificate is refused during the handshake, before a request is sent.
      EXPECT_TRUE(stub_.requests().empty());
    }
  }
}

// Only a missing certificate file falls back to other roots; one that exists but cannot be read is
// an error.
TEST_F(SendLogsTest, AnUnreadableCertificateFileFails) {
  // The file must go first, since a folder cannot be created over it.
  std::filesystem::remove(CertFile());
  std::filesystem::create_directories(CertFile());  // a folder cannot be read as a file
  auto reply = Send();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with(
      "sending HTTP request to the local service, error: read " + CertFile()))
      << reply.error().text();
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(SendLogsTest, AServiceThatNeverAnswersIsBoundedByTheContext) {
  stub_.HangForever();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
  auto reply = Send({}, ctx);
  cancel();
  ASSERT_FALSE(reply);
  // The cause must stay reachable through the added prefix, so that callers can tell a timeout
  // from other failures.
  EXPECT_TRUE(reply.Is(DeadlineExceeded())) << reply.error().text();
  EXPECT_TRUE(
      reply.error().text().starts_with("sending HTTP request to the local service, error: "))
      << reply.error().text();
  // Zero is allowed too: the second may run out before the stub has recorded the request.
  EXPECT_LE(stub_.requests().size(), 1u);
}

}  // namespace
}  // namespace tarvo::services
