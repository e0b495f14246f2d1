// The relayed request against real loopback HTTP and HTTPS services.
#include "models/http_request.h"

#include <gtest/gtest.h>

#include "lib/microservice/server/http_test_client.h"
#include "lib/microservice/server/test_certs.h"
#include "testutil/connect_proxy.h"
#include "testutil/tempdir.h"

namespace tarvo::models {
namespace {

using httpserver::testing::RunningServer;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

// Both servers of the fixture share this handler, and the path picks the answer: "/missing" a 404
// with a short text, "/big" a long binary body, anything else an echo of method, target and body.
// If the request body can't be read, the echo shows "?" in its place, so a comparison on the text
// fails visibly.
void Echo(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  if (r.path == "/missing") {
    w.WriteHeader(404);
    (void)w.Write("nothing here");
    return;
  }
  if (r.path == "/big") {
    w.Header().Set("Content-Type", "application/octet-stream");
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 64; ++i) {  // 4 MiB in pieces
      // The first byte runs through a to z, so neighbouring pieces differ. 64 pieces of 65,536
      // bytes make 4,194,304, the total the client tests count against.
      chunk[0] = static_cast<char>('a' + i % 26);
      // A failed write ends the handler early; this is the way out when the client goes away in
      // mid-transfer.
      if (!w.Write(chunk)) return;
    }
    return;
  }
  auto body = r.body->ReadAll();
  w.Header().Set("content-type", "text/plain");
  (void)w.Write(r.method + " " + r.target + " " + (body ? *body : std::string("?")));
}

// Starts one HTTPS and one HTTP server for each test. Members are destroyed in reverse order, so
// both servers go before the settings, the keys and the directory that holds the root certificate.
class RelayTest : public ::testing::Test {
 protected:
  RelayTest() {
    // Only the root goes into the CA file. The server presents the chain with the leaf's key, so
    // the client has to build the path up to this root by itself.
    WriteFile(dir_ / "ca.pem", pki_.root.cert_pem);
    settings_.LocalHostName = "localhost";
    settings_.CAFile = dir_ / "ca.pem";
    auto tls = std::make_shared<httpserver::TlsConfig>();
    tls->certificates.push_back(
        *httpserver::TlsCertificate::FromPem(pki_.ChainPem(), pki_.leaf.key_pem));
    // Port 0 lets the system choose a free port, so tests must ask the server for it through
    // port().
    https_ =
        std::make_unique<RunningServer>(httpserver::testing::Options("127.0.0.1:0", Echo), tls);
    http_ = std::make_unique<RunningServer>(httpserver::testing::Options("127.0.0.1:0", Echo));
  }

  TempDir dir_;
  httpserver::testing::TestPki pki_;
  build::Settings settings_;
  std::unique_ptr<RunningServer> https_, http_;
};

TEST_F(RelayTest, HttpsWithTheConfiguredRootsAndBody) {
  HttpRequest r;
  r.Endpoint = "/echo?x=1";
  r.Method = "POST";
  r.Body = "payload";
  EXPECT_EQ(r.Url(settings_, https_->port()),
            "https://localhost:" + std::to_string(https_->port()) + "/echo?x=1");
  // NoTls is left unset here, which selects https, as the URL check above shows.
  auto answer = r.Do(Context(), settings_, https_->port());
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->StatusCode, 200);
  EXPECT_EQ(answer->Status, "200 OK");
  ASSERT_TRUE(answer->HttpBody);
  EXPECT_EQ(*httpclient::ReadAll(*answer->HttpBody), "POST /echo?x=1 payload");
  ASSERT_TRUE(answer->Headers.count("Content-Type"));  // names as Go presents them
  EXPECT_EQ(answer->Headers["Content-Type"][0], "text/plain");
}

// A managed service on this machine is called directly, whatever proxy the settings and the
// environment name.
TEST_F(RelayTest, ManagedServicesAreNeverCalledThroughAProxy) {
  tarvo::testing::ConnectProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  // The proxy is named once through the explicit setting and once through the environment values,
  // and each round makes an HTTPS and a plain HTTP call.
  for (bool setting : {false, true}) {
    SCOPED_TRACE(setting ? "the Proxy setting" : "the environment");
    build::Settings s = settings_;
    if (setting) {
      s.Proxy = proxy.url();
    } else {
      s.ProxyEnv = build::ProxyEnvironment{.https = proxy.url(), .http = proxy.url()};
    }
    HttpRequest r;
    r.Endpoint = "/echo";
    auto answer = r.Do(Context(), s, https_->port());
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->StatusCode, 200);
    HttpRequest plain;
    plain.NoTls = true;
    plain.Endpoint = "/echo";
    auto plain_answer = plain.Do(Context(), s, http_->port());
    ASSERT_TRUE(plain_answer) << plain_answer.error().text();
    EXPECT_EQ(plain_answer->StatusCode, 200);
  }
  // The 200 answers alone don't tell which route was taken; the proxy's own record of connections
  // does.
  EXPECT_TRUE(proxy.Seen().empty());
}

TEST_F(RelayTest, UntrustedCertificateIsATransportError) {
  build::Settings untrusted;
  untrusted.LocalHostName = "localhost";  // no CAFile: the test's root is unknown
  HttpRequest r;
  r.Endpoint = "/x";
  auto answer = r.Do(Context(), untrusted, https_->port());
  ASSERT_FALSE(answer);
  // Method was never set, so the error text also pins GET as the default, along with the quoted
  // URL.
  EXPECT_NE(answer.error().text().find("GET \"https://localhost:"), std::string::npos)
      << answer.error().text();
}

// A 404 is still an answer and not an error, but the text the handler wrote and the response
// headers are both dropped; only the status is passed on.
TEST_F(RelayTest, PlainHttpAndNon2xxCarryNoBody) {
  HttpRequest r;
  r.NoTls = true;
  r.Endpoint = "/missing";
  auto answer = r.Do(Context(), settings_, http_->port());
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->StatusCode, 404);
  EXPECT_EQ(answer->Status, "404 Not Found");
  EXPECT_FALSE(answer->HttpBody);
  EXPECT_TRUE(answer->Headers.empty());
}

TEST_F(RelayTest, LargeBodiesStreamCompletely) {
  HttpRequest r;
  r.Endpoint = "/big";
  auto answer = r.Do(Context(), settings_, https_->port());
  ASSERT_TRUE(answer) << answer.error().text();
  std::size_t total = 0;
  char buf[8192];
  std::string firsts;
  for (;;) {
    auto n = answer->HttpBody->Read(buf);
    ASSERT_TRUE(n) << n.error().text();
    // A read of zero bytes marks the end of the body. With this buffer, 4 MiB takes at least 512
    // reads.
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, 64u * 64 * 1024);
}

TEST_F(RelayTest, NothingListeningIsATransportError) {
  int port = httpserver::testing::FreePort();
  HttpRequest r;
  r.NoTls = true;
  r.Endpoint = "/";
  auto answer = r.Do(Context(), settings_, port);
  ASSERT_FALSE(answer);
}

TEST_F(RelayTest, CancelledContextStopsTheTransfer) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  HttpRequest r;
  r.Endpoint = "/big";
  auto answer = r.Do(ctx, settings_, https_->port());
  ASSERT_TRUE(answer);
  cancel();
  // Nothing was read, so the transfer is held at its bounded buffer: the cancel cuts it short
  // and the reader sees an error after what was buffered.
  bool failed = false;
  std::size_t total = 0;
  char buf[8192];
  // The bound keeps a faulty reader from looping forever. It is far above the 512 full reads the
  // whole body needs, so a working transfer reaches an error or the end first.
  for (int i = 0; i < 100000; ++i) {
    auto n = answer->HttpBody->Read(buf);
    if (!n) {
      failed = true;
      break;
    }
    // A regular end leaves failed at false, so a cancel that went unnoticed fails the test.
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_TRUE(failed);
  EXPECT_LT(total, 64u * 64 * 1024);
}

}  // namespace
}  // namespace tarvo::models
