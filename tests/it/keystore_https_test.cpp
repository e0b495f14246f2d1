// The daemon with TLS enabled and no keystore of its own: it downloads the published keystore
// from the object store (s3rver) before it serves, and serves HTTPS with its certificate.
#include <gtest/gtest.h>
#include <signal.h>

#include "it/daemon_fixture.h"
#include "lib/core/utils/gojson.h"
#include "lib/microservice/certs/test_keystore.h"
#include "lib/microservice/server/test_certs.h"
#include "lib/microservice/transport/http/client.h"
#include "test_paths.h"
#include "testutil/s3rver.h"

namespace tarvo::testing {
namespace {

using namespace std::chrono_literals;

// Signs a localhost certificate with a throwaway root, packs it into a password-protected
// keystore, uploads that to a local object store and starts the installer binary against it. SetUp
// has to finish the uploads before the test starts the daemon, which looks for the keystore there.
// The test then polls over HTTPS until it gets a 200 and checks the outcome from three sides: the
// certificate the service reports, the keystore file on disk and the lines the daemon printed.
constexpr const char* kPass = "Ab3dE5gH7jK9mN1pQ3sT";

class KeystoreHttpsTest : public DaemonFixture {
 protected:
  void SetUp() override {
    std::string program = S3rverProgram();
    // A missing s3rver is a failure, so a machine without it cannot pass unnoticed;
    // TARVO_SKIP_S3RVER set to exactly "1" turns it into a skip.
    if (program.empty()) {
      const char* skip = std::getenv("TARVO_SKIP_S3RVER");
      if (skip && std::string(skip) == "1") GTEST_SKIP() << "s3rver is not installed";
      FAIL() << "s3rver is not installed: run scripts/node_deps.sh";
    }
    ASSERT_TRUE(s3_.Start(program, {"builds"}));
    ASSERT_TRUE(s3_.Put("builds", "cert/keystore.p12", keystore_));
    // A decoy beside the real object: had the daemon stored this one, the byte comparison with
    // keystore_ at the end would fail.
    ASSERT_TRUE(s3_.Put("builds", "cert/old-keystore.p12", "not the keystore"));
  }

  // Declaration order matters here: root_ca_ signs leaf_, and leaf_ goes into keystore_, so each
  // must be constructed before the next.
  httpserver::testing::TestCert root_ca_ = httpserver::testing::MakeCert(
      "Tarvo Test Root", nullptr, true, 1, {.organization = "Tarvo Test"});
  httpserver::testing::TestCert leaf_ =
      httpserver::testing::MakeCert("localhost", &root_ca_, false, 2);
  std::string keystore_ = certs::testing::MakeKeyStore(leaf_, kPass);
  S3rver s3_;
  TempDir repo_;
};

TEST_F(KeystoreHttpsTest, ServesHttpsWithTheDownloadedKeystore) {
  WriteFile(root_ / "etc/hosts", "127.0.0.1\tlocalhost\n");
  port_ = FreeLoopbackPort();
  WriteFile(work_ + "/config.json", "{\"SSLEnable\": true, \"production\": false, \"Port\": \"" +
                                        std::to_string(port_) +
                                        "\", \"logTarget\": \"STDOUT\", \"source\": \"" +
                                        repo_.path() + "\", \"installServices\": []}");
  // TARVO_C carries the password keystore_ was sealed with; neither the arguments nor config.json
  // holds it.
  daemon_ = std::make_unique<ChildProcess>(
      TARVO_INSTALLER_BIN, std::vector<std::string>{}, work_,
      std::map<std::string, std::string>{{"TARVO_RootDir", root_.path()},
                                         {"TARVO_LaunchctlPath", launchctl_},
                                         {"TARVO_SETTINGS", ""},
                                         {"TARVO_AwsEndpoint", s3_.endpoint()},
                                         {"TARVO_AwsRegion", S3rver::kRegion},
                                         {"TARVO_AwsAccessKeyId", S3rver::kAccessKeyId},
                                         {"TARVO_AwsSecretAccessKey", S3rver::kSecretAccessKey},
                                         {"TARVO_AwsDownloadBucket", "builds"},
                                         {"TARVO_C", kPass}});

  // The client trusts the test's root only.
  WriteFile(repo_ / "roots.pem", root_ca_.cert_pem);
  const std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/api/v1/service/info";
  Result<httpclient::Response> answer = Fail(Error::New("not asked"));
  // Refused connections and answers other than 200 are retried, since the daemon downloads before
  // it listens. One request may take 5 s, so the loop can overrun its 30 s by about that much.
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    auto [ctx, cancel] = Context::WithTimeout(Context(), 5s);
    httpclient::Request request;
    request.url = url;
    request.ctx = ctx;
    request.network.ca_file = repo_ / "roots.pem";
    answer = httpclient::Do(std::move(request));
    cancel();
    if (answer && answer->status_code == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(answer.has_value()) << answer.error().text() << "\n" << daemon_->Stdout();
  ASSERT_EQ(answer->status_code, 200);
  auto body = httpclient::ReadAll(*answer->body);
  ASSERT_TRUE(body.has_value());
  auto json = gojson::Parse(*body);
  ASSERT_TRUE(json) << *body;
  const auto& certs = (*json)["serviceInfo"]["certs"];
  ASSERT_EQ(certs.size(), 1u) << *body;
  // The issuer carries the root's names, not the leaf's "localhost", which ties the reported
  // certificate to root_ca_.
  EXPECT_EQ(certs[0]["Issuer"], "CN=Tarvo Test Root,O=Tarvo Test");

  EXPECT_EQ(ReadFile(root_ / "Library/Tarvo/keystore/keystore.p12"), keystore_);
  const std::string out = daemon_->Stdout();
  EXPECT_NE(out.find("key store certificate is used"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTPS server listening on "), std::string::npos) << out;
  // The password must not appear in what the daemon has printed so far.
  EXPECT_EQ(out.find(kPass), std::string::npos);

  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(20s), 0);
}

}  // namespace
}  // namespace tarvo::testing
