// Listing and reading the objects of a bucket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/awss3/session.h"
#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"
#include "lib/microservice/transport/http/client.h"

namespace tarvo::awss3 {

struct Object {
  std::string key;
  std::chrono::system_clock::time_point last_modified;
  std::string etag;  // as S3 gives it, with its quotes
  std::int64_t size = 0;
  std::string storage_class;
};

struct ObjectPage {
  std::vector<Object> objects;          // in the order received
  std::string next_continuation_token;  // empty on the last page
};

// Decodes the XML of one ListObjectsV2 answer: the `Contents` of its `ListBucketResult` in
// document order, and the continuation token when `IsTruncated` is "true". Errors: "invalid
// listing: ..." (bad XML, another root, an unreadable LastModified or Size, a truncated page
// without a token).
Result<ObjectPage> ParseObjectPage(const std::string& xml);

// One page of ListObjectsV2: at most `max_keys` objects of `bucket` whose keys begin with
// `prefix` (empty: all), after `continuation_token` (empty: from the start). Errors: a transport
// failure or cancellation, S3's error answer (see AnswerError in request.h), or a listing that
// cannot be read ("invalid listing: ...").
Result<ObjectPage> ListObjectsPage(const Context& ctx, const Session& s, const std::string& bucket,
                                   const std::string& prefix,
                                   const std::string& continuation_token = "", int max_keys = 1000);

// Every object of `bucket` under `prefix`, all pages read through their continuation tokens, in
// the order received. `max_keys` is the page size (for tests). Errors as ListObjectsPage.
Result<std::vector<Object>> ListObjects(const Context& ctx, const Session& s,
                                        const std::string& bucket, const std::string& prefix,
                                        int max_keys = 1000);

struct ObjectBody {
  std::chrono::system_clock::time_point last_modified;
  std::int64_t content_length = -1;  // -1 when the answer does not say
  std::string etag;
  int status = 200;         // 206 for a part (GetOptions::offset)
  std::int64_t offset = 0;  // where the body begins in the object (from Content-Range)
  std::int64_t total = -1;  // the object's size when a part's Content-Range says it
  std::unique_ptr<httpclient::BodyReader> body;  // never null on success; streams the content
};

// A part of an object, from `offset` to its end, and a condition on its entity tag.
struct GetOptions {
  std::int64_t offset = 0;  // > 0: "Range: bytes=<offset>-"
  std::string if_match;     // not empty: "If-Match", so a changed object is refused with 412
};

// "PreconditionFailed": the object's entity tag is no longer the one of GetOptions::if_match
// (status 412). Compared by identity; the returned error wraps it.
const Error& ErrPreconditionFailed();

// GET of one object. Returns once the answer's header has arrived; the content then streams
// through `body` (never held whole), byte for byte as stored. Errors: a transport failure or
// cancellation, S3's error answer for a non-2xx status ("NoSuchKey: The specified key does not
// exist. (status code: 404)"), an empty key, or an answer without a readable Last-Modified.
Result<ObjectBody> GetObject(const Context& ctx, const Session& s, const std::string& bucket,
                             const std::string& key, const GetOptions& options = {});

}  // namespace tarvo::awss3
