// AWS Signature Version 4, the pieces S3 needs: canonical request, string to sign, signing key,
// signature and the Authorization header.
//
// Everything here is a pure function of its input, so it can be checked against AWS's worked
// examples; the caller supplies the time stamp and the exact header values it sends.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::awss3::sigv4 {

using Params = std::vector<std::pair<std::string, std::string>>;

// SHA-256 of the empty payload, the x-amz-content-sha256 of every body-less request.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// RFC 3986 percent-encoding: every byte but A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex);
// "/" is kept when `keep_slash` (object keys in a path).
std::string UriEncode(std::string_view s, bool keep_slash);

// The canonical query string: each name and value percent-encoded, pairs sorted by encoded
// name and then encoded value, joined as "name=value&...". A request must send its query in
// exactly this form, since the signature covers it byte for byte.
std::string CanonicalQuery(const Params& params);

// Lower-case hex of the SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

struct Request {
  std::string method{};           // "GET"
  std::string canonical_uri{};    // the path as sent, already percent-encoded: "/bucket/key"
  std::string canonical_query{};  // CanonicalQuery of the parameters; may be empty
  Params headers{};               // every signed header as sent (host and x-amz-date included)
  std::string payload_hash{};     // hex SHA-256 of the body
};

struct Credentials {
  std::string access_key_id{};
  std::string secret_access_key{};
};

struct Scope {
  std::string amz_date{};  // "20130524T000000Z"
  std::string region{};    // "us-east-1"
  std::string service{};   // "s3"
  std::string Date() const { return amz_date.substr(0, 8); }
  // "20130524/us-east-1/s3/aws4_request"
  std::string CredentialScope() const;
};

// "host;range;x-amz-date": the header names lower-cased, sorted, joined with ";".
std::string SignedHeaders(const Params& headers);

// Method, URI, query, canonical headers (lower-case names, trimmed values with inner runs of
// blanks squeezed, sorted by name), signed header names and payload hash, one per line.
std::string CanonicalRequest(const Request& r);

// "AWS4-HMAC-SHA256", the time stamp, the credential scope and the hex SHA-256 of the
// canonical request, one per line.
std::string StringToSign(const Scope& scope, std::string_view canonical_request);

// HMAC chain of "AWS4" + secret over date, region, service and "aws4_request" (raw bytes).
std::string SigningKey(std::string_view secret_access_key, const Scope& scope);

// Lower-case hex HMAC-SHA256 of the string to sign under the signing key.
std::string Signature(const Credentials& creds, const Scope& scope, const Request& r);

// "AWS4-HMAC-SHA256 Credential=<id>/<scope>, SignedHeaders=<names>, Signature=<hex>".
std::string Authorization(const Credentials& creds, const Scope& scope, const Request& r);

// "20130524T000000Z": `t` in UTC, whole seconds.
std::string AmzDate(std::chrono::system_clock::time_point t);

}  // namespace tarvo::awss3::sigv4
