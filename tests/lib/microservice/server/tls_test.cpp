// HTTPS with certificates the test makes itself: a root CA trusted by the client, an
// intermediate and a leaf presented by the server.
#include "lib/microservice/certs/tls.h"

#include <gtest/gtest.h>

#include <future>

#include "lib/microservice/certs/test_keystore.h"
#include "lib/microservice/server/http_server.h"
#include "lib/microservice/server/http_test_client.h"
#include "lib/microservice/server/test_certs.h"
#include "lib/microservice/server/tls_config.h"
#include "testutil/tempdir.h"

namespace tarvo::httpserver {
namespace {

using testing::Get;
using testing::Options;
using testing::RunningServer;
using testing::TestConn;
using testing::TestPki;
using namespace std::chrono_literals;

// Exercises certificate parsing, keystore loading and HTTPS serving through real loopback sockets.
// The suite shares one generated PKI, which the tests only read. Most cases hand a configuration
// to a RunningServer, connect with TestConn and check what arrives on the wire. Checks of parse
// errors and of a server without certificates need no client.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // Parses the PEM text anew on each call, so no two servers share a configuration object. The
  // leaf comes first in the chain because the private key is matched against it.
  static std::shared_ptr<const TlsConfig> Config() {
    auto cert = TlsCertificate::FromPem(pki_->ChainPem(), pki_->leaf.key_pem);
    EXPECT_TRUE(cert.has_value()) << cert.error().text();
    auto cfg = std::make_shared<TlsConfig>();
    cfg->certificates.push_back(*cert);
    return cfg;
  }

  static TestPki* pki_;
};
TestPki* TlsTest::pki_ = nullptr;

TEST_F(TlsTest, KeyPairFromPem) {
  auto ok = TlsCertificate::FromPem(pki_->ChainPem(), pki_->leaf.key_pem);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  // Leaf and intermediate; the root is not in ChainPem(), so a client must already hold it.
  EXPECT_EQ(ok->chain.size(), 2u);
  EXPECT_FALSE(ok->private_key.empty());

  // Each row spoils one input and keeps the other valid, so the expected text shows which check
  // failed. In the last row both parts parse, and only the comparison of the root's key with the
  // leaf can fail.
  struct Case {
    std::string name, cert, key, want;
  } cases[] = {
      {"no certificate", "", pki_->leaf.key_pem,
       "tls: failed to find any PEM data in certificate input"},
      {"no key", pki_->leaf.cert_pem, "not a key", "tls: failed to find any PEM data in key input"},
      {"key of another certificate", pki_->leaf.cert_pem, pki_->root.key_pem,
       "tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = TlsCertificate::FromPem(c.cert, c.key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST_F(TlsTest, ServesHttpsWithTheWholeChain) {
  RunningServer srv(Options("",
                            [](ResponseWriter& w, const Request& r) {
                              (void)w.Write(fmt::format("tls={} path={}", r.tls, r.path));
                            }),
                    Config());
  // The constructor also returns when serving ended early. The address is then empty and port()
  // would throw, so this check must come first.
  ASSERT_TRUE(srv.listening());
  std::string error;
  auto c = TestConn::DialTls(srv.port(), pki_->root.cert.get(), &error);
  ASSERT_TRUE(c) << error;  // verifies leaf -> intermediate -> trusted root, and 127.0.0.1
  EXPECT_GE(SSL_version(c->ssl()), TLS1_2_VERSION);
  // The second request succeeds only if the server kept the connection open and the first body was
  // read exactly to its end.
  for (std::string path : {"/api/v1/info", "/api/v1/list"}) {  // one kept-alive connection
    SCOPED_TRACE(path);
    ASSERT_TRUE(c->Send(Get(path)));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "tls=true path=" + path);
  }
}

// The daemon's path: TLS settings from a keystore (the legacy ciphers older tools write), served
// by the HTTP server; the client checks the certificate against the root that signed it.
TEST_F(TlsTest, ServesTheCertificateOfAKeystore) {
  // Signed by the root directly, so the client can verify it without an intermediate.
  auto leaf = testing::MakeCert("localhost", &pki_->root, false, 20);
  tarvo::testing::TempDir dir;
  const std::string pass = "Ab3dE5gH7jK9mN1pQ3sT";
  for (auto cipher :
       {certs::testing::KeyStoreCipher::kAes256, certs::testing::KeyStoreCipher::kLegacy3Des}) {
    SCOPED_TRACE(static_cast<int>(cipher));
    tarvo::testing::WriteFile(dir / "keystore.p12",
                              certs::testing::MakeKeyStore(leaf, pass, cipher));
    auto cfg = certs::NewTlsConfig(certs::NewTlsConfigParams{
        .SSLEnable = true, .KeystoreParentPath = dir / "keystore.p12", .SecretKey = pass});
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    RunningServer srv(
        Options("", [](ResponseWriter& w,
                       const Request& r) { (void)w.Write(fmt::format("tls={}", r.tls)); }),
        *cfg);
    ASSERT_TRUE(srv.listening());
    std::string error;
    auto c = TestConn::DialTls(srv.port(), pki_->root.cert.get(), &error);
    ASSERT_TRUE(c) << error;
    // This call adds a reference that the test must free. The comparison below is an EXPECT, so a
    // mismatch still reaches the X509_free.
    X509* presented = SSL_get1_peer_certificate(c->ssl());
    ASSERT_NE(presented, nullptr);
    EXPECT_EQ(X509_cmp(presented, leaf.cert.get()), 0);
    X509_free(presented);
    ASSERT_TRUE(c->Send(Get("/api/v1/service/info", "Connection: close\r\n")));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "tls=true");
  }
}

TEST_F(TlsTest, PlainHttpToTheHttpsPortGetsNoAnswer) {
  RunningServer srv(Options("", [](ResponseWriter& w, const Request&) { (void)w.Write("secret"); }),
                    Config());
  auto c = TestConn::Dial(srv.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Get("/")));
  std::string got;
  // True for an end of stream or a reset, false if the client's 10 s time-out comes first. Any
  // bytes sent before the close land in `got`.
  EXPECT_TRUE(c->WaitClosed(&got));
  EXPECT_EQ(got.find("secret"), std::string::npos);
}

TEST_F(TlsTest, StreamsALargeAnswerAndEndsWithCloseNotify) {
  // 40 pieces of 102,400 bytes make a body of 4,096,000 bytes, written without a declared length
  // and therefore expected as chunked.
  const std::string piece(100 * 1024, 'q');
  RunningServer srv(Options("",
                            [piece](ResponseWriter& w, const Request&) {
                              for (int i = 0; i < 40; ++i) {
                                if (!w.Write(piece)) return;
                              }
                            }),
                    Config());
  auto c = TestConn::DialTls(srv.port(), pki_->root.cert.get());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Get("/big", "Connection: close\r\n")));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("transfer-encoding"), "chunked");
  EXPECT_EQ(r->body.size(), 40 * piece.size());
  EXPECT_EQ(r->body.find_first_not_of('q'), std::string::npos);
  // ReadResponse stops at the last chunk, so the end of the connection has not been seen yet. This
  // read records it, and must run before tls_close_notify() is asked; it would also accept a
  // reset.
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(c->tls_close_notify());  // a clean TLS end, not a cut connection
}

TEST_F(TlsTest, ReadTimeoutAlsoBoundsTheHandshake) {
  ServerOptions o;
  // Far below the client's 10 s limit, so a close seen by the client comes from the server giving
  // up first.
  o.read_timeout = 1s;
  RunningServer srv(o, Config());
  auto c = TestConn::Dial(srv.port());  // TCP only; the handshake never starts
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_FALSE(c->timed_out());
}

TEST_F(TlsTest, ServingTlsWithoutACertificateFails) {
  struct Case {
    std::string name;
    std::shared_ptr<const TlsConfig> config;
    std::string want;
  } cases[] = {
      {"no configuration", nullptr,
       "tls: neither Certificates, GetCertificate, nor GetConfigForClient set in Config"},
      {"no certificates", std::make_shared<TlsConfig>(),
       "tls: neither Certificates, GetCertificate, nor GetConfigForClient set in Config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses HttpServer directly because RunningServer would serve plain HTTP when given a null
    // configuration. The call runs on the test's own thread, so it has to fail at once rather than
    // start serving.
    HttpServer server(Options("127.0.0.1:0"));
    server.SetTLSConfig(c.config);
    EXPECT_EQ(ErrorOf(server.ListenAndServeTLS()).text(), c.want);
    EXPECT_EQ(server.ListenAddr(), "");
  }
}

}  // namespace
}  // namespace tarvo::httpserver
