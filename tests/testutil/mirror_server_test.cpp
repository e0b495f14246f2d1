/*
 * Checks an HTTP server that presents a folder as an S3-style bucket, with a listing at the
 * bucket's URL and the files below it. Tests put files under a temporary root, start a
 * MirrorServer on that root and look at what comes back over loopback. Whole transfers go through
 * Fetch, and listings are then parsed into Listed records; raw TestConn connections serve where
 * the exact request target, a HEAD answer or a hanging request matters. Expected tags are computed
 * here from the file contents, so server and test must agree by separate routes. The later tests
 * turn the server's knobs while it runs and check both the changed answer and what must stay
 * unaffected.
 */
#include "testutil/mirror_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <pugixml.hpp>
#include <random>
#include <string>
#include <vector>

#include "lib/microservice/transport/http/client.h"
#include "testutil/tempdir.h"

namespace tarvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using httpserver::testing::TestConn;

// 8 MiB, the part size at which tags change form. The expected tags match only while the server
// splits files at this same size.
constexpr std::size_t kPart = 8388608;

// Digests computed in memory in one call each, apart from the server's streaming code.
std::string Md5Raw(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  // Takes only the len bytes that were written (16 for MD5), not the whole buffer. The result is
  // raw binary and may hold zero bytes, hence the explicit length.
  return std::string(reinterpret_cast<char*>(digest), len);
}

std::string ToHex(const std::string& raw) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up do not turn negative, and the width
  // of two keeps leading zeros: byte 0x0a gives "0a".
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// The object store's tag: plain MD5 up to one part, else MD5 of the parts' raw digests.
std::string ExpectedEtag(const std::string& content) {
  if (content.size() <= kPart) return ToHex(Md5Raw(content));
  std::string digests;
  std::size_t parts = 0;
  // For 9 MiB the offsets are 0 and 8388608, so the second part is 1 MiB, digests holds 32 bytes
  // and the tag ends in "-2". With exactly two parts the loop stops at off == size, so no empty
  // third part is counted.
  for (std::size_t off = 0; off < content.size(); off += kPart, ++parts) {
    // The view avoids copying each part, and substr clamps the length, so a short last part needs
    // no special case.
    digests += Md5Raw(std::string_view(content).substr(off, kPart));
  }
  return ToHex(Md5Raw(digests)) + "-" + std::to_string(parts);
}

std::string Bytes(std::size_t n, unsigned seed) {
  // The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
  // run and a failure can be repeated.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

struct Fetched {
  int status = 0;  // 0: the transfer failed
  std::string body;
  std::int64_t content_length = -1;
  Error error;
};

// A GET through the libcurl client the catalogue uses.
Fetched Fetch(const std::string& url, std::chrono::milliseconds timeout = 30s) {
  httpclient::Request req;
  req.url = url;
  req.timeout = timeout;
  // Asks for the body undecoded, because tests compare it byte for byte with the file and its
  // length.
  req.decode_content = false;
  Fetched out;
  auto resp = httpclient::Do(std::move(req));
  if (!resp) {
    out.error = resp.error();
    return out;
  }
  // Caps the body at 64 MiB; the largest file fetched in these tests is 9 MiB.
  auto body = httpclient::ReadAll(*resp->body, std::size_t(64) << 20);
  if (!body) {
    out.error = body.error();
    return out;
  }
  // Set only after the whole body was read, so a transfer that breaks off midway still reports
  // status 0 together with its error.
  out.status = resp->status_code;
  out.content_length = resp->content_length;
  out.body = std::move(*body);
  return out;
}

// Filled by position in ParseListing, so the order of these fields must match the initialiser
// there.
struct Listed {
  std::string key, last_modified, etag, size, storage_class;
};

// Parses a listing; fails the test when it is not the expected document.
std::vector<Listed> ParseListing(const std::string& xml) {
  pugi::xml_document doc;
  auto parsed = doc.load_string(xml.c_str());
  // The checks here do not return early: after a failed parse pugixml hands out null nodes, whose
  // values read as empty strings, so the function ends normally with an empty list.
  EXPECT_TRUE(parsed) << parsed.description() << "\n" << xml;
  pugi::xml_node root = doc.document_element();
  EXPECT_STREQ(root.name(), "ListBucketResult");
  EXPECT_STREQ(root.attribute("xmlns").value(), "http://s3.amazonaws.com/doc/2006-03-01/");
  EXPECT_STREQ(root.child_value("Name"), "bucket");
  std::vector<Listed> out;
  for (pugi::xml_node c : root.children("Contents")) {
    out.push_back({c.child_value("Key"), c.child_value("LastModified"), c.child_value("ETag"),
                   c.child_value("Size"), c.child_value("StorageClass")});
  }
  return out;
}

class MirrorServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root sits one level below the temporary folder, which leaves room for files beside it
    // that the server must not serve.
    root_ = dir_ / "root";
    fs::create_directories(root_);
  }

  void Put(const std::string& key, const std::string& content) {
    WriteFile(root_ + "/" + key, content);
  }

  std::vector<Listed> List(MirrorServer& mirror) {
    Fetched got = Fetch(mirror.url());
    EXPECT_EQ(got.status, 200) << got.error.text();
    return ParseListing(got.body);
  }

  // A repeated key would silently keep its last entry, so the check that files are listed once
  // works on the vector instead.
  static std::map<std::string, Listed> ByKey(const std::vector<Listed>& listed) {
    std::map<std::string, Listed> out;
    for (const auto& l : listed) out[l.key] = l;
    return out;
  }

  TempDir dir_;
  std::string root_;
};

TEST_F(MirrorServerTest, ListingHoldsEveryFileOnceSortedWithTagAndSize) {
  // The key with "&", "<" and ">" comes back right only if the listing escapes it as XML.
  // "Zeta.txt" comes first, since 'Z' (0x5a) is below 'a' (0x61).
  const std::map<std::string, std::string> files = {
      {"b.txt", "abc"},
      {"a/b&c <d>.txt", ""},
      {"a/z.bin", Bytes(1000, 1)},
      {"test/builds/x/v1.0.0/darwin/amd64/x_v1.0.0_darwin_amd64.zip", Bytes(70000, 2)},
      {"Zeta.txt", "upper case sorts first"},
  };
  for (const auto& [key, content] : files) Put(key, content);
  fs::create_directories(root_ + "/empty/folder");  // folders are no objects
  MirrorServer mirror(root_);
  EXPECT_EQ(mirror.url(), fmt::format("http://127.0.0.1:{}/bucket", mirror.port()));

  std::vector<Listed> listed = List(mirror);
  // Must stop the test on a mismatch, because the loop below advances want once per listed entry
  // and would run past the end of files.
  ASSERT_EQ(listed.size(), files.size());
  auto want = files.begin();  // std::map orders keys byte by byte, as the store does
  for (const Listed& got : listed) {
    SCOPED_TRACE(got.key);
    EXPECT_EQ(got.key, want->first);
    EXPECT_EQ(got.size, std::to_string(want->second.size()));
    EXPECT_EQ(got.etag, "\"" + ExpectedEtag(want->second) + "\"");
    EXPECT_EQ(got.last_modified, "2026-01-02T03:04:05.000Z");
    EXPECT_EQ(got.storage_class, "STANDARD");
    ++want;
  }
  // RFC 1321's test vector anchors the digest itself.
  EXPECT_EQ(ByKey(listed)["b.txt"].etag, "\"900150983cd24fb0d6963f7d28e17f72\"");
}

TEST_F(MirrorServerTest, EtagIsPlainUpToOnePartAndMultipartAbove) {
  struct Case {
    std::size_t size;
    std::string suffix;  // the part count of a multipart tag; empty for a plain MD5
  };
  // The sizes sit on both sides of the boundary: kPart is still plain, kPart + 1 has a second part
  // of one byte, and 2 * kPart fills exactly two parts.
  const std::vector<Case> cases = {
      {0, ""}, {1, ""}, {kPart, ""}, {kPart + 1, "-2"}, {9u << 20, "-2"}, {2 * kPart, "-2"},
  };
  std::map<std::string, std::string> contents;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string key = fmt::format("size-{}", cases[i].size);
    contents[key] = Bytes(cases[i].size, static_cast<unsigned>(i + 10));
    Put(key, contents[key]);
  }
  MirrorServer mirror(root_);
  auto listed = ByKey(List(mirror));
  for (const Case& c : cases) {
    std::string key = fmt::format("size-{}", c.size);
    SCOPED_TRACE(key);
    // A key absent from the listing yields an empty record here, so the comparison fails instead
    // of crashing.
    const std::string& tag = listed[key].etag;
    EXPECT_EQ(tag, "\"" + ExpectedEtag(contents[key]) + "\"");
    // The literal suffix also checks ExpectedEtag itself, which could otherwise share a mistake
    // with the server.
    if (c.suffix.empty()) {
      EXPECT_EQ(tag.find('-'), std::string::npos);
    } else {
      EXPECT_TRUE(tag.ends_with(c.suffix + "\"")) << tag;
    }
  }
}

TEST_F(MirrorServerTest, ListingFollowsChangedFiles) {
  Put("f", "one");
  MirrorServer mirror(root_);
  EXPECT_EQ(List(mirror).at(0).etag, "\"" + ExpectedEtag("one") + "\"");

  Put("f", "four");  // another size
  EXPECT_EQ(List(mirror).at(0).etag, "\"" + ExpectedEtag("four") + "\"");

  // The same size: only the modification time tells the change.
  auto before = fs::last_write_time(root_ + "/f");
  Put("f", "fore");
  // Moves the time clearly past the old one, since two quick writes may get the same timestamp;
  // "four" and "fore" both have 4 bytes, so size cannot help.
  fs::last_write_time(root_ + "/f", before + 2s);
  std::vector<Listed> listed = List(mirror);
  EXPECT_EQ(listed.at(0).etag, "\"" + ExpectedEtag("fore") + "\"");
  EXPECT_EQ(listed.at(0).size, "4");

  Put("g", "new file");
  EXPECT_EQ(List(mirror).size(), 2u);
}

TEST_F(MirrorServerTest, FileComesBackWholeWithItsLength) {
  const std::map<std::string, std::string> files = {
      {"big/9mib.bin", Bytes(9u << 20, 3)},
      {"dir/with space.txt", "spaced"},
      {"empty.txt", ""},
  };
  for (const auto& [key, content] : files) Put(key, content);
  MirrorServer mirror(root_);
  for (const auto& [key, content] : files) {
    SCOPED_TRACE(key);
    std::string escaped = key;
    // Replaces the first space only, which is enough for the keys above.
    if (auto at = escaped.find(' '); at != std::string::npos) escaped.replace(at, 1, "%20");
    Fetched got = Fetch(mirror.url() + "/" + escaped);
    ASSERT_EQ(got.status, 200) << got.error.text();
    EXPECT_EQ(got.content_length, static_cast<std::int64_t>(content.size()));
    // Compares inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(got.body == content) << "body of " << got.body.size() << " bytes differs";
  }

  // HEAD: the length without the body.
  auto conn = TestConn::Dial(mirror.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("HEAD /bucket/big/9mib.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // The answer announces 9437184 bytes but none follow, so the reader has to know not to wait for
  // them.
  auto head = conn->ReadResponse(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("content-length"), std::to_string(9u << 20));
}

TEST_F(MirrorServerTest, MissingFoldersAndKeysOutsideTheRootAre404) {
  Put("a.txt", "inside");
  Put("dir/b.txt", "inside too");
  WriteFile(dir_ / "outside.txt", "SECRET");
  fs::create_symlink(dir_ / "outside.txt", root_ + "/link-out");
  MirrorServer mirror(root_);

  // Sent over a raw connection exactly as written, since a URL client may resolve dot segments
  // before sending. "/bucket/./a.txt" and "/bucket//a.txt" would reach an existing file if the
  // path were normalised, yet only the exact key counts.
  const std::vector<std::string> targets = {
      "/bucket/missing.txt",
      "/bucket/dir",
      "/bucket/dir/",
      "/bucket/../outside.txt",
      "/bucket/%2e%2e/outside.txt",
      "/bucket/dir/../../outside.txt",
      "/bucket/./a.txt",
      "/bucket//a.txt",
      "/bucket/link-out",
      "/other/a.txt",
      "/",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    auto conn = TestConn::Dial(mirror.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(httpserver::testing::Get(target)));
    auto resp = conn->ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 404);
    EXPECT_EQ(resp->body.find("SECRET"), std::string::npos);
  }
}

TEST_F(MirrorServerTest, StatusKnobAnswersExactlyThatPathUntilCleared) {
  Put("a.txt", "a");
  Put("b.txt", "b");
  MirrorServer mirror(root_);
  mirror.SetStatus("/bucket", 503);
  mirror.SetStatus("/bucket/a.txt", 403);

  // The 503 on "/bucket" must not spread to paths below it, so b.txt still answers 200.
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 503}, {"/a.txt", 403}, {"/b.txt", 200}};
  for (const auto& [suffix, status] : cases) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(Fetch(mirror.url() + suffix).status, status);
  }

  // Status 0 removes the override, and the file is served again.
  mirror.SetStatus("/bucket/a.txt", 0);
  Fetched a = Fetch(mirror.url() + "/a.txt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "a");
}

TEST_F(MirrorServerTest, ListingBodyKnobReplacesTheListingUntilReset) {
  Put("a.txt", "a");
  MirrorServer mirror(root_);
  mirror.SetListingBody("this is not XML <");
  Fetched got = Fetch(mirror.url());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "this is not XML <");

  mirror.SetListingBody(std::nullopt);
  ASSERT_EQ(List(mirror).size(), 1u);
}

TEST_F(MirrorServerTest, EtagAndSizeKnobsChangeOnlyTheListing) {
  Put("a.txt", "real a");
  Put("b.txt", "real b");
  MirrorServer mirror(root_);
  // This knob takes the object key, unlike SetStatus, which takes the request path. The value
  // includes the quotes, as it appears in the listing.
  mirror.SetEtag("a.txt", "\"00000000000000000000000000000000-3\"");
  mirror.SetSize("a.txt", 123456789);

  auto listed = ByKey(List(mirror));
  EXPECT_EQ(listed["a.txt"].etag, "\"00000000000000000000000000000000-3\"");
  EXPECT_EQ(listed["a.txt"].size, "123456789");
  EXPECT_EQ(listed["b.txt"].etag, "\"" + ExpectedEtag("real b") + "\"");
  EXPECT_EQ(listed["b.txt"].size, "6");

  Fetched a = Fetch(mirror.url() + "/a.txt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "real a");
  EXPECT_EQ(a.content_length, 6);
}

TEST_F(MirrorServerTest, RequestCountCountsEveryRequestOfAPath) {
  Put("a.txt", "a");
  MirrorServer mirror(root_);
  mirror.SetStatus("/bucket/failing", 500);
  Fetch(mirror.url());
  Fetch(mirror.url());
  Fetch(mirror.url() + "/a.txt");
  Fetch(mirror.url() + "/missing");
  Fetch(mirror.url() + "/failing");

  // Requests answered with 404 or a forced 500 count too, and a path never asked for reads 0.
  const std::vector<std::pair<std::string, int>> cases = {{"/bucket", 2},
                                                          {"/bucket/a.txt", 1},
                                                          {"/bucket/missing", 1},
                                                          {"/bucket/failing", 1},
                                                          {"/bucket/never", 0}};
  for (const auto& [path, count] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(mirror.RequestCount(path), count);
  }
}

TEST_F(MirrorServerTest, HangKnobHoldsTheAnswerUntilCleared) {
  Put("a.txt", "held");
  Put("b.txt", "free");
  MirrorServer mirror(root_);
  mirror.SetHang("/bucket/a.txt");

  auto held = TestConn::Dial(mirror.port(), 300ms);
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->Send(httpserver::testing::Get("/bucket/a.txt")));
  EXPECT_FALSE(held->ReadResponse());
  EXPECT_TRUE(held->timed_out());
  // The request is counted on arrival, before any answer is sent; the tests below rely on this to
  // know that a request is hanging.
  EXPECT_EQ(mirror.RequestCount("/bucket/a.txt"), 1);

  EXPECT_EQ(Fetch(mirror.url() + "/b.txt").body, "free");  // other paths are served meanwhile

  // Raises the 300 ms receive timeout to 10 s before the release, so that a slow machine does not
  // fail the second read. The same connection is kept to show that the original request gets its
  // answer.
  timeval tv{10, 0};
  ::setsockopt(held->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  mirror.SetHang("/bucket/a.txt", false);
  auto resp = held->ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "held");
}

TEST_F(MirrorServerTest, HungRequestEndsByClientTimeoutAndStopIsPrompt) {
  MirrorServer mirror(root_);
  mirror.SetHang("/bucket");

  Fetched timed_out = Fetch(mirror.url(), 300ms);
  EXPECT_EQ(timed_out.status, 0);
  EXPECT_FALSE(timed_out.error.ok()) << "a hung listing was answered";

  // A second request stays hanging while the server stops.
  auto waiting = TestConn::Dial(mirror.port());
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->Send(httpserver::testing::Get("/bucket")));
  // The timed-out fetch was the first request, so a count of 2 means the second one has arrived.
  // Without this wait Stop could run before anything hangs.
  ASSERT_TRUE(httpserver::testing::WaitUntil([&] { return mirror.RequestCount("/bucket") == 2; }));

  // Runs on another thread so that wait_for can measure how long Stop takes.
  auto stopped = std::async(std::launch::async, [&] { mirror.Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "Stop waits for a hung request";
  EXPECT_TRUE(waiting->WaitClosed());
  EXPECT_EQ(TestConn::Dial(mirror.port()), nullptr);
  mirror.Stop();  // twice is harmless
}

TEST_F(MirrorServerTest, DestructorEndsHungRequests) {
  int port = 0;
  std::unique_ptr<TestConn> waiting;
  // The server is local to the lambda, so the future becomes ready only after its destructor has
  // finished. The port and the connection live outside to be examined afterwards.
  auto destroyed = std::async(std::launch::async, [&] {
    MirrorServer mirror(root_);
    port = mirror.port();
    mirror.SetHang("/bucket");
    waiting = TestConn::Dial(port);
    if (!waiting || !waiting->Send(httpserver::testing::Get("/bucket"))) return false;
    // Leaves the scope only once the request has arrived, so the destructor really meets a hanging
    // one.
    return httpserver::testing::WaitUntil([&] { return mirror.RequestCount("/bucket") == 1; });
  });
  ASSERT_EQ(destroyed.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(destroyed.get());
  EXPECT_TRUE(waiting->WaitClosed());
  EXPECT_EQ(TestConn::Dial(port), nullptr);
}

}  // namespace
}  // namespace tarvo::testing
