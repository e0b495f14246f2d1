// Listing and reading objects of a real S3-compatible server (s3rver) on loopback.
#include "lib/core/awss3/objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "testutil/s3rver.h"

namespace tarvo::awss3 {
namespace {

using std::chrono::system_clock;

class AwsObjectsTest : public testing::S3rverTest {
 protected:
  // No test here puts anything into "empty", so it serves as a bucket that exists but has no
  // objects.
  std::vector<std::string> Buckets() const override { return {"builds", "empty"}; }
};

// Keeps the listing's order, so comparing the result checks the order as well as the names.
std::vector<std::string> Keys(const std::vector<Object>& objects) {
  std::vector<std::string> keys;
  for (const auto& o : objects) keys.push_back(o.key);
  return keys;
}

TEST_F(AwsObjectsTest, ListsEveryPageUnderThePrefix) {
  // The names hold characters with a meaning in URLs, queries or XML. "pct%41" must come back as
  // it is: decoding it once too often would give "pctA".
  std::vector<std::string> test_keys = {
      "test/builds/a b+c/1.0/darwin/amd64/a b+c.zip",
      "test/builds/eq=amp&/1.0/darwin/amd64/x.zip",
      "test/builds/pct%41/2/darwin/amd64/y.zip",
      "test/builds/t~i-l_d.e/3/darwin/amd64/z.zip",
      "test/builds/umlaut-äö/1/darwin/amd64/u.zip",
      "test/installer2_darwin",
      "test/q?uery#frag",
  };
  std::vector<std::string> production_keys = {"production/builds/a/1/darwin/amd64/a.zip",
                                              "production/installer2_darwin"};
  // Rounded down because a reported time may be cut to whole seconds: an object stored at
  // 12:00:00.7 and reported as 12:00:00 would otherwise seem older than the test.
  auto before = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  for (const auto& k : production_keys) ASSERT_TRUE(s3_.Put("builds", k, "p:" + k));
  // Stored in reverse, so a listing in order of insertion would not pass.
  for (auto it = test_keys.rbegin(); it != test_keys.rend(); ++it) {
    ASSERT_TRUE(s3_.Put("builds", *it, "t:" + *it));
  }
  auto after = system_clock::now();
  std::sort(test_keys.begin(), test_keys.end());  // S3 lists in byte order of the keys

  // Seven keys make 7 pages of one, 4 pages of two with a short last one, 3 pages of three, or a
  // single page. The joined result must not depend on this.
  for (int page_size : {1, 2, 3, 1000}) {
    SCOPED_TRACE(page_size);
    auto listed = ListObjects(Context(), s3_.session(), "builds", "test", page_size);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(Keys(*listed), test_keys);
    for (const auto& o : *listed) {
      SCOPED_TRACE(o.key);
      // The content is "t:" followed by the key, hence two bytes more than the key.
      EXPECT_EQ(o.size, static_cast<std::int64_t>(o.key.size() + 2));
      EXPECT_EQ(o.storage_class, "STANDARD");
      // At least two characters, so that the first and the last quote are not the same one.
      ASSERT_GE(o.etag.size(), 2u);
      EXPECT_EQ(o.etag.front(), '"');
      EXPECT_EQ(o.etag.back(), '"');
      EXPECT_GE(o.last_modified, before);
      EXPECT_LE(o.last_modified, after);
    }
  }

  auto production = ListObjects(Context(), s3_.session(), "builds", "production", 1);
  ASSERT_TRUE(production) << production.error().text();
  EXPECT_EQ(Keys(*production), production_keys);

  // An empty prefix matches both groups: nine keys in pages of 4, 4 and 1.
  auto everything = ListObjects(Context(), s3_.session(), "builds", "", 4);
  ASSERT_TRUE(everything) << everything.error().text();
  EXPECT_EQ(everything->size(), test_keys.size() + production_keys.size());
}

TEST_F(AwsObjectsTest, OnePageAndItsContinuationToken) {
  for (const char* k : {"cert/a", "cert/b", "cert/keystore.p12"})
    ASSERT_TRUE(s3_.Put("builds", k, k));
  // An empty token asks for the first page. Three keys match and the limit is two, so a token for
  // the rest must come back.
  auto first = ListObjectsPage(Context(), s3_.session(), "builds", "cert/", "", 2);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(Keys(first->objects), (std::vector<std::string>{"cert/a", "cert/b"}));
  ASSERT_FALSE(first->next_continuation_token.empty());
  auto second = ListObjectsPage(Context(), s3_.session(), "builds", "cert/",
                                first->next_continuation_token, 2);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(Keys(second->objects), (std::vector<std::string>{"cert/keystore.p12"}));
  // An empty token marks the last page; a caller looping over pages stops here.
  EXPECT_TRUE(second->next_continuation_token.empty());
}

TEST_F(AwsObjectsTest, NothingToList) {
  ASSERT_TRUE(s3_.Put("builds", "production/x", "x"));
  // Finding nothing is a success with an empty list, not an error. A prefix is compared as plain
  // text: "production/x" does not begin with "productionx".
  struct Case {
    std::string bucket, prefix;
  } cases[] = {{"empty", ""}, {"empty", "test"}, {"builds", "test"}, {"builds", "productionx"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bucket + " " + c.prefix);
    auto listed = ListObjects(Context(), s3_.session(), c.bucket, c.prefix);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_TRUE(listed->empty());
  }
}

TEST_F(AwsObjectsTest, RefusedRequests) {
  ASSERT_TRUE(s3_.Put("builds", "test/k", "content"));
  // A copy in which just the key id is changed, to one the server does not know.
  Session wrong_key = s3_.session();
  wrong_key.access_key_id = "NOT-S3RVER";
  const std::string kBadKey =
      "InvalidAccessKeyId: The AWS Access Key Id you provided does not exist in our records. "
      "(status code: 403)";
  struct Case {
    const char* name;
    Session session;
    std::string bucket, key, want;
  } cases[] = {
      {"unknown bucket", s3_.session(), "nobucket", "test/k",
       "NoSuchBucket: The specified bucket does not exist (status code: 404)"},
      {"bad credentials", wrong_key, "builds", "test/k", kBadKey},
  };
  // Listing and reading must report the same text for the same cause, so one `want` serves both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = ListObjects(Context(), c.session, c.bucket, "test");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(), c.want);
    auto object = GetObject(Context(), c.session, c.bucket, c.key);
    ASSERT_FALSE(object);
    EXPECT_EQ(object.error().text(), c.want);
  }
}

TEST_F(AwsObjectsTest, GetObjectStreamsTheContent) {
  // Larger than the transfer's buffer, with every byte value.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // The values begin 0, 16, 32, 49 and repeat after 2048 bytes, taking in all 256 byte values.
  // Lost or shifted data would normally break the pattern.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 3);
  ASSERT_TRUE(s3_.Put("builds", "test/builds/big file+.zip", content));
  auto listed = ListObjects(Context(), s3_.session(), "builds", "test/builds/big");
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);

  auto object = GetObject(Context(), s3_.session(), "builds", "test/builds/big file+.zip");
  ASSERT_TRUE(object) << object.error().text();
  EXPECT_EQ(object->content_length, static_cast<std::int64_t>(content.size()));
  // The listing gives the time and tag in XML, this answer gives them in headers; both must be
  // read to the same values.
  EXPECT_EQ(object->last_modified, (*listed)[0].last_modified);
  EXPECT_EQ(object->etag, (*listed)[0].etag);
  std::string got;
  // 1000 does not divide the size, so the end of the content does not fall on a full buffer. At
  // least 3146 reads are needed; the limit of 10000 keeps a body that fails to end from hanging
  // the test.
  char buf[1000];
  for (int reads = 0; reads < 10000; ++reads) {
    auto n = object->body->Read(buf);
    ASSERT_TRUE(n) << n.error().text();
    // Zero bytes mean the end of the body; a failed read is an error in `n` instead.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  // Compared as a bool because EXPECT_EQ would print both strings of 3 MiB on a failure.
  EXPECT_TRUE(got == content) << "got " << got.size() << " bytes";
}

TEST_F(AwsObjectsTest, MissingKey) {
  auto object = GetObject(Context(), s3_.session(), "builds", "test/missing.zip");
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().text(),
            "NoSuchKey: The specified key does not exist. (status code: 404)");
}

}  // namespace
}  // namespace tarvo::awss3
