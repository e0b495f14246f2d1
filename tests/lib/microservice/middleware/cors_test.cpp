// The CORS layer, called directly and behind a real loopback server.
#include "lib/microservice/middleware/cors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/log/http_log.h"
#include "lib/microservice/server/http_test_client.h"
#include "lib/microservice/server/response_recorder.h"

namespace tarvo::httpserver::middleware {
namespace {

using testing::RunningServer;
using testing::TestConn;

// Tests compare whole header values against this text, so the order of the names and each ", "
// between them matter. Expected values with requested names added are built by appending to it.
constexpr const char* kSevenHeaders =
    "Origin, Access-Control-Request-Method, Access-Control-Request-Headers, "
    "Access-Control-Allow-Private-Network, X-Requested-With, X-Auth-Token, Content-Type";

// Runs the layer for `domain` around a handler that answers "inner" and counts its calls.
struct Outcome {
  ResponseRecorder rec;
  int inner_calls = 0;

  explicit Outcome(Request r, std::string domain = "tarvo.com") {
    // The handler captures `this` to reach the counter, but it is local to the constructor and
    // gone when the constructor ends. The request has run to its end by then, so callers read
    // `rec` and `inner_calls` directly.
    Handler h = RouteCORSMiddleware(std::move(domain))([this](ResponseWriter& w, const Request&) {
      ++inner_calls;
      (void)w.Write("inner");
    });
    h(rec, r);
  }
};

// The layer takes its mode from the request context, not from a global switch, so each test
// request carries its own. The new context is derived from the one the request already had.
Request InMode(Request r, bool production) {
  return r.WithContext(log::WithProduction(r.ctx(), production));
}

TEST(CorsMiddlewareTest, TestModeAllowsEveryOriginAndSetsTheFixedHeaders) {
  // The empty string stands for a request without an Origin header: the `if` below then sets none.
  // The answer has to be "*" in that case too.
  for (const char* origin : {"", "https://pos.tarvo.com", "https://evil.com"}) {
    SCOPED_TRACE(origin);
    Request r = InMode(NewRequest("GET", "/api/v1/list"), false);
    if (*origin) r.header.Set("Origin", origin);
    Outcome run(r);
    const HeaderMap& h = run.rec.result_header();
    EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), "HEAD, POST, GET, OPTIONS");
    EXPECT_EQ(h.Get("Access-Control-Allow-Headers"), kSevenHeaders);
    EXPECT_EQ(h.Get("Access-Control-Allow-Private-Network"), "true");
    // `Get` alone would not show a second value, and browsers reject an answer with more than one
    // allowed origin.
    EXPECT_EQ(h.Values("Access-Control-Allow-Origin").size(), 1u);
    EXPECT_EQ(run.inner_calls, 1);
    EXPECT_EQ(run.rec.body(), "inner");
  }
}

TEST(CorsMiddlewareTest, ContentTypeIsJsonExceptUnderDoc) {
  struct Case {
    const char* target;
    bool json;
  };
  // What counts is "/doc/" inside the path, with both slashes. "/documentation/" lacks the slash
  // right after "doc" and "/documentation/doc" ends before it, so both stay JSON, while
  // "/documentation/doc/index.html" has the whole piece.
  const Case cases[] = {
      {"/api/v1/list", true},
      {"/documentation/", true},
      {"/documentation/doc", true},
      {"/documentation/doc/index.html", false},
      {"/doc/swagger.json", false},
      {"/api/v1/doc?x=/doc/", true},  // the query is not part of the path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Outcome run(NewRequest("GET", c.target));
    const HeaderMap& h = run.rec.result_header();
    // Under "/doc/" the field is present with an empty value. `Get` also gives "" for a missing
    // field, so the comparison below could not tell the two apart without this check.
    ASSERT_TRUE(h.Has("Content-Type"));
    EXPECT_EQ(h.Get("Content-Type"), c.json ? "application/json; charset=utf-8" : "");
  }
}

TEST(CorsMiddlewareTest, AllowedHeadersAddRequestedItemsOnce) {
  struct Case {
    const char* requested;  // nullptr: no header
    std::string want;
  };
  const std::string seven = kSevenHeaders;
  // The requested list is split at commas only and blanks are kept. "Authorization, Content-Type"
  // gives "Authorization" and " Content-Type"; the second differs from the fixed "Content-Type" by
  // its blank, so it is added after ", " and two blanks appear in the result. In the X-Custom case
  // the repeated name and the already listed Origin are dropped.
  const Case cases[] = {
      {nullptr, seven},
      {"", seven},
      {"Authorization,Content-Type", seven + ", Authorization"},
      {"Authorization, Content-Type", seven + ", Authorization,  Content-Type"},
      {"X-Custom,X-Custom,Origin,X-Other", seven + ", X-Custom, X-Other"},
      {"content-type", seven + ", content-type"},  // compared exactly as written
  };
  // Each request starts from the fixed list: nothing requested earlier stays behind.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.requested ? c.requested : "(none)");
      Request r = NewRequest("OPTIONS", "/api/v1/installServices");
      // nullptr leaves the header out and "" sends it empty; both must give just the fixed list.
      if (c.requested) r.header.Set("Access-Control-Request-Headers", c.requested);
      Outcome run(r);
      EXPECT_EQ(run.rec.result_header().Get("Access-Control-Allow-Headers"), c.want);
    }
  }
}

TEST(CorsMiddlewareTest, ProductionAllowsOnlyTheVendorWebDomain) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"https://pos.tarvo.com", true},
      {"https://tarvo.com", true},
      {"http://x.tarvo.com", true},
      {"https://a.b.tarvo.com", true},
      {"https://POS.Tarvo.COM", true},
      {"HTTPS://pos.tarvo.com", true},
      {"https://pos.tarvo.com/", true},
      {"https://pos.tarvo.com?x", true},
      {"https://pos.tarvo.com#x", true},
      // A port continues the host part after the domain.
      {"http://x.tarvo.com:8080", false},
      {"https://tarvo.com:443", false},
      {"https://tarvo.com.evil.com", false},
      {"https://pos.tarvo.com.evil.com", false},
      {"https://eviltarvo.com", false},
      {"https://evil.com/?.tarvo.com", false},
      {"https://evil.com/.tarvo.com", false},
      {"https://evil.com#.tarvo.com", false},
      {"https://evil.com@x.tarvo.com", false},
      {"https://x.tarvo.com@evil.com", false},
      {"https://.tarvo.com", false},
      {"https://x..tarvo.com", false},
      {"https://x.tarvo.com.", false},
      {"ftp://x.tarvo.com", false},
      {"//x.tarvo.com", false},
      {"x.tarvo.com", false},
      {"null", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    // The rule is checked by itself first and then through the whole layer below, so a failure
    // shows which of the two is off.
    EXPECT_EQ(IsAllowedOrigin(c.origin, "tarvo.com"), c.allowed);
    Request r = InMode(NewRequest("GET", "/api/v1/list"), true);
    if (*c.origin) r.header.Set("Origin", c.origin);
    Outcome run(r);
    const HeaderMap& h = run.rec.result_header();
    if (c.allowed) {
      EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), c.origin);  // echoed as sent
    } else {
      // A refused origin gets no header at all, which is different from an empty one.
      EXPECT_FALSE(h.Has("Access-Control-Allow-Origin"));
    }
    // The handler runs for refused origins too. CORS is enforced by the browser, which withholds
    // the answer from the page; the layer only decides on the header.
    EXPECT_EQ(run.inner_calls, 1);
  }
}

TEST(CorsMiddlewareTest, ProductionFollowsTheDomainSetting) {
  struct Case {
    const char* domain;
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"example.org", "https://pos.example.org", true},
      {"example.org", "https://pos.tarvo.com", false},
      {"", "https://pos.tarvo.com", false},
      {"", "https://x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " " + c.origin);
    Request r = InMode(NewRequest("GET", "/api/v1/list"), true);
    r.header.Set("Origin", c.origin);
    Outcome run(r, c.domain);
    EXPECT_EQ(run.rec.result_header().Has("Access-Control-Allow-Origin"), c.allowed);
  }
}

TEST(CorsMiddlewareTest, PreflightIsAnsweredWithoutTheInnerHandler) {
  // The mode changes only the allowed origin. The status, the empty body and the header list are
  // the same in both rounds.
  for (bool production : {false, true}) {
    SCOPED_TRACE(production ? "production" : "test mode");
    Request r = InMode(NewRequest("OPTIONS", "/api/v1/installServices"), production);
    r.header.Set("Origin", "https://pos.tarvo.com");
    r.header.Set("Access-Control-Request-Headers", "Authorization,Content-Type");
    Outcome run(r);
    EXPECT_EQ(run.inner_calls, 0);
    EXPECT_EQ(run.rec.code(), 200);
    EXPECT_EQ(run.rec.body(), "");
    const HeaderMap& h = run.rec.result_header();
    EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), production ? "https://pos.tarvo.com" : "*");
    EXPECT_EQ(h.Get("Access-Control-Allow-Headers"),
              std::string(kSevenHeaders) + ", Authorization");
  }
  // Only OPTIONS is answered by the layer itself. HEAD is in this list because it also has no
  // answer body but still needs the handler.
  for (const char* method : {"GET", "POST", "HEAD"}) {
    SCOPED_TRACE(method);
    Outcome run(NewRequest(method, "/api/v1/list"));
    EXPECT_EQ(run.inner_calls, 1);
  }
}

TEST(CorsMiddlewareTest, OverTheWireInProduction) {
  // The handler runs on a server thread while the test reads the count from its own, hence the
  // atomic. The shared pointer keeps the counter alive for as long as a copy of the handler
  // exists.
  auto inner_calls = std::make_shared<std::atomic<int>>(0);
  ServerOptions o;
  o.handler = RouteCORSMiddleware("tarvo.com")([inner_calls](ResponseWriter& w, const Request&) {
    ++*inner_calls;
    (void)w.Write("{}");
  });
  // A request that arrives over a socket cannot be prepared with `InMode`, so the production flag
  // comes in through the context that the request contexts derive from.
  o.base_context = [] { return log::WithProduction(Context(), true); };
  RunningServer server(std::move(o));
  ASSERT_TRUE(server.listening());
  auto conn = TestConn::Dial(server.port());
  ASSERT_NE(conn, nullptr);

  ASSERT_TRUE(
      conn->Send("OPTIONS /api/v1/installServices HTTP/1.1\r\nHost: localhost\r\n"
                 "Origin: https://pos.tarvo.com\r\nAccess-Control-Request-Method: POST\r\n"
                 "Access-Control-Request-Headers: Authorization,Content-Type\r\n\r\n"));
  auto pre = conn->ReadResponse();
  ASSERT_TRUE(pre.has_value());
  EXPECT_EQ(pre->status, 200);
  EXPECT_EQ(pre->body, "");
  EXPECT_EQ(pre->Header("access-control-allow-origin"), "https://pos.tarvo.com");
  EXPECT_EQ(pre->Header("access-control-allow-methods"), "HEAD, POST, GET, OPTIONS");
  EXPECT_EQ(pre->Header("access-control-allow-headers"),
            std::string(kSevenHeaders) + ", Authorization");
  EXPECT_EQ(pre->Header("access-control-allow-private-network"), "true");
  EXPECT_EQ(inner_calls->load(), 0);

  // This goes over the connection that carried the preflight, so it also shows that the short
  // answer left the connection in order. The origin only begins like the vendor domain.
  ASSERT_TRUE(conn->Send(testing::Get("/api/v1/list", "Origin: https://tarvo.com.evil.com\r\n")));
  auto get = conn->ReadResponse();
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "{}");
  EXPECT_EQ(get->Header("content-type"), "application/json; charset=utf-8");
  // Counting the field tells a missing header from an empty one.
  EXPECT_EQ(get->headers.count("access-control-allow-origin"), 0u);
  EXPECT_EQ(inner_calls->load(), 1);
}

}  // namespace
}  // namespace tarvo::httpserver::middleware
