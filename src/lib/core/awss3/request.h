// Signed requests to the object store: addressing, SigV4 headers and S3's error answers.
//
// The object operations (objects.h) are built on these; tests use them to put objects into a
// local S3-compatible server.
#pragma once

#include <string>

#include "lib/core/awss3/session.h"
#include "lib/core/awss3/sigv4.h"
#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"
#include "lib/microservice/transport/http/client.h"

namespace tarvo::awss3 {

struct S3Request {
  std::string method = "GET";
  std::string bucket{};
  std::string key{};      // empty: the bucket itself (listings)
  sigv4::Params query{};  // sent in canonical order
  std::string body{};
  // Sent as they are, outside the signature (Range, If-Match).
  httpclient::HeaderList extra_headers{};
};

// Where a request goes: the URL, the Host header and the canonical URI of its signature.
struct Address {
  std::string url;
  std::string host;
  std::string canonical_uri;
};

// Path-style (<endpoint>/<bucket>/<key>) when the session asks for it, and also when the bucket
// name cannot be a host-name label under TLS (dots, upper case, underscores: the certificate
// of *.s3.<region>.amazonaws.com would not match); virtual-hosted otherwise. Keys are
// percent-encoded byte for byte with "/" kept.
Address AddressOf(const Session& s, const std::string& bucket, const std::string& key,
                  const sigv4::Params& query);

// Sends `r` signed with the session's credentials at the current time, bound to `ctx`. Redirects
// are not followed (a signature is bound to its host) and the body is passed on as stored, never
// decoded. An answer of any status is a success; transport failures and cancellation are errors.
Result<httpclient::Response> Send(const Context& ctx, const Session& s, const S3Request& r);

// The error of a non-2xx answer, from S3's XML error body (read up to 1 MiB):
// "NoSuchKey: The specified key does not exist. (status code: 404)". Without such a body the
// reason phrase stands in: "Forbidden: Forbidden (status code: 403)".
Error AnswerError(httpclient::Response& answer);

}  // namespace tarvo::awss3
