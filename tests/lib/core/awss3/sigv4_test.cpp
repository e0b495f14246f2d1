#include "lib/core/awss3/sigv4.h"

#include <gtest/gtest.h>

namespace tarvo::awss3::sigv4 {
namespace {

// AWS's worked examples for S3 (Signature Version 4, "Authenticating requests: using the
// Authorization header"): bucket examplebucket in us-east-1 at 20130524T000000Z.
const Credentials kExampleCreds{.access_key_id = "AKIAIOSFODNN7EXAMPLE",
                                .secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
const Scope kExampleScope{.amz_date = "20130524T000000Z", .region = "us-east-1", .service = "s3"};

Request GetObjectExample() {
  return Request{.method = "GET",
                 .canonical_uri = "/test.txt",
                 .canonical_query = "",
                 .headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                             {"Range", "bytes=0-9"},
                             {"x-amz-content-sha256", std::string(kEmptyPayloadHash)},
                             {"x-amz-date", "20130524T000000Z"}},
                 .payload_hash = std::string(kEmptyPayloadHash)};
}

TEST(SigV4Test, GetObjectWorkedExample) {
  Request r = GetObjectExample();
  EXPECT_EQ(
      CanonicalRequest(r),
      "GET\n/test.txt\n\n"
      "host:examplebucket.s3.amazonaws.com\n"
      "range:bytes=0-9\n"
      "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
      "x-amz-date:20130524T000000Z\n\n"
      "host;range;x-amz-content-sha256;x-amz-date\n"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(StringToSign(kExampleScope, CanonicalRequest(r)),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(Signature(kExampleCreds, kExampleScope, r),
            "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(Authorization(kExampleCreds, kExampleScope, r),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4Test, ListObjectsWorkedExampleWithQueryInAnyOrder) {
  // The example's query is "max-keys=2&prefix=J"; the parameters come here the other way round.
  Request r{.method = "GET",
            .canonical_uri = "/",
            .canonical_query = CanonicalQuery({{"prefix", "J"}, {"max-keys", "2"}}),
            .headers = {{"x-amz-date", "20130524T000000Z"},
                        {"Host", "examplebucket.s3.amazonaws.com"},
                        {"x-amz-content-sha256", std::string(kEmptyPayloadHash)}},
            .payload_hash = std::string(kEmptyPayloadHash)};
  EXPECT_EQ(r.canonical_query, "max-keys=2&prefix=J");
  EXPECT_EQ(Signature(kExampleCreds, kExampleScope, r),
            "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(SigV4Test, EveryPartOfTheRequestChangesTheSignature) {
  const std::string base = Signature(kExampleCreds, kExampleScope, GetObjectExample());
  struct Case {
    const char* name;
    void (*change)(Request&, Credentials&, Scope&);
  } cases[] = {
      {"method", [](Request& r, Credentials&, Scope&) { r.method = "HEAD"; }},
      {"uri", [](Request& r, Credentials&, Scope&) { r.canonical_uri = "/test.txt2"; }},
      {"query", [](Request& r, Credentials&, Scope&) { r.canonical_query = "a=b"; }},
      {"header value", [](Request& r, Credentials&, Scope&) { r.headers[1].second = "bytes=0-8"; }},
      {"payload", [](Request& r, Credentials&, Scope&) { r.payload_hash = Sha256Hex("x"); }},
      {"secret", [](Request&, Credentials& c, Scope&) { c.secret_access_key += "x"; }},
      {"region", [](Request&, Credentials&, Scope& s) { s.region = "eu-central-1"; }},
      {"date", [](Request&, Credentials&, Scope& s) { s.amz_date = "20130525T000000Z"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = GetObjectExample();
    Credentials creds = kExampleCreds;
    Scope scope = kExampleScope;
    c.change(r, creds, scope);
    EXPECT_NE(Signature(creds, scope, r), base);
  }
}

TEST(SigV4Test, CanonicalHeadersAreLowerCasedTrimmedAndSorted) {
  Request r{
      .method = "GET",
      .canonical_uri = "/",
      .headers = {{"X-Amz-Date", "20130524T000000Z"}, {"My-Header", "  a   b  c "}, {"Host", "h"}},
      .payload_hash = std::string(kEmptyPayloadHash)};
  EXPECT_EQ(SignedHeaders(r.headers), "host;my-header;x-amz-date");
  EXPECT_EQ(CanonicalRequest(r),
            "GET\n/\n\nhost:h\nmy-header:a b c\nx-amz-date:20130524T000000Z\n\n"
            "host;my-header;x-amz-date\n" +
                std::string(kEmptyPayloadHash));
}

TEST(SigV4Test, UriEncode) {
  struct Case {
    std::string in;
    bool keep_slash;
    std::string want;
  } cases[] = {
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"a b+c", false, "a%20b%2Bc"},
      {"x=y&z", false, "x%3Dy%26z"},
      {"a/b", false, "a%2Fb"},
      {"a/b", true, "a/b"},
      {"test/ä & ö.zip", true, "test/%C3%A4%20%26%20%C3%B6.zip"},
      {"100%", true, "100%25"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UriEncode(c.in, c.keep_slash), c.want);
  }
}

TEST(SigV4Test, CanonicalQuery) {
  struct Case {
    const char* name;
    Params in;
    std::string want;
  } cases[] = {
      {"empty", {}, ""},
      {"sorted by name",
       {{"prefix", "test"}, {"list-type", "2"}, {"continuation-token", "t"}, {"max-keys", "3"}},
       "continuation-token=t&list-type=2&max-keys=3&prefix=test"},
      {"continuation token of base64",
       {{"list-type", "2"}, {"continuation-token", "1EhN+g5y/pNeT=="}},
       "continuation-token=1EhN%2Bg5y%2FpNeT%3D%3D&list-type=2"},
      {"empty value", {{"prefix", ""}}, "prefix="},
      {"names encoded before sorting", {{"b", "1"}, {"a b", "2"}, {"a", "3"}}, "a=3&a%20b=2&b=1"},
      {"same name sorted by value", {{"k", "b"}, {"k", "a"}}, "k=a&k=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CanonicalQuery(c.in), c.want);
  }
}

TEST(SigV4Test, Sha256AndAmzDate) {
  EXPECT_EQ(Sha256Hex(""), kEmptyPayloadHash);
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(AmzDate(std::chrono::system_clock::from_time_t(1369353600)), "20130524T000000Z");
  EXPECT_EQ(AmzDate(std::chrono::system_clock::from_time_t(1369353600) +
                    std::chrono::milliseconds(62999)),
            "20130524T000102Z");
}

}  // namespace
}  // namespace tarvo::awss3::sigv4
