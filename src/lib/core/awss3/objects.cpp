#include "lib/core/awss3/objects.h"

#include <fmt/format.h>
#include <strings.h>

#include <charconv>
#include <cstdio>
#include <pugixml.hpp>

#include "lib/core/awss3/request.h"
#include "lib/core/awss3/times.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/quote.h"

namespace tarvo::awss3 {
namespace {

// A listing page is at most 1000 objects of a few hundred bytes each.
constexpr std::size_t kMaxListingBytes = std::size_t(16) << 20;

Result<Object> ParseContents(const pugi::xml_node& c) {
  Object o;
  o.key = c.child_value("Key");
  o.etag = c.child_value("ETag");
  o.storage_class = c.child_value("StorageClass");
  std::string_view modified = c.child_value("LastModified");
  auto t = ParseIsoTime(modified);
  if (!t) {
    return Fail(Errorf("invalid listing: LastModified {} of {}", utils::Quote(modified),
                       utils::Quote(o.key)));
  }
  o.last_modified = *t;
  std::string_view size = c.child_value("Size");
  auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), o.size);
  if (size.empty() || ec != std::errc() || end != size.data() + size.size() || o.size < 0) {
    return Fail(Errorf("invalid listing: Size {} of {}", utils::Quote(size), utils::Quote(o.key)));
  }
  return o;
}

const std::string* Header(const httpclient::Response& r, const char* name) {
  for (const auto& [k, v] : r.headers) {
    if (strcasecmp(k.c_str(), name) == 0) return &v;
  }
  return nullptr;
}

}  // namespace

Result<ObjectPage> ParseObjectPage(const std::string& xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) return Fail(Errorf("invalid listing: {}", parsed.description()));
  pugi::xml_node root = doc.child("ListBucketResult");
  if (!root) return Fail(Error::New("invalid listing: no ListBucketResult element"));
  ObjectPage page;
  for (pugi::xml_node c : root.children("Contents")) {
    auto o = ParseContents(c);
    if (!o) return Fail(o.error());
    page.objects.push_back(std::move(*o));
  }
  if (std::string_view(root.child_value("IsTruncated")) == "true") {
    page.next_continuation_token = root.child_value("NextContinuationToken");
    // Without a token the next page cannot be asked for; going on would repeat this one.
    if (page.next_continuation_token.empty()) {
      return Fail(Error::New("invalid listing: truncated without NextContinuationToken"));
    }
  }
  return page;
}

Result<ObjectPage> ListObjectsPage(const Context& ctx, const Session& s, const std::string& bucket,
                                   const std::string& prefix, const std::string& continuation_token,
                                   int max_keys) {
  S3Request r{.bucket = bucket, .query = {{"list-type", "2"}}};
  if (!prefix.empty()) r.query.emplace_back("prefix", prefix);
  if (!continuation_token.empty()) r.query.emplace_back("continuation-token", continuation_token);
  if (max_keys > 0) r.query.emplace_back("max-keys", std::to_string(max_keys));
  auto answer = Send(ctx, s, r);
  if (!answer) return Fail(answer.error());
  if (answer->status_code / 100 != 2) return Fail(AnswerError(*answer));
  auto xml = httpclient::ReadAll(*answer->body, kMaxListingBytes);
  if (!xml) return Fail(xml.error());
  return ParseObjectPage(*xml);
}

Result<std::vector<Object>> ListObjects(const Context& ctx, const Session& s,
                                        const std::string& bucket, const std::string& prefix,
                                        int max_keys) {
  std::vector<Object> all;
  std::string token;
  do {
    auto page = ListObjectsPage(ctx, s, bucket, prefix, token, max_keys);
    if (!page) return Fail(page.error());
    std::move(page->objects.begin(), page->objects.end(), std::back_inserter(all));
    if (!page->next_continuation_token.empty() && page->next_continuation_token == token) {
      return Fail(Error::New("invalid listing: the continuation token does not advance"));
    }
    token = std::move(page->next_continuation_token);
  } while (!token.empty());
  log::Debugf("listed {} objects of bucket {} under {}", all.size(), bucket, utils::Quote(prefix));
  return all;
}

const Error& ErrPreconditionFailed() {
  static const Error err = Error::New("PreconditionFailed");
  return err;
}

Result<ObjectBody> GetObject(const Context& ctx, const Session& s, const std::string& bucket,
                             const std::string& key, const GetOptions& options) {
  if (key.empty()) return Fail(Error::New("empty object key"));
  S3Request request{.bucket = bucket, .key = key};
  if (options.offset > 0)
    request.extra_headers.emplace_back("Range", fmt::format("bytes={}-", options.offset));
  if (!options.if_match.empty()) request.extra_headers.emplace_back("If-Match", options.if_match);
  auto answer = Send(ctx, s, request);
  if (!answer) return Fail(answer.error());
  if (answer->status_code == 412) {
    Error why = AnswerError(*answer);
    return Fail(WrapErrorf(ErrPreconditionFailed(), "{}", why));
  }
  if (answer->status_code / 100 != 2) return Fail(AnswerError(*answer));
  ObjectBody out;
  const std::string* modified = Header(*answer, "Last-Modified");
  auto t = modified ? ParseHttpDate(*modified) : std::nullopt;
  if (!t) {
    return Fail(Errorf("invalid Last-Modified header {} of {}",
                       utils::Quote(modified ? *modified : ""), utils::Quote(key)));
  }
  out.last_modified = *t;
  if (const std::string* etag = Header(*answer, "ETag")) out.etag = *etag;
  out.content_length = answer->content_length;
  out.status = answer->status_code;
  if (answer->status_code == 206) {
    // "bytes 100-199/200"
    const std::string* range = Header(*answer, "Content-Range");
    long long first = -1, last = -1, total = -1;
    if (range == nullptr ||
        std::sscanf(range->c_str(), "bytes %lld-%lld/%lld", &first, &last, &total) < 2) {
      answer->body->Close();
      return Fail(Errorf("invalid Content-Range header {} of {}", utils::Quote(range ? *range : ""),
                         utils::Quote(key)));
    }
    out.offset = first;
    out.total = total;
  }
  out.body = std::move(answer->body);
  return out;
}

}  // namespace tarvo::awss3
