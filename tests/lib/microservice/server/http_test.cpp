// The handler-facing types, without sockets: header map, request helpers, the recorder and
// the streaming writer against a sink that records what the connection would send.
#include "lib/microservice/server/http.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/microservice/server/response_recorder.h"
#include "lib/microservice/server/response_writer.h"

namespace tarvo::httpserver {
namespace {

// Shows the key form the rest of the header code relies on: a capital at the start and after each
// hyphen, lower case elsewhere. The space in "bad header" is not allowed in a token, so that key
// comes back untouched instead of half converted.
TEST(CanonicalHeaderKeyTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-auth-token", "X-Auth-Token"},
      {"access-control-allow-private-network", "Access-Control-Allow-Private-Network"},
      {"a", "A"},
      {"fromheader-posid", "Fromheader-Posid"},
      {"bad header", "bad header"},  // not a token: unchanged
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

TEST(HeaderMapTest, KeepsOrderAndIgnoresCase) {
  HeaderMap h;
  h.Add("vary", "Origin");
  h.Add("content-type", "text/plain");
  h.Add("VARY", "Accept");
  EXPECT_EQ(h.Get("Vary"), "Origin");
  EXPECT_EQ(h.Values("vary"), (std::vector<std::string>{"Origin", "Accept"}));
  // Add appends a separate field even when the name is already there, so two Vary lines and one
  // Content-Type make three. Names are stored in canonical form, which is why the raw first
  // members read "Vary" after adding "vary" and "VARY".
  ASSERT_EQ(h.Fields().size(), 3u);
  EXPECT_EQ(h.Fields()[0].first, "Vary");
  EXPECT_EQ(h.Fields()[2].first, "Vary");

  h.Set("Vary", "*");  // replaces both values, at the place of the first
  EXPECT_EQ(h.Values("vary"), std::vector<std::string>{"*"});
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0], (HeaderMap::Field{"Vary", "*"}));

  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  // An absent name reads as an empty string, the same as a present field with an empty value; Has
  // tells the two apart.
  EXPECT_EQ(h.Get("Content-Type"), "");
  h.Set("X-New", "1");
  EXPECT_EQ(h.Fields().back(), (HeaderMap::Field{"X-New", "1"}));
}

// Path decoding differs from query decoding: a plus sign stays a plus here, while ParseQuery turns
// it into a space. Hex digits may be in either case, and one bad or cut-off escape fails the whole
// path.
TEST(PathUnescapeTest, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"/api/v1/list", true, "/api/v1/list"},
      {"/a%20b", true, "/a b"},
      {"/%2Fx%2f", true, "//x/"},
      {"/a+b", true, "/a+b"},
      {"/bad%zz", false, ""},
      {"/short%4", false, ""},
      {"/end%", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = PathUnescape(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(ParseQueryTest, DecodesRepeatsAndSkipsMalformed) {
  // Pairs are split before they are decoded, so the escaped equals sign in x%3Dy ends up inside
  // the key "x=y". A bad escape drops its own pair and leaves the others, and a bare "flag" counts
  // as present with an empty value.
  QueryValues q = ParseQuery("posId=7&clientCode=a+b&posId=8&empty=&flag&bad=%zz&x%3Dy=1");
  EXPECT_EQ(q["posId"], (std::vector<std::string>{"7", "8"}));
  EXPECT_EQ(q["clientCode"], std::vector<std::string>{"a b"});
  EXPECT_EQ(q["empty"], std::vector<std::string>{""});
  EXPECT_EQ(q["flag"], std::vector<std::string>{""});
  EXPECT_EQ(q.count("bad"), 0u);
  EXPECT_EQ(q["x=y"], std::vector<std::string>{"1"});
}

TEST(RequestBodyTest, ReadsInPiecesAndFailsAfterClose) {
  RequestBody body("hello world");
  char buf[5];
  auto n = body.Read(buf);
  ASSERT_TRUE(n.has_value());
  // Read adds no terminator, so the string is built from the returned count. The 11-byte body
  // gives 5 bytes here and leaves 6 for ReadAll.
  EXPECT_EQ(std::string(buf, *n), "hello");
  auto rest = body.ReadAll();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, " world");
  // The end of the body is a successful read of zero bytes, unlike a read after Close, which is an
  // error.
  auto end = body.Read(buf);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);

  RequestBody closing("unread");
  closing.Close();
  EXPECT_TRUE(closing.Closed());
  auto r = closing.Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrBodyReadAfterClose()));
  EXPECT_TRUE(Is(closing.ReadAll().error(), ErrBodyReadAfterClose()));
}

TEST(NewRequestTest, SplitsTargetAndSharesBodyAcrossContextCopies) {
  Request r = NewRequest("POST", "/api/v1/send%20log?a=1&b=2", "{}");
  EXPECT_EQ(r.method, "POST");
  // The path is stored decoded, but the query is kept raw and parsed when Query is called.
  EXPECT_EQ(r.path, "/api/v1/send log");
  EXPECT_EQ(r.raw_query, "a=1&b=2");
  EXPECT_EQ(r.Query()["b"], std::vector<std::string>{"2"});
  EXPECT_EQ(r.content_length, 2);
  EXPECT_FALSE(r.ctx().Done());

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Request copy = r.WithContext(ctx.WithValue("production", true));
  // Value returns a pointer, so a missing key is null and can be told from a stored false.
  // WithContext leaves the original request's context as it was.
  ASSERT_NE(copy.ctx().Value<bool>("production"), nullptr);
  EXPECT_EQ(r.ctx().Value<bool>("production"), nullptr);
  copy.body->Close();  // one body: the watchdog closing the copy's body closes the original's
  EXPECT_TRUE(r.body->Closed());
  // The copy's context was derived from ctx through WithValue, and cancelling the parent reaches
  // it.
  cancel();
  EXPECT_TRUE(copy.ctx().Done());
}

TEST(NotFoundHandlerTest, Answers404PlainText) {
  ResponseRecorder w;
  NotFoundHandler()(w, NewRequest("GET", "/anything"));
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(w.result_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.result_header().Get("X-Content-Type-Options"), "nosniff");
}

TEST(ResponseRecorderTest, FirstStatusWinsAndHeaderIsFixedThen) {
  ResponseRecorder w;
  w.Header().Set("A", "1");
  // A Write with no status set fixes the status at 200 and takes the header as it stands, so B and
  // the 500 below come too late.
  ASSERT_TRUE(w.Write("x").has_value());
  w.Header().Set("B", "2");
  w.WriteHeader(500);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.superfluous_write_header_calls(), 1);
  EXPECT_TRUE(w.result_header().Has("A"));
  EXPECT_FALSE(w.result_header().Has("B"));
  // The range check applies even when the status is already fixed, so a bad code throws and is not
  // just counted as superfluous.
  EXPECT_THROW(w.WriteHeader(42), std::invalid_argument);
}

TEST(StatusTextTest, KnownAndUnknown) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(599), "status code 599");
}

// ---- the streaming writer

class RecordingSink final : public ResponseSink {
 public:
  // Stores the piece before deciding whether to fail, so a failed attempt is counted in pieces
  // too. With fail_from at 2, the third piece is the first to fail; a negative value turns
  // failures off.
  Status Transmit(OutPiece piece) override {
    pieces.push_back(piece);
    if (fail_from >= 0 && static_cast<int>(pieces.size()) > fail_from) {
      return Fail(Error::New("write tcp: broken pipe"));
    }
    return {};
  }
  void Abort() override { aborted = true; }

  std::string Body() const {
    std::string b;
    for (const auto& p : pieces) b += p.data;
    return b;
  }

  std::vector<OutPiece> pieces;
  int fail_from = -1;  // pieces after this many fail
  bool aborted = false;
};

TEST(StreamingResponseWriterTest, SmallAnswerGoesInOnePieceWithLength) {
  RecordingSink sink;
  StreamingResponseWriter w(sink, /*head_request=*/false);
  w.Header().Set("Content-Type", "application/json");
  ASSERT_TRUE(w.Write("{\"a\":").has_value());
  ASSERT_TRUE(w.Write("1}").has_value());
  EXPECT_TRUE(sink.pieces.empty());  // held until the handler returns
  ASSERT_TRUE(w.Finish().has_value());
  ASSERT_EQ(sink.pieces.size(), 1u);
  const OutPiece& p = sink.pieces[0];
  ASSERT_TRUE(p.head.has_value());
  EXPECT_EQ(p.head->status, 200);
  // The length can be given because nothing was sent before Finish: 5 bytes from the first write
  // plus 2 from the second.
  EXPECT_EQ(p.head->content_length, 7u);
  EXPECT_EQ(p.head->header.Get("Content-Type"), "application/json");
  EXPECT_TRUE(p.head->header.Has("Date"));
  EXPECT_EQ(p.data, "{\"a\":1}");
  EXPECT_TRUE(p.last);
  EXPECT_FALSE(p.close_after);
}

TEST(StreamingResponseWriterTest, LargeAnswerIsStreamedInPiecesWithoutLength) {
  RecordingSink sink;
  StreamingResponseWriter w(sink, false, /*buffer_size=*/1024);
  std::string expected;
  for (int i = 0; i < 10; ++i) {
    // Each part has its own letter, so a lost, repeated or reordered part shows up when the joined
    // body is compared.
    std::string part(700, static_cast<char>('a' + i));
    expected += part;
    ASSERT_TRUE(w.Write(part).has_value());
  }
  // Nothing held beyond one buffer: pieces went out while writing.
  ASSERT_GE(sink.pieces.size(), 4u);
  ASSERT_TRUE(w.Finish().has_value());
  ASSERT_TRUE(sink.pieces.front().head.has_value());
  // The head left before the total of 7000 bytes was known, so it carries no length.
  EXPECT_FALSE(sink.pieces.front().head->content_length.has_value());
  for (std::size_t i = 1; i < sink.pieces.size(); ++i) {
    EXPECT_FALSE(sink.pieces[i].head.has_value());
    // A piece may hold a full buffer plus the write that overflowed it, here at most 1724 bytes.
    EXPECT_LE(sink.pieces[i].data.size(), 1024u + 700u);
  }
  EXPECT_TRUE(sink.pieces.back().last);
  EXPECT_EQ(sink.Body(), expected);
  EXPECT_EQ(sink.pieces.front().head->header.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(StreamingResponseWriterTest, FlushCommitsTheHeadAtOnce) {
  RecordingSink sink;
  StreamingResponseWriter w(sink, false);
  w.WriteHeader(202);
  // Flush sends the head even with no body written, and the piece is not marked last because more
  // may follow.
  ASSERT_TRUE(w.Flush().has_value());
  ASSERT_EQ(sink.pieces.size(), 1u);
  EXPECT_EQ(sink.pieces[0].head->status, 202);
  EXPECT_FALSE(sink.pieces[0].last);
  ASSERT_TRUE(w.Write("later").has_value());
  ASSERT_TRUE(w.Finish().has_value());
  EXPECT_EQ(sink.Body(), "later");
}

TEST(StreamingResponseWriterTest, BodyRulesTable) {
  struct Case {
    std::string name;
    bool head_request;
    int status;
    std::string declared_length;
    std::vector<std::string> writes;
    Error want_error;  // of the last write
    // Empty means the head must carry no length at all, as for 204 and 304, which is different
    // from a length of zero.
    std::optional<std::uint64_t> want_length;
    std::string want_body;
    bool want_close_after;
  } cases[] = {
      {"head request counts but sends nothing", true, 200, "", {"abc", "de"}, {}, 5, "", false},
      {"no content refuses a body",
       false,
       204,
       "",
       {"x"},
       ErrBodyNotAllowed(),
       std::nullopt,
       "",
       false},
      {"not modified refuses a body",
       false,
       304,
       "",
       {"x"},
       ErrBodyNotAllowed(),
       std::nullopt,
       "",
       false},
      {"declared length kept", false, 200, "4", {"ab", "cd"}, {}, 4, "abcd", false},
      {"more than declared fails",
       false,
       200,
       "3",
       {"ab", "cd"},
       ErrContentLength(),
       3,
       "ab",
       true},
      {"less than declared closes after", false, 200, "10", {"ab"}, {}, 10, "ab", true},
      {"empty answer has length zero", false, 200, "", {}, {}, 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    StreamingResponseWriter w(sink, c.head_request);
    if (!c.declared_length.empty()) w.Header().Set("Content-Length", c.declared_length);
    w.WriteHeader(c.status);
    Status last;
    // Just the result of the final write is kept. The row without writes leaves the default
    // Status, which counts as success.
    for (const auto& d : c.writes) last = w.Write(d);
    if (!c.want_error.ok()) {
      ASSERT_FALSE(last.has_value());
      EXPECT_TRUE(Is(last.error(), c.want_error));
    } else {
      EXPECT_TRUE(last.has_value());
    }
    // A refused write does not make Finish fail. With 3 bytes declared, "ab" is accepted, "cd"
    // would bring the total to 4 and is refused whole, and Finish still sends "ab".
    ASSERT_TRUE(w.Finish().has_value());
    ASSERT_EQ(sink.pieces.size(), 1u);
    EXPECT_EQ(sink.pieces[0].head->content_length, c.want_length);
    // The declared length moves out of the header map into content_length, so it is held in one
    // place.
    EXPECT_FALSE(sink.pieces[0].head->header.Has("Content-Length"));
    EXPECT_EQ(sink.Body(), c.want_body);
    // When fewer bytes are sent than declared, the client would take the next response's bytes as
    // the rest of this body, so the connection has to close. A HEAD answer has no body to fall
    // short.
    EXPECT_EQ(sink.pieces[0].close_after, c.want_close_after);
  }
}

TEST(StreamingResponseWriterTest, HeaderChangesAfterStatusAreIgnored) {
  RecordingSink sink;
  StreamingResponseWriter w(sink, false);
  w.Header().Set("X-Before", "1");
  // Connection: close set by the handler comes out as the head's close flag, checked below.
  w.Header().Set("Connection", "close");
  w.WriteHeader(500);
  w.Header().Set("X-After", "1");
  w.WriteHeader(200);  // superfluous
  ASSERT_TRUE(w.Finish().has_value());
  const ResponseHead& h = *sink.pieces[0].head;
  EXPECT_EQ(h.status, 500);
  EXPECT_TRUE(h.header.Has("X-Before"));
  EXPECT_FALSE(h.header.Has("X-After"));
  EXPECT_TRUE(h.close);
  EXPECT_THROW(w.WriteHeader(1000), std::invalid_argument);
}

TEST(StreamingResponseWriterTest, SinkFailureSticks) {
  RecordingSink sink;
  sink.fail_from = 0;
  // The buffer of 4 is smaller than the 5-byte write, so the sink is called inside Write and its
  // error is returned there. With a larger buffer it would first appear in Finish.
  StreamingResponseWriter w(sink, false, 4);
  auto first = w.Write("12345");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "write tcp: broken pipe");
  EXPECT_FALSE(w.Write("x").has_value());
  EXPECT_FALSE(w.Finish().has_value());
  EXPECT_EQ(sink.pieces.size(), 1u);  // nothing more was tried
}

// JSON is detected as plain text, so a handler that sends JSON has to set Content-Type itself.
// Leading spaces are skipped before the HTML check. The binary rows pass an explicit length
// because a plain literal would end at its first zero byte.
TEST(DetectContentTypeTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"{\"status\":\"OK\"}", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {std::string("PK\x03\x04rest", 8), "application/zip"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DetectContentType(c.in), c.want);
  }
}

}  // namespace
}  // namespace tarvo::httpserver
