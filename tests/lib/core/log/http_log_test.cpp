/*
 * Checks request identifiers, the masked and capped dumps of HTTP requests and responses, and the
 * log lines HttpRequest and HttpResponse build from them. An identifier lives in the request's
 * context, and a response reaches it through its pointer to the request, which is how both log
 * lines come to carry the same one. The logging tests call Use first to install a logger that
 * writes to captured streams, then log, then parse the captured standard error line by line as
 * JSON.
 */
#include "lib/core/log/http_log.h"

#include <gtest/gtest.h>

#include "capture.h"

namespace tarvo::log {
namespace {

using gojson::Json;
using testing::FileConfig;
using testing::FixedFields;
using testing::Lines;
using testing::LoggerGuard;
using testing::Streams;

using Ms = std::chrono::milliseconds;
using SysTime = std::chrono::system_clock::time_point;

// Fixed clocks for request identifiers.
SysTime At1700001200123() { return SysTime(Ms(1700001200123LL)); }
// The low seven digits are 0000042, so this value shows whether leading zeros are kept.
SysTime At42MsAfterAMultiple() { return SysTime(Ms(1700000000042LL)); }
SysTime AtAMultiple() { return SysTime(Ms(1690000000000LL)); }
SysTime JustBeforeAMultiple() { return SysTime(Ms(1699999999999LL)); }

// The identifier is the clock's milliseconds modulo 10,000,000, padded with zeros to seven digits:
// 1700001200123 leaves 1200123. It starts again from zero every 10,000 seconds (2 h 46 min 40 s),
// so it tells nearby requests apart but is not unique over a day.
TEST(RequestIdTest, MillisecondsSinceTheLastMultipleOfTenThousandSeconds) {
  struct Case {
    WallClock clock;
    const char* want;
  };
  std::vector<Case> cases = {{&At1700001200123, "1200123"},
                             {&At42MsAfterAMultiple, "0000042"},
                             {&AtAMultiple, "0000000"},
                             {&JustBeforeAMultiple, "9999999"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(NowSecondsInMilli(c.clock), c.want);
  }
}

// No clock is passed here, so the value cannot be predicted and only its form is checked. The
// length must hold at every moment, including just after the count has wrapped to a small number.
TEST(RequestIdTest, RealClockGivesSevenDigits) {
  std::string id = NowSecondsInMilli();
  EXPECT_EQ(id.size(), 7u);
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
}

// The second argument decides whether a missing identifier may be generated. Whatever text is
// returned is also stored in the returned context, so the pair must always agree.
TEST(RequestIdTest, GetRequestIdAndContext) {
  Context bare;
  auto [c1, unknown] = GetRequestIdAndContext(bare, false);
  EXPECT_EQ(unknown, "unknown");
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(c1.Value<std::string>(kRequestIdContextKey), nullptr);
  EXPECT_EQ(*c1.Value<std::string>(kRequestIdContextKey), "unknown");

  auto [c2, fresh] = GetRequestIdAndContext(c1, true);  // "unknown" is no identifier
  EXPECT_EQ(fresh.size(), 7u);
  EXPECT_EQ(*c2.Value<std::string>(kRequestIdContextKey), fresh);

  // An identifier that is already held wins even when generating is allowed; otherwise the lines
  // of one request could not be matched up.
  Context held = bare.WithValue(kRequestIdContextKey, std::string("0000123"));
  auto [c3, kept] = GetRequestIdAndContext(held, true);
  EXPECT_EQ(kept, "0000123");
  EXPECT_EQ(*c3.Value<std::string>(kRequestIdContextKey), "0000123");
  EXPECT_EQ(bare.Value<std::string>(kRequestIdContextKey), nullptr);  // the original is untouched
}

// The first call stores a new identifier in the request's own context and later calls read it
// back. A null request, a null response, a response without a request and a request without an
// identifier all give "unknown".
TEST(RequestIdTest, UpdateRequestContextGivesARequestOneIdentifier) {
  EXPECT_EQ(UpdateRequestContext(nullptr), "unknown");
  HttpRequestInfo r;
  std::string id = UpdateRequestContext(&r);
  EXPECT_EQ(id.size(), 7u);
  EXPECT_EQ(UpdateRequestContext(&r), id);
  HttpResponseInfo resp;
  EXPECT_EQ(GetRequestIdFromResponse(&resp), "unknown");
  // The response holds a plain pointer, so the request has to outlive each lookup made through it.
  resp.request = &r;
  EXPECT_EQ(GetRequestIdFromResponse(&resp), id);
  EXPECT_EQ(GetRequestIdFromResponse(nullptr), "unknown");
  HttpRequestInfo without;
  resp.request = &without;
  EXPECT_EQ(GetRequestIdFromResponse(&resp), "unknown");
  EXPECT_EQ(without.context.Value<std::string>(kRequestIdContextKey), nullptr);  // not generated
}

// The flag travels in the context, and a context that never had it set reads the same as one set
// to false.
TEST(RequestIdTest, ProductionFlag) {
  Context bare;
  EXPECT_FALSE(IsProduction(bare));
  EXPECT_TRUE(IsProduction(WithProduction(bare, true)));
  EXPECT_FALSE(IsProduction(WithProduction(bare, false)));
}

// The URL is split up for the dump: the path and query go into the request line, the host and port
// into the Host line, while the user, password and fragment are dropped. The Authorization header,
// the token in the query and the password in the form body become ***, and other fields keep their
// text and order.
TEST(DumpTest, RequestDump) {
  HttpRequestInfo r;
  r.method = "POST";
  r.url = "https://user:pw@api.example.com:8443/v1/login?lang=en&token=abc#top";
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
               {"Authorization", "Bearer xyz"}};
  r.body = "username=anna&password=hunter2";
  EXPECT_EQ(DumpRequest(r, true),
            "POST /v1/login?lang=en&token=*** HTTP/1.1\r\n"
            "Host: api.example.com:8443\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Authorization: ***\r\n"
            "\r\n"
            "username=anna&password=***");
  // Leaving out the body still keeps the empty line that ends the headers.
  EXPECT_EQ(DumpRequest(r, false),
            "POST /v1/login?lang=en&token=*** HTTP/1.1\r\n"
            "Host: api.example.com:8443\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Authorization: ***\r\n"
            "\r\n");
  EXPECT_EQ(r.body, "username=anna&password=hunter2");  // the caller's body is untouched
}

// The cut never splits a UTF-8 character: it moves back to the start of the character it falls in,
// and the reported count includes the bytes given up that way. For "ab", a 2-byte character and
// "z" with a cap of 3, the cut would land inside the character, so 2 bytes stay and 3 of the 5 are
// counted as left out. The note comes on top of the cap, so a result can be longer than max. Stray
// continuation bytes have no start to move back to, so there the cut stays at the cap.
TEST(CappedTest, LongTextKeepsItsHeadAndSaysHowMuchWasLeftOut) {
  const std::string e_acute = "\xC3\xA9";        // 2 bytes
  const std::string euro = "\xE2\x82\xAC";       // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  struct Case {
    std::string name;
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"empty", "", 4, ""},
      {"shorter than the cap", "abc", 4, "abc"},
      {"exactly the cap", "abcd", 4, "abcd"},
      {"one byte over", "abcde", 4, "abcd...(truncated 1 bytes)"},
      {"far over", std::string(10, 'x'), 3, "xxx...(truncated 7 bytes)"},
      {"cut inside a 2-byte character", "ab" + e_acute + "z", 3, "ab...(truncated 3 bytes)"},
      {"cut after a 2-byte character", "ab" + e_acute + "z", 4,
       "ab" + e_acute + "...(truncated 1 bytes)"},
      {"cut inside a 3-byte character", "a" + euro + "z", 3, "a...(truncated 4 bytes)"},
      {"cut inside a 4-byte character", emoji + emoji, 6, emoji + "...(truncated 4 bytes)"},
      {"stray continuation bytes are cut where the cap is", std::string(8, '\x80'), 4,
       std::string(4, '\x80') + "...(truncated 4 bytes)"},
      {"default cap", std::string(kMaxLoggedFieldBytes + 5, 'n'), kMaxLoggedFieldBytes,
       std::string(kMaxLoggedFieldBytes, 'n') + "...(truncated 5 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Capped(c.text, c.max), c.want);
  }
  // Without a second argument the cap is kMaxLoggedFieldBytes, and a 9 MiB text still gives a
  // short result.
  EXPECT_EQ(Capped(std::string(9 << 20, 'e')),
            std::string(kMaxLoggedFieldBytes, 'e') +
                fmt::format("...(truncated {} bytes)", (9 << 20) - kMaxLoggedFieldBytes));
}

// The target, each header value and each header name are capped one by one, so a single long field
// cannot push the others out. The expected text is built with Capped itself, as the cutting has
// its own test.
TEST(DumpTest, LongTargetAndHeadersAreCapped) {
  HttpRequestInfo r;
  r.method = "POST";
  r.url = "http://h/" + std::string(100000, 'p');
  r.headers = {{"X-Long", std::string(50000, 'v')}, {std::string(3000, 'N'), "short"}};
  const std::string dump = DumpRequest(r, true);
  EXPECT_EQ(dump, fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nX-Long: {}\r\n{}: short\r\n\r\n",
                              Capped("/" + std::string(100000, 'p')),
                              Capped(std::string(50000, 'v')), Capped(std::string(3000, 'N'))));
  // Three fields can reach the cap here, which leaves one more cap's worth of room for their notes
  // and the fixed text.
  EXPECT_LT(dump.size(), 4 * kMaxLoggedFieldBytes);
}

// An empty method is dumped as GET. The URL has no host, so the Host line comes from the headers
// and appears once. A streamed body is replaced by a note even though the body was asked for.
TEST(DumpTest, IncomingRequestAndStreamedBody) {
  HttpRequestInfo r;
  r.url = "/api/v1/status";
  r.headers = {{"Host", "localhost:7777"}};
  r.body_is_stream = true;
  EXPECT_EQ(DumpRequest(r, true),
            "GET /api/v1/status HTTP/1.1\r\nHost: localhost:7777\r\n\r\n"
            "(streamed body not shown)");
}

// With an empty status text the line is made from the code, so 200 gives "200 OK".
TEST(DumpTest, ResponseDump) {
  HttpResponseInfo r;
  r.status_code = 200;
  r.headers = {{"Content-Type", "application/json"}, {"jwt", "abc"}};
  r.body = R"({"user":{"token":"t1","name":"n"}})";
  EXPECT_EQ(DumpResponse(r),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\njwt: ***\r\n\r\n"
            R"({"user":{"token":"***","name":"n"}})");
  // A status text that is set replaces the code entirely: status_code is still 200 here.
  r.status = "418 I'm a teapot";
  EXPECT_TRUE(DumpResponse(r).starts_with("HTTP/1.1 418 I'm a teapot\r\n"));
}

// Sets up a logger on captured streams for tests that look at finished log lines. Members are
// destroyed in reverse order, so logger_ lets go of the logger before streams_ and its descriptors
// go away, and guard_ goes last; keep the declarations in this order.
class HttpLogTest : public ::testing::Test {
 protected:
  // Has to run before anything is logged, since it is what installs the logger. The level name
  // picks which lines are written at all.
  void Use(const std::string& level) {
    Config cfg = FileConfig(streams_.dir().path(), level);
    logger_ = std::make_shared<StandardLogger>(&cfg, FixedFields(), streams_.fds());
    SetLogger(logger_);
  }
  // Reading does not use up the output, so each call returns everything logged since the fixture
  // was built, not just the lines since the last call.
  std::vector<Json> Logged() const {
    std::vector<Json> out;
    for (const auto& l : Lines(streams_.err())) out.push_back(Json::parse(l));
    return out;
  }
  static std::string Text(const Json& line) { return line["message"]["text"].get<std::string>(); }

  LoggerGuard guard_;
  Streams streams_;
  std::shared_ptr<StandardLogger> logger_;
};

// HttpRequest gives the request its identifier as a side effect, and HttpResponse finds it through
// resp.request. The empty error argument means that the exchange succeeded.
TEST_F(HttpLogTest, RequestAndResponseLinesShareTheNewIdentifier) {
  Use("DEBUG");
  HttpRequestInfo req;
  req.method = "GET";
  req.url = "https://h/x";
  HttpRequest(&req, {});
  HttpResponseInfo resp;
  resp.status_code = 204;
  resp.request = &req;
  HttpResponse(&resp, {});
  auto lines = Logged();
  ASSERT_EQ(lines.size(), 2u);
  const std::string* id = req.context.Value<std::string>(kRequestIdContextKey);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(Text(lines[0]), "HTTP REQUEST: GET /x HTTP/1.1\r\nHost: h\r\n\r\n, request id: " + *id);
  EXPECT_EQ(Text(lines[1]), "HTTP RESPONSE: HTTP/1.1 204 No Content\r\n\r\n, request id: " + *id);
  for (const auto& l : lines) EXPECT_EQ(l["loglevel"], "debug");
}

// A large response is cut rather than left out, and a separate line announces this first. The
// limit applies to the dump alone, not to the whole log line, so the prefix and suffix are taken
// off before measuring.
TEST_F(HttpLogTest, LargeResponseDumpIsCutToTheLimitAndTheBodyStaysWhole) {
  Use("DEBUG");
  HttpRequestInfo req;
  std::string id = UpdateRequestContext(&req);
  HttpResponseInfo resp;
  resp.status_code = 200;
  resp.request = &req;
  resp.body.assign(250000, 'z');
  resp.content_length = 250000;
  HttpResponse(&resp, {});
  auto lines = Logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Text(lines[0]),
            "the content of the response will be shortened (the size is larger than 10000)");
  std::string text = Text(lines[1]);
  std::string prefix = "HTTP RESPONSE: ";
  std::string suffix = ", request id: " + id;
  ASSERT_TRUE(text.starts_with(prefix));
  ASSERT_TRUE(text.ends_with(suffix));
  std::string dump = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  // The 10000 bytes include the three dots: 19 bytes of status line and empty line, 9978 bytes of
  // body, then "...".
  EXPECT_EQ(dump.size(), 10000u);
  EXPECT_TRUE(dump.ends_with("zz..."));
  EXPECT_TRUE(dump.starts_with("HTTP/1.1 200 OK\r\n\r\nzzz"));
  EXPECT_EQ(resp.body, std::string(250000, 'z'));
}

// Unlike a response, a request whose body is over the limit loses the whole body. The dump without
// it comes first, then the notice, and both carry the identifier. With neither a host in the URL
// nor a Host header, the dump has no Host line.
TEST_F(HttpLogTest, LargeRequestBodyIsLeftOut) {
  Use("DEBUG");
  HttpRequestInfo req;
  req.method = "PUT";
  req.url = "/upload";
  req.body.assign(10001, 'b');
  HttpRequest(&req, {});
  auto lines = Logged();
  ASSERT_EQ(lines.size(), 2u);
  std::string id = *req.context.Value<std::string>(kRequestIdContextKey);
  EXPECT_EQ(Text(lines[0]), "HTTP REQUEST: PUT /upload HTTP/1.1\r\n\r\n, request id: " + id);
  EXPECT_EQ(
      Text(lines[1]),
      "content-length will not be displayed (the size is larger than 10000), request id: " + id);
}

// The limit is inclusive: 10000 bytes are shown in one line, while the 10001 bytes of the test
// above are left out.
TEST_F(HttpLogTest, BodyOfExactlyTheLimitIsShown) {
  Use("DEBUG");
  HttpRequestInfo req;
  req.url = "/upload";
  req.body.assign(10000, 'b');
  HttpRequest(&req, {});
  auto lines = Logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(Text(lines[0]).find(std::string(10000, 'b')), std::string::npos);
}

// Dumps appear only when the level is exactly DEBUG; TRACE leaves them out just as INFO does.
// Failures are logged at error level under both.
TEST_F(HttpLogTest, OnlyFailuresAreLoggedAboveOrBelowDebug) {
  for (const char* level : {"INFO", "TRACE"}) {
    SCOPED_TRACE(level);
    // Each level gets its own streams, so the checks for empty output and for two lines start from
    // nothing.
    Streams s;
    Config cfg = FileConfig(s.dir().path(), level);
    auto l = std::make_shared<StandardLogger>(&cfg, FixedFields(), s.fds());
    SetLogger(l);
    HttpRequestInfo req;
    req.url = "https://h/login?password=p";
    HttpRequest(&req, {});
    HttpResponseInfo resp;
    resp.request = &req;
    resp.status_code = 200;
    HttpResponse(&resp, {});
    EXPECT_EQ(s.err(), "");
    // The type is written as ::tarvo::Error because inside tarvo::log the plain name Error is the
    // logging function.
    HttpRequest(&req, ::tarvo::Error::New("dial tcp: refused"));
    HttpResponse(&resp, ::tarvo::Error::New("read: reset"));
    auto lines = Lines(s.err());
    ASSERT_EQ(lines.size(), 2u);
    std::string id = *req.context.Value<std::string>(kRequestIdContextKey);
    Json first = Json::parse(lines[0]);
    Json second = Json::parse(lines[1]);
    EXPECT_EQ(first["loglevel"], "error");
    EXPECT_EQ(first["message"]["text"], "HTTP REQUEST error: dial tcp: refused, request id: " + id);
    EXPECT_EQ(second["message"]["text"], "HTTP RESPONSE error: read: reset, request id: " + id);
  }
}

TEST_F(HttpLogTest, FormPasswordIsMaskedInTheLoggedLine) {
  Use("DEBUG");
  HttpRequestInfo req;
  req.method = "POST";
  req.url = "https://accounts.example.com/login";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "username=anna&password=hunter2";
  HttpRequest(&req, {});
  std::string err = streams_.err();
  // Searches the raw output rather than the parsed text, so the password would be found in any
  // field of the line.
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  auto lines = Logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(Text(lines[0]).find("\r\n\r\nusername=anna&password=***, request id: "),
            std::string::npos);
  EXPECT_EQ(req.body, "username=anna&password=hunter2");
}

// At INFO there is no dump, but an error text can quote a URL with its query, so failure texts
// have to pass through the masking too.
TEST_F(HttpLogTest, CredentialsInFailureTextsAreMasked) {
  Use("INFO");
  HttpRequestInfo req;
  HttpRequest(&req, ::tarvo::Error::New("Post \"https://h/x?jwt=s3cr3t\": timeout"));
  std::string err = streams_.err();
  EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
  EXPECT_NE(err.find("jwt=***"), std::string::npos) << err;
}

// Three calls give two lines: a null request is reported even without an error, while a null
// response without an error logs nothing. No request means no context, hence "unknown".
TEST_F(HttpLogTest, NoRequestOrResponse) {
  Use("DEBUG");
  HttpRequest(nullptr, {});
  HttpResponse(nullptr, {});
  HttpResponse(nullptr, ::tarvo::Error::New("no answer"));
  auto lines = Logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Text(lines[0]), "HTTP REQUEST LOG error: no request, request id: unknown");
  EXPECT_EQ(Text(lines[1]), "HTTP RESPONSE error: no answer, request id: unknown");
}

}  // namespace
}  // namespace tarvo::log
