// Signed requests as they arrive at a server: a loopback server records them and checks their
// signature the way S3 does, from the bytes received.
#include "lib/core/awss3/request.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "lib/core/awss3/objects.h"

namespace tarvo::awss3 {
namespace {

// `path` and `query` stay percent-encoded as they came, because the signature covers the encoded
// form and decoding would lose what has to be checked.
struct Received {
  std::string method, path, query, body;
  sigv4::Params headers;

  // HTTP header names ignore case, and the signed names looked up here may be spelled differently
  // from the header sent. Gives the first match or null; the pointer is good while this object
  // lives and its headers are unchanged.
  const std::string* Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return &v;
    }
    return nullptr;
  }
};

// Answers every connection with one fixed answer and records the requests.
class RecordingServer {
 public:
  // The thread starts last, when the socket is listening and `port_` is known, so `session()` is
  // usable once the constructor returns.
  explicit RecordingServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept
    thread_.join();
    ::close(fd_);
  }

  // Path-style, because a bucket name cannot be put in front of a numeric host. The secret is the
  // one the tests pass to `SignedWith`.
  Session session() const {
    return Session{.region = "eu-central-1",
                   .access_key_id = "AKIDEXAMPLE",
                   .secret_access_key = "the-secret",
                   .endpoint = "http://127.0.0.1:" + std::to_string(port_),
                   .path_style = true};
  }

  // Returns a copy taken under the lock, since the server thread may still be adding requests.
  std::vector<Received> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Serves one connection at a time and one request on each, then closes it. It ends when `accept`
  // fails, which the destructor brings about.
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Five seconds without data make `recv` fail, so a client that goes silent cannot block the
      // thread, and with it the destructor's join, for good.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string data;
      char buf[4096];
      std::size_t head_end;
      // The head may arrive in several pieces, so all the data so far is searched after each one.
      // If the client stops early, `head_end` stays npos and the connection is closed without a
      // record or an answer.
      while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      if (head_end != std::string::npos) {
        Received r = ParseHead(data.substr(0, head_end));
        // A request without Content-Length is taken to have no body.
        std::size_t length = 0;
        if (const std::string* cl = r.Header("Content-Length")) length = std::stoul(*cl);
        // Drops the head and the 4 bytes of the blank line. What is left is the part of the body
        // that came along with the head.
        data.erase(0, head_end + 4);
        while (data.size() < length) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          data.append(buf, static_cast<std::size_t>(n));
        }
        r.body = data;
        {
          // Recorded before the answer goes out, so a client that has its answer is sure to find
          // its request in `requests()`.
          std::lock_guard lock(mu_);
          requests_.push_back(std::move(r));
        }
        ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  // `head` comes without the closing blank line, so the last header has no line end and `next`
  // becomes npos there, which also ends the loop. "GET /builds?x=1 HTTP/1.1" gives the method
  // "GET", the path "/builds" and the query "x=1".
  static Received ParseHead(const std::string& head) {
    Received r;
    std::size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    r.method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    while (line_end != std::string::npos) {
      std::size_t next = head.find("\r\n", line_end + 2);
      std::string h = head.substr(
          line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      auto colon = h.find(':');
      std::string value = h.substr(colon + 1);
      // Drops the spaces after the colon; a value of nothing but spaces becomes empty.
      value.erase(0, value.find_first_not_of(' '));
      r.headers.emplace_back(h.substr(0, colon), value);
      line_end = next;
    }
    return r;
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Received> requests_;
};

// Turns "%2B" into "+" but leaves a literal "+" alone, as signed queries write a space as "%20". A
// "%" with fewer than two characters after it is copied as it is.
std::string PercentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// What S3 checks: the query in canonical form, the payload hash, and the signature recomputed
// from the signed headers as received under `secret`.
::testing::AssertionResult SignedWith(const Received& r, const std::string& secret) {
  const std::string* auth = r.Header("Authorization");
  const std::string* date = r.Header("x-amz-date");
  const std::string* payload = r.Header("x-amz-content-sha256");
  // Checked first because all three pointers are dereferenced below.
  if (!auth || !date || !payload) return ::testing::AssertionFailure() << "missing SigV4 headers";
  // Hashes the body that arrived, so a body differing from the one that was signed fails here.
  if (*payload != sigv4::Sha256Hex(r.body)) return ::testing::AssertionFailure() << "payload hash";

  // The query is split and decoded, then encoded again and compared with what was sent. This finds
  // a wrong order and wrong escapes alike: "prefix=a+b" decodes to "a+b", comes back as "a%2Bb"
  // and does not match.
  sigv4::Params params;
  for (std::size_t at = 0; !r.query.empty() && at <= r.query.size();) {
    std::size_t amp = r.query.find('&', at);
    std::string pair = r.query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    auto eq = pair.find('=');
    params.emplace_back(PercentDecode(pair.substr(0, eq)),
                        eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1)));
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  if (sigv4::CanonicalQuery(params) != r.query) {
    return ::testing::AssertionFailure() << "query not canonical: " << r.query;
  }

  // "AWS4-HMAC-SHA256 Credential=<id>/<date>/<region>/s3/aws4_request, SignedHeaders=...,
  // Signature=..."
  auto field = [&](const std::string& name) {
    auto b = auth->find(name + "=");
    if (b == std::string::npos) return std::string();
    b += name.size() + 1;
    // Without a comma after it, as for the signature at the end, the length wraps to a huge number
    // and `substr` takes the rest of the text.
    return auth->substr(b, auth->find(',', b) - b);
  };
  std::string credential = field("Credential"), signed_names = field("SignedHeaders"),
              signature = field("Signature");
  auto slash = credential.find('/');
  std::string scope_text = credential.substr(slash + 1);  // date/region/s3/aws4_request
  // The region starts at 9, after eight digits of date and a slash. In
  // "20261216/eu-central-1/s3/aws4_request" the next slash is at 21, which leaves the 12
  // characters of the region.
  sigv4::Scope scope{.amz_date = *date,
                     .region = scope_text.substr(9, scope_text.find('/', 9) - 9),
                     .service = "s3"};
  // The scope is rebuilt from the x-amz-date header, so a credential dated to another day is
  // refused.
  if (scope.CredentialScope() != scope_text) {
    return ::testing::AssertionFailure() << "credential scope " << scope_text;
  }
  sigv4::Request canonical{.method = r.method,
                           .canonical_uri = r.path,
                           .canonical_query = r.query,
                           .payload_hash = *payload};
  // Takes the values from the headers as received, in the order the signature names them. A header
  // changed on its way therefore changes the recomputed signature.
  for (std::size_t at = 0; at <= signed_names.size();) {
    std::size_t semi = signed_names.find(';', at);
    std::string name =
        signed_names.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
    const std::string* value = r.Header(name);
    if (!value) return ::testing::AssertionFailure() << "signed header not sent: " << name;
    canonical.headers.emplace_back(name, *value);
    if (semi == std::string::npos) break;
    at = semi + 1;
  }
  if (sigv4::SignedHeaders(canonical.headers) != signed_names) {
    return ::testing::AssertionFailure()
           << "signed headers not in canonical order: " << signed_names;
  }
  // The key id is taken from the request, but the secret from the caller; a different secret must
  // give a different signature.
  std::string want =
      sigv4::Signature({.access_key_id = credential.substr(0, slash), .secret_access_key = secret},
                       scope, canonical);
  if (want != signature) return ::testing::AssertionFailure() << "signature mismatch";
  return ::testing::AssertionSuccess();
}

// A complete HTTP answer with its Content-Length.
std::string Answer(const std::string& status, const std::string& headers, const std::string& body) {
  // `headers` is pasted in unchanged, so each header in it has to bring its own line end. The
  // length is counted in bytes of the body.
  return "HTTP/1.1 " + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(AwsRequestTest, ListingRequestIsSignedAsS3ChecksIt) {
  RecordingServer server(Answer("200 OK", "Content-Type: application/xml\r\n",
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult>"
                                "<IsTruncated>false</IsTruncated></ListBucketResult>"));
  // The prefix and the token both hold characters that must be escaped in a query, including a
  // two-byte letter.
  auto page = ListObjectsPage(Context(), server.session(), "builds", "test/ä b", "1EhN+g5y/pN=", 2);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_TRUE(page->objects.empty());
  EXPECT_TRUE(page->next_continuation_token.empty());

  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, "/builds");
  // Names are in sorted order, "/" becomes "%2F" although it stays plain in a path, and a space is
  // "%20", not "+".
  EXPECT_EQ(
      got[0].query,
      "continuation-token=1EhN%2Bg5y%2FpN%3D&list-type=2&max-keys=2&prefix=test%2F%C3%A4%20b");
  EXPECT_EQ(*got[0].Header("x-amz-content-sha256"), sigv4::kEmptyPayloadHash);
  EXPECT_TRUE(SignedWith(got[0], "the-secret"));
  EXPECT_FALSE(SignedWith(got[0], "another-secret"));  // the check can fail
  // Offering compression could bring back bytes that differ from those of the stored object.
  EXPECT_EQ(got[0].Header("Accept-Encoding"), nullptr);
}

TEST(AwsRequestTest, ObjectRequestsAreSignedAsS3ChecksThem) {
  RecordingServer server(Answer(
      "200 OK", "Last-Modified: Wed, 16 Dec 2026 12:02:27 GMT\r\nETag: \"abc\"\r\n", "hello"));
  // The dot segments of the second key must be sent as they are. Tidied up, they would give
  // "/builds/y/z", which names another object and no longer fits the signature.
  struct Case {
    std::string method, key, body, want_path;
  } cases[] = {
      {"GET", "dir/a b+c=.zip", "", "/builds/dir/a%20b%2Bc%3D.zip"},
      {"GET", "x/../y/./z", "", "/builds/x/../y/./z"},
      {"PUT", "cert/keystore.p12", "content of the keystore", "/builds/cert/keystore.p12"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.key);
    auto answer =
        Send(Context(), server.session(),
             S3Request{.method = c.method, .bucket = "builds", .key = c.key, .body = c.body});
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status_code, 200);
    // One server serves all cases, so its record grows by one each time and the newest request is
    // at index `i`.
    auto got = server.requests();
    ASSERT_EQ(got.size(), i + 1);
    EXPECT_EQ(got[i].method, c.method);
    EXPECT_EQ(got[i].path, c.want_path);
    EXPECT_EQ(got[i].body, c.body);
    EXPECT_TRUE(SignedWith(got[i], "the-secret"));
  }
}

TEST(AwsRequestTest, ErrorAnswers) {
  auto xml = [](const std::string& status, const std::string& body) {
    return Answer(status, "Content-Type: application/xml\r\n", body);
  };
  // With a readable error document the text is made from its code and message. Otherwise the
  // reason phrase serves for both: "Service Unavailable" gives the code "ServiceUnavailable".
  struct Case {
    std::string answer, want;
  } cases[] = {
      {xml("404 Not Found",
           "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>The specified key does "
           "not exist.</Message><Key>k</Key></Error>"),
       "NoSuchKey: The specified key does not exist. (status code: 404)"},
      // A redirect is an error, not followed: the signature belongs to this host.
      {Answer("301 Moved Permanently", "Location: http://127.0.0.1:1/elsewhere\r\n",
              "<Error><Code>PermanentRedirect</Code><Message>Use the other endpoint.</Message>"
              "</Error>"),
       "PermanentRedirect: Use the other endpoint. (status code: 301)"},
      {Answer("503 Service Unavailable", "", ""),
       "ServiceUnavailable: Service Unavailable (status code: 503)"},
      {xml("500 Internal Server Error", "not xml"),
       "InternalServerError: Internal Server Error (status code: 500)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    RecordingServer server(c.answer);
    auto object = GetObject(Context(), server.session(), "builds", "k");
    ASSERT_FALSE(object);
    EXPECT_EQ(object.error().text(), c.want);
    auto page = ListObjectsPage(Context(), server.session(), "builds", "");
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().text(), c.want);
    // One request for each of the two calls: no error answer here, not even the 503, is tried
    // again.
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

TEST(AwsRequestTest, UnreadableAnswers) {
  auto ok = [](const std::string& headers, const std::string& body) {
    return Answer("200 OK", headers, body);
  };
  // A well-formed entry. The bad cases each replace one piece in a copy of it, such as ">5<",
  // which occurs just in Size, so the rest of the entry cannot be the cause of the error.
  const std::string contents =
      "<Contents><Key>k</Key><LastModified>2026-12-16T12:02:27.000Z</LastModified>"
      "<ETag>\"e\"</ETag><Size>5</Size><StorageClass>STANDARD</StorageClass></Contents>";
  struct Case {
    const char* name;
    std::string answer, want;
  } cases[] = {
      {"listing not XML", ok("", "<ListBucketResult"), "invalid listing"},
      {"listing of another document", ok("", "<Other/>"), "no ListBucketResult"},
      {"truncated without token",
       ok("",
          "<ListBucketResult><IsTruncated>true</IsTruncated>" + contents + "</ListBucketResult>"),
       "truncated without NextContinuationToken"},
      {"bad size",
       ok("", "<ListBucketResult>" + std::string(contents).replace(contents.find(">5<"), 3, ">x<") +
                  "</ListBucketResult>"),
       "invalid listing: Size \"x\""},
      {"bad time",
       ok("", "<ListBucketResult>" +
                  std::string(contents).replace(contents.find("2026-12-16T"), 11, "16.12.2026 ") +
                  "</ListBucketResult>"),
       "invalid listing: LastModified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server(c.answer);
    auto page = ListObjectsPage(Context(), server.session(), "builds", "");
    ASSERT_FALSE(page);
    // The wording around the cause is left open; just the part that tells the cases apart is
    // required.
    EXPECT_NE(page.error().text().find(c.want), std::string::npos) << page.error().text();
  }

  // A successful answer without Last-Modified is still an error, since the caller would have no
  // time for the object. The message shows the missing value as an empty one.
  RecordingServer no_date(ok("ETag: \"e\"\r\n", "hello"));
  auto object = GetObject(Context(), no_date.session(), "builds", "k");
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().text(), "invalid Last-Modified header \"\" of \"k\"");
  // An empty key names the bucket rather than an object, and this call must give an error too.
  EXPECT_FALSE(GetObject(Context(), no_date.session(), "builds", ""));
}

}  // namespace
}  // namespace tarvo::awss3
