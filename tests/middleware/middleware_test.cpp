// The installer's layers: options, Cover, request logging and the watchdog, alone and in the
// full chain behind a real loopback server.
#include "middleware/middleware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/core/log/http_log.h"
#include "lib/core/utils/gojson.h"
#include "lib/microservice/middleware/cors.h"
#include "lib/microservice/middleware/recovery.h"
#include "lib/microservice/server/http_test_client.h"
#include "lib/microservice/server/log_capture.h"
#include "lib/microservice/server/response_recorder.h"

namespace tarvo::middleware {
namespace {

using httpserver::Handler;
using httpserver::Middleware;
using httpserver::NewRequest;
using httpserver::Request;
using httpserver::ResponseRecorder;
using httpserver::ResponseWriter;
using httpserver::testing::RunningServer;
using httpserver::testing::ScopedLogCapture;
using httpserver::testing::TestConn;
using httpserver::testing::WaitUntil;
using namespace std::chrono_literals;

constexpr const char* kTimeoutLine1s = "Connection timeout of 1 seconds exceeded. Cleaning up.";

// Matches the text before the number of seconds, so a count of zero rules out a timeout line for
// whatever limit the test uses.
int CountTimeoutLines(httpserver::testing::CapturingLog& log) {
  return log.CountContaining(log::Level::Info, "Connection timeout of");
}

TEST(MiddlewareOptionsTest, TimeoutComesFromTheServiceSectionOrTheDefault) {
  struct Case {
    std::int64_t read_timeout;
    std::int64_t want;
  };
  // Positive values pass through unchanged, here up to 3600, while zero and negative values fall
  // back to 180.
  const Case cases[] = {{120, 120}, {1, 1}, {3600, 3600}, {0, 180}, {-5, 180}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read_timeout);
    auto cfg = config::InstallerConfig::GetDefaults(build::Settings{});
    cfg->GetSdkConfig()->ReadTimeout = c.read_timeout;
    MwOptions o = New(*cfg);
    EXPECT_EQ(o.timeout, c.want);
    EXPECT_EQ(o.getTimeoutInSec(), std::chrono::seconds(c.want));
  }
  // Options built without New must carry the same default, since the Abort tests below create
  // MwOptions directly.
  EXPECT_EQ(MwOptions{}.timeout, kDefaultReadTimeout);
  EXPECT_EQ(kDefaultReadTimeout, 180);
}

// A layer that notes its name before and after the handler it wraps.
Middleware Marker(std::string name, std::shared_ptr<std::vector<std::string>> trail) {
  // The outer function runs once, when the chain is built; the inner one runs per request. The
  // trail is a shared pointer because the closures are copied, and the copies must append to one
  // list.
  return [name, trail](Handler next) -> Handler {
    return [name, trail, next](ResponseWriter& w, const Request& r) {
      trail->push_back(name + ">");
      next(w, r);
      trail->push_back("<" + name);
    };
  };
}

TEST(MiddlewareCoverTest, FirstLayerIsOutermost) {
  struct Case {
    std::vector<std::string> layers;
    std::vector<std::string> want;
  };
  // For layers a, b, c the calls nest as a(b(c(f))), so the closing marks come back in reverse.
  // With no layers the handler runs alone.
  const Case cases[] = {
      {{}, {"f"}},
      {{"a"}, {"a>", "f", "<a"}},
      {{"a", "b", "c"}, {"a>", "b>", "c>", "f", "<c", "<b", "<a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layers.size());
    auto trail = std::make_shared<std::vector<std::string>>();
    std::vector<Middleware> m;
    for (const auto& name : c.layers) m.push_back(Marker(name, trail));
    Handler h = Cover([trail](ResponseWriter&, const Request&) { trail->push_back("f"); }, m);
    ResponseRecorder rec;
    h(rec, NewRequest("GET", "/"));
    EXPECT_EQ(*trail, c.want);
  }
}

TEST(MiddlewareLoggingTest, LogsRequestAndResponseAroundTheHandler) {
  for (const char* method : {"GET", "POST", "HEAD"}) {
    SCOPED_TRACE(method);
    ScopedLogCapture logs;
    Handler h = Logging([](ResponseWriter& w, const Request&) {
      // This line has to land between the two SERVER lines, which proves that the request is
      // logged before the handler runs and the response after it returns.
      log::Info("inside");
      (void)w.Write("x");
    });
    ResponseRecorder rec;
    h(rec, NewRequest(method, "/api/v1/list?all=1"));
    auto lines = logs->lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, log::Level::Info);
    EXPECT_EQ(lines[0].text, "SERVER request: /api/v1/list?all=1");
    EXPECT_EQ(lines[1].text, "inside");
    EXPECT_EQ(lines[2].level, log::Level::Info);
    // The elapsed time differs from run to run, so the pattern accepts any number with one of four
    // units. The question mark of the target is escaped to match literally.
    EXPECT_TRUE(std::regex_match(
        lines[2].text,
        std::regex(
            R"(SERVER response: /api/v1/list\?all=1 request, elapsed: [0-9.]+(ns|µs|ms|s))")))
        << lines[2].text;
  }
}

TEST(MiddlewareLoggingTest, LongTargetsAreLoggedCapped) {
  struct Case {
    std::string name;
    // Counts the filler after "/api/v1/list?q=", which adds 15 bytes of its own. The second row
    // subtracts that prefix to make the whole target exactly as long as the cap.
    std::size_t query_bytes;
  } cases[] = {{"short", 10},
               {"at the cap", log::kMaxLoggedFieldBytes - std::string("/api/v1/list?q=").size()},
               {"one byte over the cap", log::kMaxLoggedFieldBytes + 1},
               {"a megabyte", 1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    const std::string target = "/api/v1/list?q=" + std::string(c.query_bytes, 'q');
    Handler h = Logging([](ResponseWriter& w, const Request&) { (void)w.Write("x"); });
    ResponseRecorder rec;
    h(rec, NewRequest("GET", target));
    auto lines = logs->lines();
    ASSERT_EQ(lines.size(), 2u);
    // Capped gives the expected text for both lines; the length checks below then test Capped
    // itself, so an error there cannot hide behind the comparison.
    const std::string logged = log::Capped(target);
    EXPECT_EQ(lines[0].text, "SERVER request: " + logged);
    EXPECT_TRUE(lines[1].text.starts_with("SERVER response: " + logged + " request, elapsed: "));
    if (target.size() > log::kMaxLoggedFieldBytes) {
      // The cap limits the kept part of the target, and the note about dropped bytes comes on top.
      // A logged field is therefore longer than the cap by the length of that note.
      EXPECT_EQ(logged.size(),
                log::kMaxLoggedFieldBytes + fmt::format("...(truncated {} bytes)",
                                                        target.size() - log::kMaxLoggedFieldBytes)
                                                .size());
    } else {
      // A target of exactly the cap's length is still logged whole, without a note.
      EXPECT_EQ(logged, target);
    }
  }
}

TEST(MiddlewareLoggingTest, OptionsIsNotLogged) {
  ScopedLogCapture logs;
  int calls = 0;
  Handler h = Logging([&](ResponseWriter&, const Request&) { ++calls; });
  ResponseRecorder rec;
  h(rec, NewRequest("OPTIONS", "/api/v1/installServices"));
  // The request is still passed on; leaving out the log lines must not swallow it.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(logs->CountContaining(log::Level::Info, "SERVER"), 0);
}

TEST(MiddlewareAbortTest, BodyIsClosedWhenTheHandlerReturns) {
  ScopedLogCapture logs;
  MwOptions o;  // 180 s: the handler returns long before
  bool open_inside = false;
  Handler h = o.Abort([&](ResponseWriter& w, const Request& r) {
    // Sampled inside the handler, because Abort closes the body on the way out and a later check
    // could not tell whether it had been open.
    open_inside = !r.body->Closed();
    auto all = r.body->ReadAll();
    (void)w.Write(all ? *all : "read failed");
  });
  Request r = NewRequest("POST", "/api/v1/installServices", "[1,2]");
  ResponseRecorder rec;
  h(rec, r);
  EXPECT_TRUE(open_inside);
  EXPECT_EQ(rec.body(), "[1,2]");
  // The request is a named variable so that its body can be examined after the handler has
  // returned. Closing here is ordinary cleanup, which must not produce a timeout line.
  EXPECT_TRUE(r.body->Closed());
  EXPECT_EQ(CountTimeoutLines(*logs), 0);
}

TEST(MiddlewareAbortTest, EndOfTheRequestContextClosesTheBody) {
  ScopedLogCapture logs;
  MwOptions o;
  auto [ctx, cancel] = Context::WithCancel(Context());
  Request r = NewRequest("POST", "/api/v1/installServices", "payload").WithContext(ctx);
  bool closed_while_running = false;
  // The init-capture gives the lambda its own copy of cancel, as capturing a structured binding
  // directly is not accepted by every compiler.
  Handler h = o.Abort([&, cancel = cancel](ResponseWriter&, const Request& req) {
    cancel();  // the client went away
    // The body may be closed a moment after cancel returns, so the handler waits for it. The
    // result is stored while the handler is still running, since the body would be closed after
    // its return in any case.
    closed_while_running = WaitUntil([&] { return req.body->Closed(); });
  });
  ResponseRecorder rec;
  h(rec, r);
  EXPECT_TRUE(closed_while_running);
  EXPECT_EQ(CountTimeoutLines(*logs), 0);
}

TEST(MiddlewareAbortTest, WatcherIsStoppedWhenTheHandlerThrows) {
  ScopedLogCapture logs;
  MwOptions o;
  Handler h = o.Abort([](ResponseWriter&, const Request&) { throw std::runtime_error("boom"); });
  Request r = NewRequest("POST", "/", "x");
  ResponseRecorder rec;
  // Abort must let the exception through unchanged, because an outer layer has to turn it into an
  // answer, and must still close the body while the stack unwinds.
  EXPECT_THROW(h(rec, r), std::runtime_error);
  EXPECT_TRUE(r.body->Closed());
  EXPECT_EQ(CountTimeoutLines(*logs), 0);
}

TEST(MiddlewareAbortTest, TimeoutClosesTheBodyAndTheAnswerIsStillSent) {
  ScopedLogCapture logs;
  MwOptions o{.timeout = 1};
  httpserver::ServerOptions so;
  so.handler = o.Abort([](ResponseWriter& w, const Request& r) {
    // Takes 3 of the 7 bytes of "payload", leaving 4 unread. The failure of the later ReadAll is
    // then due to the closed body and not to the end of the data.
    char first[3];
    auto got = r.body->Read(first);
    const bool read_before = got && *got == 3;
    // Outlasts the watchdog: waits (bounded) until it has closed the body.
    const bool closed = WaitUntil([&] { return r.body->Closed(); }, 15s);
    auto rest = r.body->ReadAll();
    // A failed read is not enough: the error must be the one for reading after close, or the
    // answer says false.
    const bool read_after_failed = !rest && Is(rest.error(), httpserver::ErrBodyReadAfterClose());
    (void)w.Write(fmt::format("read before: {}, closed: {}, read after failed: {}", read_before,
                              closed, read_after_failed));
  });
  RunningServer server(std::move(so));
  ASSERT_TRUE(server.listening());
  // The 20 s here exceed the 15 s the handler may wait, so a body that stays open is reported in
  // the answer as "closed: false" before the client gives up.
  auto conn = TestConn::Dial(server.port(), 20s);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Send(httpserver::testing::Post("/api/v1/installServices", "payload")));
  auto resp = conn->ReadResponse();
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "read before: true, closed: true, read after failed: true");
  // The two counts together show that the watchdog logged once and that its line names the
  // configured 1 second.
  EXPECT_EQ(logs->CountContaining(log::Level::Info, kTimeoutLine1s), 1);
  EXPECT_EQ(CountTimeoutLines(*logs), 1);
}

// The four layers in the router's order, behind a real server in production mode.
TEST(MiddlewareChainTest, FullChainOverTheWire) {
  ScopedLogCapture logs;
  MwOptions o;
  // Atomic because the handler runs inside the server while the test reads the count, and shared
  // because the handler is copied into the chain.
  auto inner_calls = std::make_shared<std::atomic<int>>(0);
  // The order matters. Recovery sits inside Logging and CORS, so an exception has already become a
  // 500 when it reaches them: the response line is still logged and the CORS headers remain. Abort
  // is innermost, so the body is closed before recovery handles the exception.
  Handler h = Cover(
      [inner_calls](ResponseWriter& w, const Request& r) {
        // Counted before the throw, so the panic request is included in the total checked at the
        // end.
        ++*inner_calls;
        if (r.path == "/api/v1/panic") throw std::runtime_error("chain broke");
        // The recovery layer has given the request its identifier.
        (void)w.Write(log::GetRequestIdAndContext(r.ctx(), false).second);
      },
      {Logging, httpserver::middleware::RouteCORSMiddleware("tarvo.com"),
       httpserver::middleware::RouteRecoveryMiddleware,
       [o](Handler next) { return o.Abort(std::move(next)); }});
  httpserver::ServerOptions so;
  so.handler = h;
  so.base_context = [] { return log::WithProduction(Context(), true); };
  RunningServer server(std::move(so));
  ASSERT_TRUE(server.listening());
  // One connection serves the three requests below, so neither the preflight nor the 500 may leave
  // it unusable.
  auto conn = TestConn::Dial(server.port());
  ASSERT_NE(conn, nullptr);

  // A preflight: answered by CORS, not logged, the handler not run.
  ASSERT_TRUE(
      conn->Send("OPTIONS /api/v1/installServices HTTP/1.1\r\nHost: localhost\r\n"
                 "Origin: https://pos.tarvo.com\r\n"
                 "Access-Control-Request-Headers: Authorization,Content-Type\r\n\r\n"));
  auto pre = conn->ReadResponse();
  ASSERT_TRUE(pre.has_value());
  EXPECT_EQ(pre->status, 200);
  EXPECT_EQ(pre->body, "");
  // Logging passes OPTIONS on in silence and CORS answers it, so nothing further in is reached.
  EXPECT_EQ(inner_calls->load(), 0);
  EXPECT_EQ(logs->CountContaining(log::Level::Info, "SERVER"), 0);

  // A panic: 500 with the error record, CORS headers kept, request and response logged.
  ASSERT_TRUE(conn->Send(httpserver::testing::Get("/api/v1/panic")));
  auto failed = conn->ReadResponse();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(failed->Header("access-control-allow-private-network"), "true");
  EXPECT_EQ(failed->headers.count("access-control-allow-origin"), 0u);  // no Origin sent
  auto json = gojson::Parse(failed->body);
  ASSERT_TRUE(json.has_value()) << failed->body;
  EXPECT_EQ((*json)["errorCode"], 101);
  std::smatch m;
  // Kept in a named string because the match results hold iterators into it, and the identifier is
  // read from them afterwards.
  const std::string message = (*json)["errorMessage"];
  ASSERT_TRUE(std::regex_match(
      message, m,
      std::regex("Fatal server error: chain broke\\. Check logs for additional information, "
                 "request id: ([0-9]{7})")))
      << message;
  const std::string id = m[1];
  // The identifier taken from the client's message must appear in the error line, which is how a
  // reported failure can be found in the log.
  EXPECT_EQ(logs->CountContaining(log::Level::Error,
                                  "fatal runtime error occurred: chain broke. "
                                  "request id " +
                                      id + " trace"),
            1);
  EXPECT_EQ(logs->CountContaining(log::Level::Info, "SERVER request: /api/v1/panic"), 1);
  EXPECT_EQ(logs->CountContaining(log::Level::Info, "SERVER response: /api/v1/panic request"), 1);

  // An ordinary request on the same connection.
  ASSERT_TRUE(
      conn->Send(httpserver::testing::Get("/api/v1/list", "Origin: https://pos.tarvo.com\r\n")));
  auto ok = conn->ReadResponse();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  // The handler writes the identifier it finds in its context, so seven digits here show that
  // recovery passed it inward on a successful request too.
  EXPECT_TRUE(std::regex_match(ok->body, std::regex("[0-9]{7}"))) << ok->body;
  EXPECT_EQ(ok->Header("access-control-allow-origin"), "https://pos.tarvo.com");
  // The panic and this request make two; the preflight added none.
  EXPECT_EQ(inner_calls->load(), 2);
  EXPECT_EQ(CountTimeoutLines(*logs), 0);
}

}  // namespace
}  // namespace tarvo::middleware
