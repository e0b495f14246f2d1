/*
 * Checks how build settings become a session, and how a session, a bucket and a key become the
 * address of a request. The session decides the form of that address: its endpoint gives scheme
 * and host, and `path_style` tells whether the bucket goes into the path or in front of the host.
 * The tests start no server and compare the computed values alone.
 */
#include "lib/core/awss3/session.h"

#include <gtest/gtest.h>

#include "lib/core/awss3/request.h"

namespace tarvo::awss3 {
namespace {

// Just the credentials are set, so region and endpoint keep their defaults and each test changes
// only what it is about.
build::Settings WithCredentials() {
  build::Settings s;
  s.AwsAccessKeyId = "AKID";
  s.AwsSecretAccessKey = "very-secret";
  return s;
}

// The download tests store their object under this same key as a literal, so a new name has to be
// changed there too.
TEST(AwsSessionTest, KeyStoreName) { EXPECT_EQ(AwsKeyStoreFileName(), "cert/keystore.p12"); }

TEST(AwsSessionTest, RegionalEndpointWithVirtualHostedAddressing) {
  // With no endpoint set, it is built from the region.
  auto s = AwsSessionForDownload(WithCredentials());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->region, "eu-central-1");
  EXPECT_EQ(s->access_key_id, "AKID");
  EXPECT_EQ(s->secret_access_key, "very-secret");
  EXPECT_EQ(s->endpoint, "https://s3.eu-central-1.amazonaws.com");
  EXPECT_FALSE(s->path_style);
}

TEST(AwsSessionTest, EndpointSettingGivesPathStyle) {
  build::Settings settings = WithCredentials();
  settings.AwsRegion = "us-west-2";
  // The slash at the end must be dropped, because the path added later begins with one.
  settings.AwsEndpoint = "http://127.0.0.1:4568/";
  auto s = AwsSessionForDownload(settings);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->region, "us-west-2");
  EXPECT_EQ(s->endpoint, "http://127.0.0.1:4568");
  EXPECT_TRUE(s->path_style);
}

// Each case spoils one setting of an otherwise accepted set. The text "undefined" counts as a
// missing credential, just like an empty one.
TEST(AwsSessionTest, Refused) {
  struct Case {
    const char* name;
    void (*change)(build::Settings&);
    const char* want;
  } cases[] = {
      {"no access key id", [](build::Settings& s) { s.AwsAccessKeyId = ""; },
       "static credentials are empty"},
      {"undefined secret", [](build::Settings& s) { s.AwsSecretAccessKey = "undefined"; },
       "static credentials are empty"},
      {"no region", [](build::Settings& s) { s.AwsRegion = ""; }, "AwsRegion"},
      {"endpoint without scheme", [](build::Settings& s) { s.AwsEndpoint = "127.0.0.1:4568"; },
       "AwsEndpoint"},
      {"endpoint with query", [](build::Settings& s) { s.AwsEndpoint = "http://h?x=1"; },
       "AwsEndpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build::Settings settings = WithCredentials();
    c.change(settings);
    auto s = AwsSessionForDownload(settings);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find(c.want), std::string::npos) << s.error().text();
    // Error texts may end up in logs, so the secret must not appear in them.
    EXPECT_EQ(s.error().text().find("very-secret"), std::string::npos);
  }
}

TEST(AwsAddressTest, Addressing) {
  Session regional{.region = "eu-central-1", .endpoint = "https://s3.eu-central-1.amazonaws.com"};
  Session local{.region = "eu-central-1", .endpoint = "http://127.0.0.1:4568", .path_style = true};
  Session prefixed{.region = "r", .endpoint = "https://store.example:443/s3", .path_style = true};
  // A bucket with a dot stays out of the host name, since a wildcard certificate covers a single
  // label. The default port 443 stays in the URL but not in `host`, as HTTP clients leave it out
  // of the Host header, while 4568 is kept in both.
  struct Case {
    const char* name;
    Session session;
    std::string bucket, key;
    // May be given in any order: "prefix" before "list-type" comes out sorted in the URL.
    sigv4::Params query;
    Address want;
  } cases[] = {
      {"virtual-hosted object",
       regional,
       "builds",
       "test/a b+c.zip",
       {},
       {"https://builds.s3.eu-central-1.amazonaws.com/test/a%20b%2Bc.zip",
        "builds.s3.eu-central-1.amazonaws.com", "/test/a%20b%2Bc.zip"}},
      {"virtual-hosted listing",
       regional,
       "builds",
       "",
       {{"prefix", "test"}, {"list-type", "2"}},
       {"https://builds.s3.eu-central-1.amazonaws.com/?list-type=2&prefix=test",
        "builds.s3.eu-central-1.amazonaws.com", "/"}},
      {"dotted bucket over TLS is path-style",
       regional,
       "my.builds",
       "k",
       {},
       {"https://s3.eu-central-1.amazonaws.com/my.builds/k", "s3.eu-central-1.amazonaws.com",
        "/my.builds/k"}},
      {"path-style object",
       local,
       "builds",
       "cert/keystore.p12",
       {},
       {"http://127.0.0.1:4568/builds/cert/keystore.p12", "127.0.0.1:4568",
        "/builds/cert/keystore.p12"}},
      {"path-style listing",
       local,
       "builds",
       "",
       {{"list-type", "2"}},
       {"http://127.0.0.1:4568/builds?list-type=2", "127.0.0.1:4568", "/builds"}},
      {"endpoint path and default port",
       prefixed,
       "b",
       "x/../y",
       {},
       {"https://store.example:443/s3/b/x/../y", "store.example", "/s3/b/x/../y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Address a = AddressOf(c.session, c.bucket, c.key, c.query);
    EXPECT_EQ(a.url, c.want.url);
    EXPECT_EQ(a.host, c.want.host);
    // The signature covers this path, so it has to match the one in the URL, with dot segments
    // kept and an endpoint's own path in front.
    EXPECT_EQ(a.canonical_uri, c.want.canonical_uri);
  }
}

}  // namespace
}  // namespace tarvo::awss3
