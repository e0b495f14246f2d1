// The recovery layer, called directly and behind a real loopback server.
#include "lib/microservice/middleware/recovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <stdexcept>
#include <string>

#include "lib/core/log/http_log.h"
#include "lib/core/utils/gojson.h"
#include "lib/microservice/server/http_test_client.h"
#include "lib/microservice/server/log_capture.h"
#include "lib/microservice/server/response_recorder.h"

namespace tarvo::httpserver::middleware {
namespace {

using testing::CapturingLog;
using testing::RunningServer;
using testing::ScopedLogCapture;
using testing::TestConn;

// The text ends in "request id: " plus the identifier, with a full stop after the value only. It
// has to match the layer's message byte for byte.
std::string FatalMessage(const std::string& value, const std::string& id) {
  return fmt::format(
      "Fatal server error: {}. Check logs for additional information, request id: {}", value, id);
}

// The error line of the layer for `value` and `id`, or null.
const CapturingLog::Line* FindFatalLine(const std::vector<CapturingLog::Line>& lines,
                                        const std::string& value, const std::string& id) {
  for (const auto& l : lines) {
    // The arguments are key and value pairs in one flat list: "err", "request id" and "trace",
    // each followed by its value. The size is tested first so that the indexes below are valid.
    // The trace text itself is left to the caller because it varies.
    if (l.level == log::Level::Error && l.args.size() == 6 && l.args[0] == "err" &&
        l.args[1] == "fatal runtime error occurred: " + value + "." && l.args[2] == "request id" &&
        l.args[3] == id && l.args[4] == "trace") {
      // The result points into `lines`, so the caller must keep that vector for as long as it uses
      // the line.
      return &l;
    }
  }
  return nullptr;
}

Request WithId(Request r, const std::string& id) {
  return r.WithContext(r.ctx().WithValue(log::kRequestIdContextKey, id));
}

TEST(RecoveryMiddlewareTest, HandlerSeesTheRequestIdentifier) {
  // nullptr: the request has none.
  for (const char* given : {static_cast<const char*>(nullptr), "0004242"}) {
    SCOPED_TRACE(given ? given : "(none)");
    Request r = NewRequest("GET", "/api/v1/list");
    if (given) r = WithId(r, given);
    std::string seen;
    int calls = 0;
    Handler h = RouteRecoveryMiddleware([&](ResponseWriter& w, const Request& req) {
      ++calls;
      // The identifier is read from the request the handler receives, not from `r`, so this shows
      // what the layer passed on.
      seen = log::GetRequestIdAndContext(req.ctx(), false).second;
      (void)w.Write("ok");
    });
    ResponseRecorder rec;
    h(rec, r);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(rec.code(), 200);
    EXPECT_EQ(rec.body(), "ok");
    if (given) {
      EXPECT_EQ(seen, given);
    } else {
      // Without a given identifier the layer makes one of exactly seven digits. It is handled as
      // text: "0004242" keeps its leading zeros.
      EXPECT_TRUE(std::regex_match(seen, std::regex("[0-9]{7}"))) << seen;
    }
  }
}

TEST(RecoveryMiddlewareTest, PanicIsAnsweredWith500AndTheErrorRecord) {
  struct Case {
    const char* name;
    std::function<void()> panic;
    std::string value;
  };
  // Each entry throws a different type, since C++ lets a handler throw anything. Standard
  // exceptions give their `what()` text and the two string types give the text itself. A thrown
  // literal has type `const char*`, so it is not caught as a `std::string`. An int carries no
  // text, hence "unknown exception".
  const Case cases[] = {
      {"runtime_error", [] { throw std::runtime_error("index out of range <3> & more"); },
       "index out of range <3> & more"},
      {"logic_error", [] { throw std::logic_error("Deprecated: use ToAWSCloud instead"); },
       "Deprecated: use ToAWSCloud instead"},
      {"Error", [] { throw Error::New("plain error"); }, "plain error"},
      {"string", [] { throw std::string("a text"); }, "a text"},
      {"C string", [] { throw "a C text"; }, "a C text"},
      {"int", [] { throw 42; }, "unknown exception"},
  };
  const std::string id = "0001200";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps the lines of the earlier ones out of the search below.
    ScopedLogCapture logs;
    Handler h = RouteRecoveryMiddleware([&](ResponseWriter&, const Request&) { c.panic(); });
    ResponseRecorder rec;
    // Nothing may leave the layer, whatever type was thrown.
    ASSERT_NO_THROW(h(rec, WithId(NewRequest("POST", "/api/v1/installServices", "[]"), id)));
    EXPECT_EQ(rec.code(), 500);
    ASSERT_FALSE(rec.body().empty());
    // The record ends in a newline, as Go's JSON encoder writes it.
    EXPECT_EQ(rec.body().back(), '\n');
    auto json = gojson::Parse(rec.body());
    ASSERT_TRUE(json.has_value()) << rec.body();
    EXPECT_EQ((*json)["errorCode"], 101);
    EXPECT_EQ((*json)["errorMessage"], FatalMessage(c.value, id));
    // Whole seconds with the offset written as "+0000", without a colon. `regex_match` has to
    // cover the whole text, so a fraction or a trailing "Z" would fail.
    EXPECT_TRUE(std::regex_match((*json)["utcDateTime"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+0000)")));
    // The field is left out altogether when there are no details, not sent as null.
    EXPECT_FALSE(json->contains("details"));
    // HTML characters are escaped as Go's encoder does.
    EXPECT_EQ(rec.body().find('<'), std::string::npos);
    EXPECT_EQ(rec.body().find('&'), std::string::npos);

    // The copy is given a name because `line` points into it and is still used after the search.
    auto lines = logs->lines();
    const CapturingLog::Line* line = FindFatalLine(lines, c.value, id);
    ASSERT_NE(line, nullptr);
    // Only the start of the first frame is looked for, since the rest of a trace depends on the
    // build.
    EXPECT_NE(line->args[5].find("#0 "), std::string::npos) << line->args[5];
  }
}

TEST(RecoveryMiddlewareTest, HtmlInThePanicValueIsEscapedInTheBody) {
  ScopedLogCapture logs;
  Handler h = RouteRecoveryMiddleware(
      [](ResponseWriter&, const Request&) { throw std::runtime_error("<b>&</b>"); });
  ResponseRecorder rec;
  h(rec, WithId(NewRequest("GET", "/"), "0000042"));
  EXPECT_NE(rec.body().find(R"(Fatal server error: \u003cb\u003e\u0026\u003c/b\u003e.)"),
            std::string::npos)
      << rec.body();
}

TEST(RecoveryMiddlewareTest, PanicAfterTheStatusAppendsTheRecord) {
  ScopedLogCapture logs;
  Handler h = RouteRecoveryMiddleware([](ResponseWriter& w, const Request&) {
    // Once the status is set it cannot be taken back, so the layer can only add its record after
    // what the handler has written.
    w.WriteHeader(202);
    (void)w.Write("partial");
    throw std::runtime_error("late");
  });
  ResponseRecorder rec;
  h(rec, WithId(NewRequest("GET", "/"), "0000007"));
  EXPECT_EQ(rec.code(), 202);
  // The layer has to notice that a status was already set and must not try to set 500 over it.
  EXPECT_EQ(rec.superfluous_write_header_calls(), 0);
  ASSERT_TRUE(rec.body().starts_with("partial{"));
  // "partial" is 7 bytes long, so the record starts at offset 7 and must parse by itself.
  auto json = gojson::Parse(rec.body().substr(7));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ((*json)["errorMessage"], FatalMessage("late", "0000007"));
  EXPECT_NE(FindFatalLine(logs->lines(), "late", "0000007"), nullptr);
}

TEST(RecoveryMiddlewareTest, NoPanicLogsNoError) {
  ScopedLogCapture logs;
  Handler h = RouteRecoveryMiddleware([](ResponseWriter& w, const Request&) {
    w.WriteHeader(201);
    (void)w.Write("made");
  });
  ResponseRecorder rec;
  h(rec, NewRequest("GET", "/"));
  EXPECT_EQ(rec.code(), 201);
  EXPECT_EQ(rec.body(), "made");
  // Other levels are allowed; only an error line would be a false alarm here.
  for (const auto& l : logs->lines()) EXPECT_NE(l.level, log::Level::Error) << l.text;
}

TEST(RecoveryMiddlewareTest, ConnectionKeepsServingAfterAPanic) {
  ScopedLogCapture logs;
  ServerOptions o;
  o.handler = RouteRecoveryMiddleware([](ResponseWriter& w, const Request& r) {
    if (r.path == "/panic") throw std::runtime_error("boom");
    (void)w.Write("fine");
  });
  RunningServer server(std::move(o));
  ASSERT_TRUE(server.listening());
  auto conn = TestConn::Dial(server.port());
  ASSERT_NE(conn, nullptr);
  // Two rounds give the order panic, ok, panic, ok on one connection, so a second failure after a
  // recovery is covered as well.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(conn->Send(testing::Get("/panic")));
    auto failed = conn->ReadResponse();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->status, 500);
    auto json = gojson::Parse(failed->body);
    ASSERT_TRUE(json.has_value()) << failed->body;
    EXPECT_EQ((*json)["errorCode"], 101);
    const std::string message = (*json)["errorMessage"];
    // The comparison stops before the identifier, which is made up for each request here because
    // the client supplies none.
    EXPECT_TRUE(message.starts_with("Fatal server error: boom. Check logs"));

    // The same connection answers the next request.
    ASSERT_TRUE(conn->Send(testing::Get("/ok")));
    auto ok = conn->ReadResponse();
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "fine");
  }
  // The server reports an exception that gets out of its handler under this text. None may be
  // logged, because the layer has to deal with the exception first.
  EXPECT_EQ(logs->CountContaining(log::Level::Error, "http: panic serving"), 0);
}

}  // namespace
}  // namespace tarvo::httpserver::middleware
