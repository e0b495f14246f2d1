// The HTTP server over real sockets on 127.0.0.1.
#include "lib/microservice/server/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "lib/core/build/settings.h"
#include "lib/core/contracts/channel.h"
#include "lib/core/runtime/runtime.h"
#include "lib/microservice/server/http_test_client.h"

namespace tarvo::httpserver {
namespace {

using testing::Get;
using testing::Options;
using testing::Post;
using testing::Probe;
using testing::RunningServer;
using testing::TestConn;
using testing::WaitUntil;
using namespace std::chrono_literals;

// Answers with what it saw of the request.
void Echo(ResponseWriter& w, const Request& r) {
  // On a failed read the error text takes the body's place in the answer, so a comparison shows
  // the cause.
  auto body = r.body->ReadAll();
  w.Header().Set("Content-Type", "text/plain");
  // The address includes the client's port, so equal values on two answers mean the same
  // connection.
  w.Header().Set("X-Remote", r.remote_addr);
  (void)w.Write(fmt::format("{} {} path={} query={} host={} agent={} body={}", r.method, r.target,
                            r.path, r.raw_query, r.host, r.header.Get("user-agent"),
                            body ? *body : body.error().text()));
}

TEST(HttpServerTest, ServesRequestsOnAKeptAliveConnection) {
  RunningServer srv(Options("", Echo));
  ASSERT_TRUE(srv.listening());
  auto c = TestConn::Dial(srv.port());
  ASSERT_TRUE(c);

  // The target is cut at "?" into the path "/api/v1/list" and the raw query "all=1". The field
  // goes out as "User-Agent" and is looked up as "user-agent", so the match ignores case.
  ASSERT_TRUE(c->Send(Get("/api/v1/list?all=1", "User-Agent: t1\r\n")));
  auto r1 = c->ReadResponse();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r1->body,
            "GET /api/v1/list?all=1 path=/api/v1/list query=all=1 host=localhost agent=t1 body=");
  // The handler sets no length; the server works it out because the whole answer is known when the
  // handler returns.
  EXPECT_EQ(r1->Header("content-length"), std::to_string(r1->body.size()));
  EXPECT_FALSE(r1->Header("date").empty());

  ASSERT_TRUE(c->Send(Post("/api/v1/install", "{\"entity\":\"logger-ms\"}")));
  auto r2 = c->ReadResponse();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body,
            "POST /api/v1/install path=/api/v1/install query= host=localhost agent= "
            "body={\"entity\":\"logger-ms\"}");
  // Same client address: the second request came over the same connection.
  EXPECT_EQ(r1->Header("x-remote"), r2->Header("x-remote"));
}

TEST(HttpServerTest, WithoutHandlerEveryPathIs404) {
  // Without a handler in the options the server falls back to its own 404 answer.
  RunningServer srv(ServerOptions{});
  for (std::string target : {"/", "/api/v1/list", "/documentation/index.html"}) {
    SCOPED_TRACE(target);
    auto c = TestConn::Dial(srv.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(Get(target)));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found\n");
    EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  RunningServer srv(Options("", Echo));
  auto c = TestConn::Dial(srv.port());
  ASSERT_TRUE(c);
  // All three requests arrive in one piece. Bytes read past the end of one must be kept for the
  // next, and the one-byte body "2" must be consumed exactly, or "GET /three" would be misread.
  ASSERT_TRUE(c->Send(Get("/one") + Post("/two", "2") + Get("/three")));
  for (std::string want : {"GET /one", "POST /two", "GET /three"}) {
    SCOPED_TRACE(want);
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body.starts_with(want + " ")) << r->body;
  }
}

TEST(HttpServerTest, BaseContextHookRunsOnceAndReachesEveryRequest) {
  // The hook runs on the server's side while the test reads the count, hence the atomic.
  std::atomic<int> hook_calls{0};
  ServerOptions o;
  o.base_context = [&] {
    ++hook_calls;
    return Context::Background().WithValue("production", true);
  };
  o.handler = [](ResponseWriter& w, const Request& r) {
    // The lookup gives a pointer, null when the context has no such value. "none" would therefore
    // mean that the base context did not reach the request.
    const bool* p = r.ctx().Value<bool>("production");
    (void)w.Write(p == nullptr ? "none" : (*p ? "true" : "false"));
  };
  RunningServer srv(o);
  // A new connection each time, so a hook that ran once per connection would give a count of 3.
  for (int i = 0; i < 3; ++i) {
    auto c = TestConn::Dial(srv.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(Get("/")));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "true");
  }
  EXPECT_EQ(hook_calls.load(), 1);
}

TEST(HttpServerTest, RequestContextEndsWhenTheClientGoesAway) {
  // The report carries the error of the context from the handler's thread to the test.
  auto probe = std::make_shared<Probe<Error>>();
  ServerOptions o;
  o.handler = [probe](ResponseWriter&, const Request& r) {
    probe->Started();
    r.ctx().WaitFor(10s);  // bounded: a broken server fails the test instead of hanging it
    probe->Report(r.ctx().Err());
  };
  RunningServer srv(o);
  {
    auto c = TestConn::Dial(srv.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(Get("/install")));
    ASSERT_TRUE(probe->AwaitStarted());
  }  // the client hangs up while the handler runs
  auto err = probe->AwaitReport();
  ASSERT_TRUE(err.has_value());
  // The context must end as cancelled. A handler that merely waited out its 10 s would report no
  // such error.
  EXPECT_TRUE(Is(*err, ContextCanceled()));
}

TEST(HttpServerTest, RequestContextEndsWhenTheHandlerReturns) {
  std::promise<Context> ctx_of_request;
  ServerOptions o;
  o.handler = [&](ResponseWriter& w, const Request& r) {
    // The test takes a copy of the context in order to look at it after the request is over. A
    // promise can be set only once, so this handler serves exactly one request.
    ctx_of_request.set_value(r.ctx());
    (void)w.Write("done");
  };
  RunningServer srv(o);
  auto c = TestConn::Dial(srv.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Get("/")));
  ASSERT_TRUE(c->ReadResponse());
  Context ctx = ctx_of_request.get_future().get();
  // The client may have the answer before the server has ended the context, so the check waits for
  // it.
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(Is(ctx.Err(), ContextCanceled()));
}

TEST(HttpServerTest, StreamsALargeAnswerInPiecesAsItIsWritten) {
  constexpr int kChunks = 256;
  constexpr std::size_t kChunkSize = 64 * 1024;  // 16 MiB in all
  // The letter goes round with the index: chunk 0 is all "A", chunk 25 all "Z" and chunk 26 "A"
  // again. Neighbours always differ, so a lost or swapped chunk shows up.
  auto chunk = [](int i) { return std::string(kChunkSize, static_cast<char>('A' + i % 26)); };
  // The channel holds one signal, so the test can send it before the handler has begun to wait.
  Channel<Signal> go_on(1);
  std::atomic<bool> all_writes_ok{true};
  ServerOptions o;
  o.handler = [&](ResponseWriter& w, const Request&) {
    w.Header().Set("Content-Type", "application/octet-stream");
    // The flush sends the head and the first piece while the handler is still running.
    if (!w.Write(chunk(0)) || !w.Flush()) all_writes_ok = false;
    // The first piece is on the wire before the rest exists.
    if (!go_on.ReceiveUntil(Context(), std::chrono::steady_clock::now() + 10s)) {
      all_writes_ok = false;
      return;
    }
    for (int i = 1; i < kChunks; ++i) {
      if (!w.Write(chunk(i))) all_writes_ok = false;
    }
  };
  RunningServer srv(o);
  auto c = TestConn::Dial(srv.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Get("/api/v1/request")));
  auto head = c->ReadHeadOnly();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // At the flush the total length is not known, so the answer goes out in chunks and has no
  // Content-Length.
  EXPECT_EQ(head->Header("transfer-encoding"), "chunked");
  EXPECT_EQ(head->Header("content-length"), "");
  auto first = c->ReadChunk();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, chunk(0));
  // The handler is let go only after the first piece has been read, which proves that the server
  // did not hold it back until the end.
  ASSERT_TRUE(go_on.TrySend(Signal{}));

  std::string rest;
  for (;;) {
    auto piece = c->ReadChunk();
    ASSERT_TRUE(piece);
    // A chunk of size zero marks the end of the answer.
    if (piece->empty()) break;
    rest += *piece;
  }
  // 255 chunks of 65536 bytes, 16711680 in all; the first one was read separately.
  ASSERT_EQ(rest.size(), (kChunks - 1) * kChunkSize);
  for (int i = 1; i < kChunks; ++i) {
    // `rest` begins with chunk 1, hence the index less one: chunk 2 starts at offset 65536.
    ASSERT_EQ(rest.compare((i - 1) * kChunkSize, kChunkSize, chunk(i)), 0) << "chunk " << i;
  }
  EXPECT_TRUE(all_writes_ok.load());
  // The connection is still usable afterwards.
  ASSERT_TRUE(c->Send(Get("/again")));
  // The same handler runs again and waits for a signal again. The first signal was used up by the
  // first request.
  go_on.TrySend(Signal{});
  auto again = c->ReadResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(HttpServerTest, HeadAnswerHasLengthButNoBody) {
  RunningServer srv(
      Options("", [](ResponseWriter& w, const Request&) { (void)w.Write("twelve bytes"); }));
  auto c = TestConn::Dial(srv.port());
  ASSERT_TRUE(c);
  // The second request is sent together with the first, so stray body bytes after the HEAD answer
  // would end up in front of the second answer.
  ASSERT_TRUE(c->Send("HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n" + Get("/after")));
  // The client has to be told that this answers a HEAD request, or it would wait for the 12 bytes
  // that the length announces.
  auto head = c->ReadResponse(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("content-length"), "12");
  // No body bytes came between: the next answer parses cleanly.
  auto next = c->ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "twelve bytes");
}

TEST(HttpServerTest, Http10ClientGetsTheAnswerAndTheConnectionCloses) {
  RunningServer srv(Options("", [](ResponseWriter& w, const Request& r) {
    (void)w.Write(fmt::format("version {}", r.version));
    (void)w.Flush();  // no length known yet: read to the end of the stream
    (void)w.Write(" done");
  }));
  auto c = TestConn::Dial(srv.port());
  ASSERT_TRUE(c);
  // HTTP/1.0 does not require a Host header. The handler sees the version as 10.
  ASSERT_TRUE(c->Send("GET / HTTP/1.0\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "version 10 done");
  // HTTP/1.0 has no chunked coding, so the end of the connection marks the end of the body.
  EXPECT_EQ(r->Header("transfer-encoding"), "");
  EXPECT_TRUE(c->eof());
}

TEST(HttpServerTest, MalformedRequestsAreRefused) {
  struct Case {
    std::string name, request;
    int want_status;
    std::string want_body;
  } cases[] = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400, "400 Bad Request"},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400,
       "400 Bad Request: missing required Host header"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400, "400 Bad Request"},
      {"http/2 line", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505,
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\n\r\n", 417,
       "417 Expectation Failed"},
  };
  // One counter for all cases: none of these requests may get as far as the handler.
  std::atomic<int> handled{0};
  RunningServer srv(Options("", [&](ResponseWriter&, const Request&) { ++handled; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = TestConn::Dial(srv.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.request));
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want_status);
    EXPECT_EQ(r->body, c.want_body);
    // After a refused request the server cannot rely on where the next one would start, so it
    // gives up the connection.
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(conn->WaitClosed());
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST(HttpServerTest, HeaderOverTheLimitGets431) {
  std::atomic<int> handled{0};
  ServerOptions o = Options("", [&](ResponseWriter&, const Request&) { ++handled; });
  // The single field is twice this size, so the limit is passed before the header block ends.
  o.max_header_bytes = 4096;
  RunningServer srv(o);
  auto c = TestConn::Dial(srv.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Get("/", "X-Big: " + std::string(8192, 'x') + "\r\n")));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
  EXPECT_EQ(handled.load(), 0);
}

// Header sizes around both limits: the whole header block (`max_header_bytes`, request line
// included) and one line (`kMaxHeaderLineBytes` for the target, a field name or a field value).
// Under them the request is served; over either, the answer is 431 at once and the
// connection is closed, without the handler. The client gives up after 5 s, well before the
// server's 120 s read time-out, so an answer that never comes fails the case.
TEST(HttpServerTest, HeaderSizesAroundTheLimitsAreServedOrRefusedAtOnce) {
  std::atomic<int> handled{0};
  auto handler = [&](ResponseWriter& w, const Request& r) {
    ++handled;
    (void)w.Write(
        fmt::format("target {} bytes, {} fields", r.target.size(), r.header.Fields().size()));
  };
  ServerOptions defaults = Options("", handler);
  defaults.read_timeout = 120s;
  // Copied after the read time-out was set, so the two servers differ only in the size of the
  // header block they accept.
  ServerOptions small = defaults;
  small.max_header_bytes = 8192;
  RunningServer default_srv(defaults);
  RunningServer small_srv(small);
  ASSERT_TRUE(default_srv.listening());
  ASSERT_TRUE(small_srv.listening());

  auto field = [](std::string name, std::size_t value_size) {
    return name + ": " + std::string(value_size, 'v') + "\r\n";
  };
  // Each field has a name of its own and 8 or 9 bytes besides the value. 16 fields of 60,000 bytes
  // come to 960,134 bytes, below the 1,048,576 of 1 MiB; 18 fields come to 1,080,152, above it. No
  // single line is over the line limit, so only the block limit decides.
  auto fields = [&](int count, std::size_t value_size) {
    std::string out;
    for (int i = 0; i < count; ++i) out += field(fmt::format("X-F{}", i), value_size);
    return out;
  };
  // The line limit is inclusive: a value of exactly this size is served and one byte more is
  // refused.
  const std::size_t line = kMaxHeaderLineBytes;
  struct Case {
    std::string name;
    bool small_limit;
    std::string request;
    int want_status;
  } cases[] = {
      {"one 60,000-byte field", false, Get("/", field("X-Big", 60000)), 200},
      {"a field value at the line limit", false, Get("/", field("X-Big", line)), 200},
      {"a field value one byte over the line limit", false, Get("/", field("X-Big", line + 1)),
       431},
      {"a 66 kB field value", false, Get("/", field("X-Big", 66000)), 431},
      {"a 66 kB field name", false, Get("/", std::string(66000, 'N') + ": v\r\n"), 431},
      {"a 60,000-byte request target", false, Get("/" + std::string(60000, 't')), 200},
      {"a 66 kB request target", false, Get("/" + std::string(66000, 't')), 431},
      {"16 fields of 60,000 bytes, under 1 MiB", false, Get("/", fields(16, 60000)), 200},
      {"18 fields of 60,000 bytes, over 1 MiB", false, Get("/", fields(18, 60000)), 431},
      {"8 KiB limit, header block just under it", true, Get("/", field("X-Big", 8000)), 200},
      {"8 KiB limit, one field over it", true, Get("/", field("X-Big", 9000)), 431},
      {"8 KiB limit, request target over it", true, Get("/" + std::string(9000, 't')), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both servers share the counter, so each case compares with the value from just before it.
    const int before = handled.load();
    auto conn = TestConn::Dial((c.small_limit ? small_srv : default_srv).port(), 5s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.request));
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r) << "no answer within the client's time-out";
    EXPECT_EQ(r->status, c.want_status);
    if (c.want_status == 431) {
      EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
      EXPECT_EQ(r->Header("connection"), "close");
      EXPECT_TRUE(conn->WaitClosed()) << "the connection is still open";
      EXPECT_EQ(handled.load(), before);
    } else {
      // The handler's own text proves that a 200 comes from the handler.
      EXPECT_TRUE(r->body.starts_with("target ")) << r->body;
      EXPECT_EQ(handled.load(), before + 1);
    }
  }
}

TEST(HttpServerTest, BodyOverTheLimitIsRefusedWith413) {
  std::atomic<int> handled{0};
  ServerOptions o;
  o.max_body_bytes = 1024;
  o.handler = [&](ResponseWriter& w, const Request&) {
    ++handled;
    (void)w.Write("accepted");
  };
  RunningServer srv(o);
  std::string big(4096, 'b');
  struct Case {
    std::string name, request;
  } cases[] = {
      {"declared length",
       fmt::format("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n{}", big.size(), big)},
      {"declared length, body withheld",
       "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 999999999\r\nExpect: 100-continue\r\n\r\n"},
      {"chunked", fmt::format("POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "{:x}\r\n{}\r\n0\r\n\r\n",
                              big.size(), big)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = TestConn::Dial(srv.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.request));
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "http: request body too large\n");
    // The rest of the refused body may still be under way, so the connection cannot be used for
    // another request.
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(conn->WaitClosed());
  }
  EXPECT_EQ(handled.load(), 0);

  // Within the limit the same server accepts.
  auto conn = TestConn::Dial(srv.port());
  ASSERT_TRUE(conn);
  // Exactly 1024 bytes are accepted, so the limit itself is still allowed.
  ASSERT_TRUE(conn->Send(Post("/x", std::string(1024, 'b'))));
  auto ok = conn->ReadResponse();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "accepted");
}

TEST(HttpServerTest, BodyLimitAndRefusalCanComeFromTheHandlerSide) {
  ServerOptions o;
  o.max_body_bytes = 16;
  // The limit is asked for per request and goes before `max_body_bytes`: 1000 bytes pass on
  // "/upload" and are over the 16 elsewhere.
  o.body_limit = [](const Request& r) -> std::uint64_t {
    return r.path == "/upload" ? 64 * 1024 : 16;
  };
  // The hook writes the refusal in place of the built-in 413 answer, here with a status of its
  // own. It gets the request with its body already closed, so it can use the path but not the
  // content.
  o.body_too_large = [](ResponseWriter& w, const Request& r) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(500);
    (void)w.Write(fmt::format("{{\"path\":\"{}\",\"closed\":{}}}", r.path, r.body->Closed()));
  };
  o.handler = [](ResponseWriter& w, const Request& r) {
    (void)w.Write(std::to_string(r.body->Size()));
  };
  RunningServer srv(o);
  struct Case {
    std::string path;
    int want_status;
    std::string want_body;
  } cases[] = {
      {"/upload", 200, "1000"},
      {"/api/v1/install", 500, "{\"path\":\"/api/v1/install\",\"closed\":true}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto conn = TestConn::Dial(srv.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(Post(c.path, std::string(1000, 'z'))));
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want_status);
    EXPECT_EQ(r->body, c.want_body);
  }
}

TEST(HttpServerTest, ExpectContinueGetsAnInterimAnswerBeforeTheBody) {
  RunningServer srv(Options("", Echo));
  auto c = TestConn::Dial(srv.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->Send("PUT /cfg HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
              "Expect: 100-continue\r\n\r\n"));
  // The client normally reads on to the final answer. Here it has to stop at the 100, since the
  // body is sent only after that.
  auto interim = c->ReadResponse(false, /*stop_at_interim=*/true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  // The 5 bytes match the declared length. The handler gets the complete body although header and
  // body came apart.
  ASSERT_TRUE(c->Send("hello"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body.ends_with("body=hello")) << r->body;
}

TEST(HttpServerTest, ReadTimeoutClosesASlowClient) {
  std::atomic<int> handled{0};
  ServerOptions o;
  o.read_timeout = 1s;
  o.handler = [&](ResponseWriter& w, const Request&) {
    ++handled;
    (void)w.Write("ok");
  };
  RunningServer srv(o);
  // The same time-out covers a client that stalls in the header, in the body, between two requests
  // or before the first one.
  struct Case {
    std::string name;
    std::string sent;  // then the client stalls
    int want_handled;
  } cases[] = {
      {"header never finished", "GET / HTTP/1.1\r\nHost: a\r\nX-Slow", 0},
      {"body never finished", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nabc", 0},
      {"idle after an answer", Get("/"), 1},
      {"nothing sent at all", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Connections are handled one after another, so the counter can start from zero for each case.
    handled = 0;
    auto conn = TestConn::Dial(srv.port());
    ASSERT_TRUE(conn);
    if (!c.sent.empty()) {
      ASSERT_TRUE(conn->Send(c.sent));
    }
    std::string got;
    EXPECT_TRUE(conn->WaitClosed(&got));  // gives up after 10 s: the server must close first
    EXPECT_FALSE(conn->timed_out());
    EXPECT_EQ(handled.load(), c.want_handled);
    // A stalled request gets no error answer, just the close. The idle case is left out because
    // its first request was answered.
    if (c.want_handled == 0) {
      EXPECT_EQ(got, "");
    }
  }
}

TEST(HttpServerTest, WriteTimeoutFailsLateWritesAndDropsTheConnection) {
  auto probe = std::make_shared<Probe<Error>>();
  ServerOptions o;
  o.write_timeout = 1s;
  o.handler = [probe](ResponseWriter& w, const Request& r) {
    // Waiting on the context serves as a sleep that ends early if the request is cancelled.
    r.ctx().WaitFor(1500ms);  // longer than the write time-out
    Status st = w.Write("too late");
    // The write can succeed by just filling the buffer. The flush then has to reach the socket, so
    // the error shows up at one of the two calls.
    if (st) st = w.Flush();
    probe->Report(ErrorOf(st));
  };
  RunningServer srv(o);
  auto c = TestConn::Dial(srv.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Get("/slow")));
  std::string got;
  EXPECT_TRUE(c->WaitClosed(&got));
  // Not even the status line may arrive, since the deadline passed before the first write.
  EXPECT_EQ(got, "");
  auto err = probe->AwaitReport();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(Is(*err, ErrDeadlineExceeded())) << err->text();
}

TEST(HttpServerTest, AnExceptionEscapingTheHandlerDropsOnlyItsConnection) {
  // The handler runs on a different kind of thread in each round, and both paths have to contain
  // the exception.
  for (bool blocks : {true, false}) {
    SCOPED_TRACE(blocks ? "on the blocking pool" : "on the I/O strand");
    ServerOptions o;
    o.blocks = [blocks](const Request&) { return blocks; };
    o.handler = [](ResponseWriter& w, const Request& r) {
      if (r.path == "/boom") {
        (void)w.Write("partial");
        (void)w.Flush();
        // The flush has already sent the head and a first piece, so the server can no longer
        // change the status. It can only break off the answer.
        throw std::runtime_error("boom");
      }
      (void)w.Write("fine");
    };
    RunningServer srv(o);
    auto c = TestConn::Dial(srv.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(Get("/boom")));
    // The answer never ends properly: the client cannot take it for a whole one.
    EXPECT_FALSE(c->ReadResponse());
    // The connection must be closed and not left open with half an answer.
    EXPECT_TRUE(c->eof());

    // A second client is served by the same server, so the damage stays with the one connection.
    auto other = TestConn::Dial(srv.port());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Send(Get("/")));
    auto r = other->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fine");
  }
}

// A server on a runtime of its own with one blocking thread and a queue of one: "/stuck"
// blocks until released, "/cheap" never blocks.
struct SmallPoolServer {
  // One blocking thread and one place in the queue make the limits easy to reach: the first
  // blocking request runs, the second waits and the third is refused.
  explicit SmallPoolServer(std::shared_ptr<Probe<>> probe)
      : runtime({.io_threads = 2, .blocking_threads = 1, .blocking_queue = 1}) {
    ServerOptions o;
    // The server gets the address of the member, so this object must stay where it is while the
    // server lives.
    o.runtime = &runtime;
    // A "/cheap" request is run directly on an I/O thread; the others need the blocking pool.
    o.blocks = [](const Request& r) { return r.path != "/cheap"; };
    o.handler = [probe](ResponseWriter& w, const Request& r) {
      if (r.path == "/stuck") {
        probe->Started();
        probe->AwaitRelease();
      }
      (void)w.Write(r.path);
    };
    // The server is created here, not in the initializer list, because its options have to be
    // filled in first.
    server.emplace(o);
  }
  ~SmallPoolServer() {
    // The server goes first, since its connections run on the runtime's threads; only then are the
    // threads stopped.
    server.reset();
    runtime.Stop();
  }
  Runtime runtime;
  std::optional<RunningServer> server;
};

TEST(HttpServerTest, AFullPoolAnswers503AtOnceWhileCheapRoutesAreStillServed) {
  auto probe = std::make_shared<Probe<>>();
  SmallPoolServer srv(probe);
  const int port = srv.server->port();
  auto busy = TestConn::Dial(port);
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->Send(Get("/stuck")));
  // The blocking thread has to be taken before the next request is sent, or that one might run
  // instead of waiting in the queue.
  ASSERT_TRUE(probe->AwaitStarted());
  auto queued = TestConn::Dial(port);  // takes the one place in the queue
  ASSERT_TRUE(queued);
  ASSERT_TRUE(queued->Send(Get("/queued")));
  // The next request is refused only once the queued one holds the place.
  ASSERT_TRUE(WaitUntil([&] { return srv.runtime.QueuedTasks() == 1; }));
  auto third = TestConn::Dial(port);
  ASSERT_TRUE(third);
  ASSERT_TRUE(third->Send(Get("/refused")));
  auto refused = third->ReadResponse();
  ASSERT_TRUE(refused);
  // The refusal comes while the pool is still blocked, so a client is turned away at once and not
  // left waiting.
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "http: server is busy\n");
  // A route that never blocks is answered on the I/O thread, pool or no pool.
  auto cheap = TestConn::Dial(port);
  ASSERT_TRUE(cheap);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(cheap->Send(Get("/cheap")));
    auto r = cheap->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "/cheap");
  }
  EXPECT_EQ(srv.runtime.ThreadCount(), 2u + 1u);  // never more than the bound
  probe->Release();
  // Both accepted requests are completed in the end: "/queued" gets the blocking thread after
  // "/stuck" has left it.
  for (auto* c : {busy.get(), queued.get()}) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST(HttpServerTest, IdleAndHalfSentConnectionsAddNoThreads) {
  auto probe = std::make_shared<Probe<>>();
  SmallPoolServer srv(probe);
  const int port = srv.server->port();
  // Taken before the first client connects, as the number that must not change.
  const std::size_t threads = srv.runtime.ThreadCount();
  std::vector<std::unique_ptr<TestConn>> idle;
  for (int i = 0; i < 300; ++i) {
    auto c = TestConn::Dial(port);
    ASSERT_TRUE(c) << i;
    // The remainder spreads the 300 clients evenly: 100 send nothing, 100 stop within the header
    // and 100 send 2 of 9 body bytes. The last kind matters most, as an unfinished body must not
    // occupy the single blocking thread.
    if (i % 3 == 1) {
      ASSERT_TRUE(c->Send("GET /half HTTP/1.1\r\nHost: a\r\n"));
    } else if (i % 3 == 2) {
      ASSERT_TRUE(c->Send("POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\nab"));
    }
    // The connections are kept in the vector because dropping one would hang it up and take it out
    // of the test.
    idle.push_back(std::move(c));
  }
  auto cheap = TestConn::Dial(port);
  ASSERT_TRUE(cheap);
  ASSERT_TRUE(cheap->Send(Get("/cheap")));
  auto r = cheap->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/cheap");
  EXPECT_EQ(srv.runtime.ThreadCount(), threads);
}

TEST(HttpServerTest, GracefulShutdownFinishesInFlightRequestsAndRefusesNewOnes) {
  auto probe = std::make_shared<Probe<>>();
  ServerOptions o;
  o.handler = [probe](ResponseWriter& w, const Request& r) {
    // "/ping" returns at once and gives a connection that has had an answer and is idle. The other
    // paths block.
    if (r.path == "/ping") return (void)w.Write("pong");
    probe->Started();
    probe->AwaitRelease();
    (void)w.Write("finished after shutdown began");
  };
  RunningServer srv(o);
  const int port = srv.port();
  auto busy = TestConn::Dial(port);
  auto idle = TestConn::Dial(port);
  ASSERT_TRUE(busy && idle);
  // Idle between requests: one answered, kept alive.
  ASSERT_TRUE(idle->Send(Get("/ping")));
  ASSERT_TRUE(idle->ReadResponse());
  ASSERT_TRUE(busy->Send(Get("/api/v1/install")));
  ASSERT_TRUE(probe->AwaitStarted());

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  // The thread gets its own copy of the context. `Shutdown` blocks until the requests are done, so
  // it cannot run on the test's thread, which still has to release the handler.
  auto shutdown =
      std::async(std::launch::async, [&srv, ctx = ctx] { return srv.server().Shutdown(ctx); });

  // The serving call returns as soon as the shutdown begins.
  Error served = srv.result();
  EXPECT_TRUE(Is(served, ErrServerClosed())) << served.text();
  EXPECT_EQ(served.text(), "http: Server closed");
  // Polled, because the serving call may return a moment before new connections are refused.
  EXPECT_TRUE(WaitUntil([&] { return TestConn::Dial(port) == nullptr; }));
  // Between two requests there is nothing to finish, so the idle connection is closed without
  // waiting.
  EXPECT_TRUE(idle->WaitClosed());
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);  // still waiting for `busy`

  probe->Release();
  auto r = busy->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished after shutdown began");
  // The answer tells the client that the connection will not be kept, although the client had not
  // asked for that.
  EXPECT_EQ(r->Header("connection"), "close");
  // The wait puts a bound on the test: `get()` alone would block for as long as the shutdown
  // takes.
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  Status st = shutdown.get();
  EXPECT_TRUE(st.has_value()) << st.error().text();
  cancel();

  // A shut-down server does not serve again.
  EXPECT_TRUE(Is(srv.server().ListenAndServe(), ErrServerClosed()));
}

TEST(HttpServerTest, ShutdownAnswersTheFirstRequestOfAConnectionThatHadNotSentIt) {
  RunningServer srv(Options("", [](ResponseWriter& w, const Request&) { (void)w.Write("late"); }));
  const int port = srv.port();
  // This connection differs from an idle one: no request of it has been answered yet, so its first
  // one may already be on the way. Closing it would lose that request.
  auto silent = TestConn::Dial(port);
  ASSERT_TRUE(silent);
  // Accepted: a later connection was answered, and the accept loop takes them in order.
  auto later = TestConn::Dial(port);
  ASSERT_TRUE(later && later->Send(Get("/")) && later->ReadResponse());

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto shutdown =
      std::async(std::launch::async, [&srv, ctx = ctx] { return srv.server().Shutdown(ctx); });
  EXPECT_TRUE(Is(srv.result(), ErrServerClosed()));
  EXPECT_TRUE(later->WaitClosed());  // idle between requests: closed at once
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);  // waits for `silent`

  // The first request arrives while the shutdown is waiting and is still handled in full.
  ASSERT_TRUE(silent->Send(Get("/")));
  auto r = silent->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
  EXPECT_EQ(r->Header("connection"), "close");
  // With its answer the last connection closes, and that is what lets the shutdown end.
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  Status st = shutdown.get();
  EXPECT_TRUE(st.has_value()) << st.error().text();
  cancel();
}

TEST(HttpServerTest, HandedOverListenerKeepsQueuedConnectionsForTheNextServer) {
  // The inner lambda captures the text by value, so each handler keeps its own copy after the
  // outer call has returned.
  auto answer = [](std::string text) {
    return [text](ResponseWriter& w, const Request&) { (void)w.Write(text); };
  };
  RunningServer first(Options("", answer("first")));
  const int port = first.port();
  // This ends the serving call but leaves the listening socket open, unlike `Shutdown` and
  // `Close`.
  first.server().BeginHandOver();
  EXPECT_TRUE(Is(first.result(), ErrServerClosed()));
  // The descriptor now belongs to the caller, who has to pass it on or close it. A second call
  // gives -1, so two owners cannot arise.
  const int fd = first.server().TakeListener();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(first.server().TakeListener(), -1);  // given away once

  // Nobody accepts now: the connection waits in the backlog, its request with it.
  auto queued = TestConn::Dial(port);
  // The system completes the connection by itself as long as the socket listens, even with nobody
  // accepting.
  ASSERT_TRUE(queued);
  ASSERT_TRUE(queued->Send(Get("/")));

  auto second =
      std::make_shared<HttpServer>(Options(fmt::format("127.0.0.1:{}", port), answer("second")));
  // The listener must be handed in before serving starts. The second server then uses it and does
  // not bind the address again, so the waiting connection is not lost.
  second->AdoptListener(fd);
  auto served = std::async(std::launch::async, [&] { return second->ListenAndServe(); });
  auto r = queued->ReadResponse();
  ASSERT_TRUE(r);
  // The answer comes from the second server although the client connected before that server
  // existed.
  EXPECT_EQ(r->body, "second");
  EXPECT_EQ(second->ListenAddr(), fmt::format("127.0.0.1:{}", port));

  // A real stop closes the adopted listener.
  second->Close();
  // Bounded, so that a serving call which does not end fails the test here.
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Is(served.get(), ErrServerClosed()));
  EXPECT_EQ(TestConn::Dial(port), nullptr);
}

TEST(HttpServerTest, AHandedOverListenerThatNobodyTakesClosesWithARealStop) {
  RunningServer srv(Options(""));
  const int port = srv.port();
  srv.server().BeginHandOver();
  EXPECT_TRUE(Is(srv.result(), ErrServerClosed()));
  EXPECT_NE(TestConn::Dial(port), nullptr);  // still listening, nobody accepts
  srv.server().Close();
  // `Close` has dealt with the listener, so there is nothing left to take. Handing out the old
  // number would risk a descriptor that has since been reused.
  EXPECT_EQ(srv.server().TakeListener(), -1);
  EXPECT_EQ(TestConn::Dial(port), nullptr);
}

TEST(HttpServerTest, ShutdownGivesUpWhenItsContextEnds) {
  auto probe = std::make_shared<Probe<>>();
  ServerOptions o;
  o.handler = [probe](ResponseWriter& w, const Request&) {
    probe->Started();
    probe->AwaitRelease();
    (void)w.Write("late");
  };
  RunningServer srv(o);
  auto busy = TestConn::Dial(srv.port());
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->Send(Get("/")));
  ASSERT_TRUE(probe->AwaitStarted());
  // The handler is held for longer than these 200 ms, so the context ends first.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  Status st = srv.server().Shutdown(ctx);
  ASSERT_FALSE(st.has_value());
  // The error is the one of the context and shows that requests were still running.
  EXPECT_TRUE(Is(st.error(), DeadlineExceeded()));
  // The request is left to finish.
  probe->Release();
  // Giving up ends only the waiting. The connection stays open, so the answer still arrives after
  // the failed shutdown.
  auto r = busy->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
  cancel();
}

TEST(HttpServerTest, CloseCancelsRunningHandlersAndFailsTheirWrites) {
  // The pair reports how the context ended and whether the write got through, both as seen by the
  // handler.
  auto probe = std::make_shared<Probe<std::pair<Error, bool>>>();
  ServerOptions o;
  o.handler = [probe](ResponseWriter& w, const Request& r) {
    probe->Started();
    // The wait ends as soon as `Close` cancels the request; the 10 s only bound a failing run.
    r.ctx().WaitFor(10s);
    Status st = w.Write("x");
    // A buffered write may still report success, so the flush is needed to see the state of the
    // connection.
    if (st) st = w.Flush();
    probe->Report({r.ctx().Err(), st.has_value()});
  };
  RunningServer srv(o);
  auto c = TestConn::Dial(srv.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Get("/")));
  ASSERT_TRUE(probe->AwaitStarted());
  srv.server().Close();
  auto outcome = probe->AwaitReport();
  ASSERT_TRUE(outcome.has_value());
  // Here `Close` is the cause of the cancellation: the client is still connected and waiting.
  EXPECT_TRUE(Is(outcome->first, ContextCanceled()));
  EXPECT_FALSE(outcome->second);
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(Is(srv.result(), ErrServerClosed()));
}

TEST(HttpServerTest, ListenErrorsAreReturned) {
  RunningServer first(ServerOptions{});
  ASSERT_TRUE(first.listening());
  const std::string taken = fmt::format("127.0.0.1:{}", first.port());
  // The first case fails in the system call, so its text names the network, the address and the
  // step. The other two fail while the address is being read: one has no colon, the other has a
  // service name where a number is required.
  struct Case {
    std::string addr, want;
  } cases[] = {
      {taken, fmt::format("listen tcp {}: bind: address already in use", taken)},
      {"7777", "listen tcp: address 7777: missing port in address"},
      {"127.0.0.1:http", "listen tcp: address 127.0.0.1:http: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    // Serving runs on the test's own thread, since each of these calls has to return at once with
    // its error.
    HttpServer second(Options(c.addr));
    Status err = second.ListenAndServe();
    EXPECT_EQ(ErrorOf(err).text(), c.want);
    // The error for an ordinary stop must not be mixed up with a listener that never came up.
    EXPECT_FALSE(Is(err, ErrServerClosed()));
  }
}

TEST(ListenAddressTest, UsesTheListenHostSetting) {
  struct Case {
    std::string host, want;
  } cases[] = {
      {build::Settings().ListenHost, "127.0.0.1:7777"},  // the default: loopback
      {"127.0.0.1", "127.0.0.1:7777"},
      {"0.0.0.0", "0.0.0.0:7777"},
      {"::1", "[::1]:7777"},
      {"", ":7777"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // An IPv6 host is put in brackets because it contains colons itself: "::1" with port 7777
    // becomes "[::1]:7777", where the last colon clearly starts the port.
    EXPECT_EQ(ListenAddress(c.host, "7777"), c.want);
  }
}

}  // namespace
}  // namespace tarvo::httpserver
