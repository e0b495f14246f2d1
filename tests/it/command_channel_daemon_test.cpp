// The real daemon on the cloud command channel: it finds the broker through the account API
// stand-in ("command-broker"), opens a TLS stream to the tests' broker (trusted through
// `CAFile`, reached through `Resolve`), and every kind of command reaches the service manager
// and comes back answered: the sample repository's builds, real processes under the launchctl
// stand-in. SIGTERM ends the daemon promptly while the stream is open.
#include <csignal>
#include <cstdio>
#include <fstream>

#include "it/daemon_fixture.h"
#include "lib/core/utils/hostinfo.h"
#include "lib/microservice/server/test_certs.h"
#include "lib/microservice/transport/grpc/payload.h"
#include "lib/microservice/transport/tarvoapi/account_api_server.h"
#include "test_paths.h"
#include "testutil/grpc_broker.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tarvo::testing::GrpcBroker;
using tarvoapi::testing::AccountApiServer;

class CommandChannelDaemonTest : public tarvo::testing::DaemonFixture {
 protected:
  // The root is self-made (no issuer) and signs the leaf, whose DNS name has to equal the host in
  // the URL handed out below, or the daemon's TLS check of the broker would fail.
  CommandChannelDaemonTest()
      : broker_root_(httpserver::testing::MakeCert("Broker Test Root", nullptr, true, 31)),
        broker_leaf_(httpserver::testing::MakeCert("broker.api.test", &broker_root_, false, 32,
                                                   {.alt_names = "DNS:broker.api.test"})),
        broker_(GrpcBroker::Tls{broker_leaf_.cert_pem, broker_leaf_.key_pem}) {
    // Only a query holding request=getServiceEndpoints gets the endpoint record; other requests to
    // the account API get a 404.
    account_.SetReply([](httpserver::ResponseWriter& w, const httpserver::Request& r) {
      if (r.raw_query.find("request=getServiceEndpoints") == std::string::npos) {
        return httpserver::NotFound(w, r);
      }
      AccountApiServer::Json(
          w, R"({"status":{"errorCode":0,"responseStatus":"ok"},"records":[{"command-broker":)"
             R"({"isSandbox":false,"url":"https://broker.api.test/api/"}}]})");
    });
  }

  // Both ports go into the daemon's environment, so both servers must be listening before it
  // starts. On return the daemon has opened its stream, so a test can send at once.
  void StartWithBroker() {
    ASSERT_GT(account_.port(), 0);
    ASSERT_GT(broker_.port(), 0);
    Configure(std::string(TARVO_BUILD_DIR) + "/sample-repository", R"("clientCode": "acme")");
    // Both stand-ins' authorities, beside the system's roots.
    const std::string cas = root_ / "test-cas.pem";
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the daemon is started with its path.
    std::ofstream(cas) << account_.ca_pem() << broker_root_.cert_pem;
    StartDaemon({{"TARVO_AccountApiDomain", tarvoapi::testing::kDomain},
                 {"TARVO_CAFile", cas},
                 {"TARVO_Resolve", "broker.api.test:443:" + broker_.address() +
                                       ",:443:127.0.0.1:" + std::to_string(account_.port())}});
    ASSERT_TRUE(broker_.WaitStreams(1, 30s)) << daemon_->Stdout();
  }

  // The static counter gives ids cmd-1, cmd-2 and so on that don't repeat within the process,
  // which lets Ask tell one command's answer from another's. It has no lock, so build commands
  // from one thread.
  static gmod::SRequest Command(gmod::Func func, const std::string& service,
                                const std::string& version = "") {
    static int next = 0;
    gmod::SRequest r;
    r.set_requestid("cmd-" + std::to_string(++next));
    r.mutable_client()->set_clientcode("acme");
    r.set_func(func);
    r.set_service(service);
    r.set_version(version);
    r.set_waitresponse(true);
    return r;
  }
  // Works on its own copy of the request. If the JSON can't be turned into a Struct, the failure
  // is recorded and the request comes back without a payload.
  static gmod::SRequest WithPayload(gmod::SRequest r, const std::string& json) {
    auto parsed = gojson::Parse(json);
    EXPECT_TRUE(parsed) << json;
    auto payload = grpcx::RecordToStruct(*parsed);
    EXPECT_TRUE(payload) << json;
    if (payload) *r.mutable_payload() = *payload;
    return r;
  }
  // The answer to `request`; a whole version change may take a while.
  gmod::SResponse Ask(const gmod::SRequest& request) {
    // Takes simply the next answer on the broker, so no other command may be outstanding; the id
    // check catches an answer that belongs to an earlier one.
    EXPECT_TRUE(broker_.Send(request));
    auto answer = broker_.NextAnswer(120s);
    EXPECT_TRUE(answer.has_value()) << daemon_->Stdout();
    // After a time-out an empty response is returned and the test goes on, so its later checks
    // fail too; the first failure is the one to read.
    if (!answer) return {};
    EXPECT_EQ(answer->requestid(), request.requestid());
    EXPECT_EQ(answer->client().clientcode(), "acme");
    return *answer;
  }
  // An answer without a payload gives a null Json.
  static gojson::Json Payload(const gmod::SResponse& answer) {
    if (!answer.has_payload()) return gojson::Json();
    auto j = grpcx::StructToJson(answer.payload());
    EXPECT_TRUE(j);
    return j ? *j : gojson::Json();
  }
  // Asks over HTTP instead of the stream, so a command's effect is checked independently of what
  // its answer claims.
  std::string ServiceStatus(const std::string& version) {
    return Message("/api/v1/status", R"({"entity": "sample-ms", "version": ")" + version + R"("})");
  }

  // Members are built in this order: the leaf needs the finished root, and the broker needs the
  // leaf's certificate and key. Keep the root, leaf and broker in sequence.
  AccountApiServer account_;
  httpserver::testing::TestCert broker_root_;
  httpserver::testing::TestCert broker_leaf_;
  GrpcBroker broker_;
};

TEST_F(CommandChannelDaemonTest, EveryKindOfCommandReachesTheServiceManager) {
  StartWithBroker();
  auto streams = broker_.Streams();
  ASSERT_TRUE(streams[0].opening.has_value());
  EXPECT_EQ(streams[0].opening->client().clientcode(), "acme");
  // Read in the test process, which shares the machine with the daemon, so both see the same host
  // id. The daemon reports it in lower case, hence the conversion before comparing.
  auto host = utils::HostInfo();
  ASSERT_TRUE(host) << host.error().text();
  std::string device = host->HostID;
  for (char& c : device) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(streams[0].opening->client().deviceid(), device);
  EXPECT_FALSE(account_.requests().empty());

  // The builds of the repository.
  gmod::SResponse answer = Ask(Command(gmod::FuncVersionsList, "sample-ms"));
  EXPECT_EQ(answer.status(), gmod::StatusSuccessful) << answer.message();
  gojson::Json builds = Payload(answer);
  EXPECT_EQ(builds.value("serviceName", ""), "sample-ms");
  ASSERT_TRUE(builds.contains("builds") && builds["builds"].is_array()) << builds.dump();
  // Membership is checked, not the whole list, so further builds in the repository don't break the
  // test.
  EXPECT_NE(std::find(builds["builds"].begin(), builds["builds"].end(), "v1.0.0"),
            builds["builds"].end());
  EXPECT_NE(std::find(builds["builds"].begin(), builds["builds"].end(), "v2.0.0"),
            builds["builds"].end());

  // Install, start, and the information about it.
  answer = Ask(Command(gmod::FuncInstall, "sample-ms", "v1.0.0"));
  EXPECT_EQ(answer.status(), gmod::StatusSuccessful) << answer.message();
  EXPECT_EQ(answer.message(), "Service sample-ms v1.0.0 installed successfully");
  EXPECT_TRUE(fs::exists(root_ / "Library/Tarvo/sample-ms/v1.0.0"));
  answer = Ask(Command(gmod::FuncStart, "sample-ms", "v1.0.0"));
  EXPECT_EQ(answer.message(), "Service sample-ms started successfully");
  // A successful start answer doesn't by itself show that the program is listening, so its port is
  // awaited before the status is asked.
  ASSERT_TRUE(tarvo::testing::WaitForPort(18101, 30s)) << daemon_->Stdout();
  EXPECT_EQ(ServiceStatus("v1.0.0"), "StatusRunning");
  answer = Ask(Command(gmod::FuncSrvInfo, ""));
  EXPECT_EQ(answer.message(), "Service information received successfully");
  gojson::Json info = Payload(answer);
  ASSERT_TRUE(info.contains("info") && info["info"].is_array()) << info.dump();
  bool listed = false;
  for (const auto& e : info["info"]) {
    // Name and version must match in the same entry.
    listed = listed || (e.value("name", "") == "sample-ms" && e.value("version", "") == "v1.0.0");
  }
  EXPECT_TRUE(listed) << info.dump();

  // Its configuration, loaded, changed and loaded again.
  answer = Ask(Command(gmod::FuncCfgLoad, "sample-ms", "v1.0.0"));
  EXPECT_EQ(answer.message(), "Service sample-ms, configuration loaded successfully");
  gojson::Json cfg = Payload(answer);
  EXPECT_EQ(cfg.value("Port", 0), 18101) << cfg.dump();
  // The value 90 serves as a marker: it is read back right away and again from v2.0.0 after the
  // update.
  answer = Ask(WithPayload(Command(gmod::FuncCfgSave, "sample-ms", "v1.0.0"),
                           R"({"Port": 18101, "SSLEnable": false, "production": false, )"
                           R"("logSentryDuration": 90})"));
  EXPECT_EQ(answer.message(), "Service sample-ms, configuration saved successfully");
  cfg = Payload(Ask(Command(gmod::FuncCfgLoad, "sample-ms", "v1.0.0")));
  EXPECT_EQ(cfg.value("logSentryDuration", 0), 90) << cfg.dump();

  // Bad commands are declined with their texts; the stream stays.
  answer = Ask(WithPayload(Command(gmod::FuncMakeHttpRequest, "sample-ms"),
                           R"({"method": "GET", "endpoint": "/", "body": "not base64!"})"));
  EXPECT_EQ(answer.status(), gmod::StatusDeclined);
  EXPECT_NE(answer.message().find("illegal base64 data at input byte"), std::string::npos)
      << answer.message();
  gmod::SRequest unknown = Command(gmod::FuncUnknown, "sample-ms");
  // The number 42 replaces the named value and must reappear in the error text.
  unknown.set_func(static_cast<gmod::Func>(42));
  answer = Ask(unknown);
  EXPECT_EQ(answer.status(), gmod::StatusDeclined);
  EXPECT_EQ(answer.message(), "unknown func: 42");
  answer = Ask(Command(gmod::FuncInstall, "no-such-ms", "v1.0.0"));
  EXPECT_EQ(answer.status(), gmod::StatusDeclined);
  EXPECT_FALSE(answer.message().empty());

  // Stop, update to the newer build (configuration carried over), remove.
  answer = Ask(Command(gmod::FuncStop, "sample-ms", "v1.0.0"));
  EXPECT_EQ(answer.message(), "Service sample-ms stopped successfully");
  EXPECT_EQ(ServiceStatus("v1.0.0"), "StatusStopped");
  // The command names only the target version; the old folder must be gone afterwards.
  answer = Ask(Command(gmod::FuncUpdate, "sample-ms", "v2.0.0"));
  EXPECT_EQ(answer.status(), gmod::StatusSuccessful) << answer.message();
  EXPECT_EQ(answer.message(), "Service sample-ms v2.0.0 updated successfully");
  EXPECT_TRUE(fs::exists(root_ / "Library/Tarvo/sample-ms/v2.0.0"));
  EXPECT_FALSE(fs::exists(root_ / "Library/Tarvo/sample-ms/v1.0.0"));
  cfg = Payload(Ask(Command(gmod::FuncCfgLoad, "sample-ms", "v2.0.0")));
  EXPECT_EQ(cfg.value("logSentryDuration", 0), 90) << cfg.dump();
  answer = Ask(Command(gmod::FuncRemove, "sample-ms", "v2.0.0"));
  EXPECT_EQ(answer.message(), "Service sample-ms removed successfully");
  EXPECT_FALSE(fs::exists(root_ / "Library/Tarvo/sample-ms/v2.0.0"));

  EXPECT_EQ(broker_.Streams().size(), 1u);
}

TEST_F(CommandChannelDaemonTest, SigtermEndsTheDaemonWhileTheStreamIsOpen) {
  StartWithBroker();
  // One answered command proves that the stream works in both directions before the signal is
  // sent.
  EXPECT_EQ(Ask(Command(gmod::FuncSrvInfo, "")).status(), gmod::StatusSuccessful);
  const auto sent = std::chrono::steady_clock::now();
  daemon_->Signal(SIGTERM);
  // Exit code 0 requires the daemon to handle SIGTERM, as the signal's default action would kill
  // it without an exit code. The measured time is only printed; the limit is these 10 s.
  EXPECT_EQ(daemon_->Wait(10s), 0) << daemon_->Stdout();
  std::printf("SIGTERM to exit with the stream open: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - sent)
                                         .count()));
  // Checks the closing from the broker's end as well.
  EXPECT_TRUE(broker_.WaitStreamEnded(5s));
}

}  // namespace
}  // namespace tarvo::server
