#include "lib/microservice/transport/korvane/tls_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "lib/microservice/server/http_server.h"
#include "lib/microservice/server/http_test_client.h"
#include "lib/microservice/server/test_certs.h"
#include "lib/microservice/server/tls_config.h"
#include "testutil/tempdir.h"

namespace tarvo::korvane {
namespace {

using namespace std::chrono_literals;
using httpserver::testing::MakeCert;

TEST(KorvaneTlsClientTest, TrustsOnlyTheRootsOfItsFileUnlessInsecure) {
  httpserver::testing::TestPki pki;
  auto other = MakeCert("Some Other Root", nullptr, true, 21);
  auto cert = httpserver::TlsCertificate::FromPem(pki.ChainPem(), pki.leaf.key_pem);
  ASSERT_TRUE(cert) << cert.error().text();
  auto tls = std::make_shared<httpserver::TlsConfig>();
  tls->certificates.push_back(*cert);
  httpserver::ServerOptions options;
  options.handler = [](httpserver::ResponseWriter& w, const httpserver::Request&) {
    (void)w.Write("ok");
  };
  httpserver::testing::RunningServer srv(std::move(options), tls);
  ASSERT_TRUE(srv.listening());

  tarvo::testing::TempDir dir;
  const std::string junk =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n"
      "-----END CERTIFICATE-----\n";
  struct Case {
    std::string name;
    std::string pem;
    bool insecure;
    bool want_ok;
  };
  const std::vector<Case> cases = {
      {"the root, beside a block that does not parse", junk + pki.root.cert_pem, false, true},
      {"another root", other.cert_pem, false, false},
      {"another root, insecure", other.cert_pem, true, true},
      {"nothing that parses", junk, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / ("roots" + std::to_string(n++) + ".pem");
    std::ofstream(path) << c.pem;
    auto client = NewDefaultHttpTlsClient(path, c.insecure);
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ(client->tls, client->client.tls);
    EXPECT_EQ(client->tls->insecure, c.insecure);
    EXPECT_EQ(client->client.timeout.count(), 0);  // no time-out of its own

    httpclient::Request req;
    req.url = "https://localhost:" + std::to_string(srv.port()) + "/";
    req.timeout = 20s;          // the test's own bound
    client->client.Apply(req);  // no CA file or resolve entries: the file's roots alone decide
    EXPECT_EQ(req.timeout, 20s);
    auto answer = httpclient::Do(std::move(req));
    if (!c.want_ok) {
      ASSERT_FALSE(answer);
      EXPECT_NE(answer.error().text().find("certificate"), std::string::npos)
          << answer.error().text();
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status_code, 200);
    auto body = httpclient::ReadAll(*answer->body);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "ok");
  }
}

TEST(KorvaneTlsClientTest, AnUnreadableFileIsTheError) {
  tarvo::testing::TempDir dir;
  auto client = NewDefaultHttpTlsClient(dir / "missing.pem", false);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "open " + (dir / "missing.pem") + ": no such file or directory");
}

}  // namespace
}  // namespace tarvo::korvane
