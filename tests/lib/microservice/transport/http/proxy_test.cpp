// The one proxy rule of outgoing connections, and libcurl's transfers through a real loopback
// proxy: the `Proxy` setting, the environment's variables, NO_PROXY and direct requests.
#include "lib/microservice/transport/http/proxy.h"

#include <gtest/gtest.h>

#include "lib/microservice/server/http_test_client.h"
#include "lib/microservice/server/test_certs.h"
#include "lib/microservice/transport/http/client.h"
#include "testutil/connect_proxy.h"
#include "testutil/tempdir.h"

namespace tarvo::httpclient {
namespace {

using tarvo::testing::ConnectProxy;

TEST(NoProxyTest, Table) {
  struct Case {
    const char* list;
    const char* host;
    int port;
    bool excluded;
  } cases[] = {
      {"", "example.com", 443, false},
      {"*", "example.com", 443, true},
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {".example.com", "api.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {" other.org , EXAMPLE.com ", "Example.COM", 80, true},
      {"127.0.0.1", "127.0.0.1", 8080, true},
      {"127.0.0.1:8080", "127.0.0.1", 8080, true},
      {"127.0.0.1:8080", "127.0.0.1", 9090, false},
      {"[::1]:8080", "::1", 8080, true},
      {"localhost", "127.0.0.1", 80, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(ExcludedByNoProxy(c.list, c.host, c.port), c.excluded);
  }
}

TEST(ProxyForTest, TheSettingWinsAndTheEnvironmentStandsIn) {
  using Env = build::ProxyEnvironment;
  struct Case {
    const char* what;
    std::string setting;
    Env env;
    std::string url;
    std::string want;
  } cases[] = {
      {"nothing set", "", {}, "https://api.test/x", ""},
      {"setting", "http://127.0.0.1:3128", {}, "https://api.test/x", "http://127.0.0.1:3128"},
      {"setting without scheme", "127.0.0.1:3128", {}, "http://m.test/", "http://127.0.0.1:3128"},
      {"setting over the environment", "http://set:1", Env{.https = "http://env:2"},
       "https://api.test/", "http://set:1"},
      {"the HTTPS proxy for https", "", Env{.https = "http://p:1"}, "https://a.test/",
       "http://p:1"},
      {"not for http", "", Env{.https = "http://p:1"}, "http://a.test/", ""},
      {"the HTTP proxy for http", "", Env{.http = "http://p:3"}, "http://a.test/", "http://p:3"},
      {"NO_PROXY excludes", "", Env{.https = "http://p:1", .no_proxy = "a.test"},
       "https://x.a.test:8443/", ""},
      {"NO_PROXY excludes the setting's proxy too", "http://set:1", Env{.no_proxy = "127.0.0.1"},
       "http://127.0.0.1:9000/", ""},
      {"NO_PROXY with another port", "http://set:1", Env{.no_proxy = "127.0.0.1:9001"},
       "http://127.0.0.1:9000/", "http://set:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ProxyForUrl(c.setting, c.env, c.url), c.want);
  }
  // gRPC takes the HTTPS proxy and falls back to the HTTP one, as grpc++ does.
  EXPECT_EQ(ProxyFor("", Env{.http = "http://p:4"}, "grpc", "broker.test", 443), "http://p:4");
  EXPECT_EQ(ProxyFor("", Env{.https = "http://p:5", .http = "http://p:4"}, "grpc", "broker.test"),
            "http://p:5");
}

TEST(ProxyForTest, DescribeHidesTheProxyPassword) {
  build::Settings s;
  s.Proxy = "http://user:secret@127.0.0.1:3128";
  std::string text = s.Describe();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("Proxy: http://***@127.0.0.1:3128"), std::string::npos) << text;
}

void Hello(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write("hello " + r.path);
}

// Plain HTTP goes to the proxy in absolute form, HTTPS through a CONNECT tunnel (the TLS
// session is still the client's with the server); a direct request and a NO_PROXY host pass
// by it.
TEST(ProxyTransferTest, EveryKindOfRequestTakesTheWayTheRuleSays) {
  tarvo::testing::TempDir dir;
  httpserver::testing::TestPki pki;
  tarvo::testing::WriteFile(dir / "ca.pem", pki.root.cert_pem);
  auto tls = std::make_shared<httpserver::TlsConfig>();
  tls->certificates.push_back(
      *httpserver::TlsCertificate::FromPem(pki.ChainPem(), pki.leaf.key_pem));
  httpserver::testing::RunningServer https(httpserver::testing::Options("127.0.0.1:0", Hello), tls);
  httpserver::testing::RunningServer http(httpserver::testing::Options("127.0.0.1:0", Hello));
  ConnectProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  const Network network{.ca_file = dir / "ca.pem", .resolve = {}, .proxy = proxy.url()};

  const std::string http_authority = "127.0.0.1:" + std::to_string(http.port());
  const std::string https_authority = "localhost:" + std::to_string(https.port());
  struct Case {
    const char* what;
    std::string url;
    bool direct;
    std::string no_proxy;
    std::vector<ConnectProxy::Passage> want;
  } cases[] = {
      {"http", "http://" + http_authority + "/a", false, {}, {{"GET", http_authority}}},
      {"https", "https://" + https_authority + "/b", false, {}, {{"CONNECT", https_authority}}},
      {"direct", "https://" + https_authority + "/c", true, {}, {}},
      {"NO_PROXY", "http://" + http_authority + "/d", false, "127.0.0.1", {}},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request req;
    req.url = c.url;
    req.direct = c.direct;
    req.network = network;
    req.network.proxy_env.no_proxy = c.no_proxy;
    req.timeout = std::chrono::seconds(10);
    auto answer = Do(std::move(req));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status_code, 200);
    auto body = ReadAll(*answer->body);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "hello " + c.url.substr(c.url.rfind('/')));
    auto seen = proxy.Seen();
    EXPECT_EQ(std::vector<ConnectProxy::Passage>(seen.begin() + before, seen.end()), c.want);
    before = seen.size();
  }
}

}  // namespace
}  // namespace tarvo::httpclient
