/*
 * Turns an S3Request into a signed HTTP exchange. AddressOf splits the session's endpoint and
 * yields the URL, Host value and canonical URI together; Send hashes the body, signs those same
 * values and hands the result to httpclient::Do. What is signed has to equal what is sent, so URL
 * and signature are both built from one Address and one canonical query form. AnswerError is a
 * separate step for the caller, which reads the answer's body to build the error text.
 */
#include "lib/core/awss3/request.h"

#include <fmt/format.h>

#include <chrono>
#include <pugixml.hpp>

namespace tarvo::awss3 {
namespace {

struct BaseUrl {
  std::string scheme;     // "https"
  std::string authority;  // "s3.eu-central-1.amazonaws.com", "127.0.0.1:4568"
  std::string path;       // "" or "/prefix"
};

BaseUrl SplitEndpoint(const std::string& endpoint) {
  BaseUrl b;
  auto sep = endpoint.find("://");
  b.scheme = sep == std::string::npos ? "https" : endpoint.substr(0, sep);
  std::string rest = sep == std::string::npos ? endpoint : endpoint.substr(sep + 3);
  auto slash = rest.find('/');
  b.authority = rest.substr(0, slash);
  if (slash != std::string::npos) b.path = rest.substr(slash);
  while (b.path.ends_with('/')) b.path.pop_back();
  return b;
}

// The Host header libcurl would send: the authority without the scheme's default port.
std::string HostHeader(const BaseUrl& b) {
  // The colon is part of the suffix, so "host:8443" keeps its port; "host:80" loses it under http
  // but not under https.
  std::string_view default_port = b.scheme == "http" ? ":80" : ":443";
  if (b.authority.ends_with(default_port)) {
    return b.authority.substr(0, b.authority.size() - default_port.size());
  }
  return b.authority;
}

// A bucket name usable as a host-name label under TLS: lower-case letters, digits, hyphens.
bool HostCompatible(const std::string& bucket) {
  // 63 bytes is the DNS limit for one label, which may not begin or end with a hyphen.
  if (bucket.empty() || bucket.size() > 63 || bucket.front() == '-' || bucket.back() == '-') {
    return false;
  }
  for (char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::string ReasonPhrase(const httpclient::Response& answer) {
  std::string_view s = answer.status;  // "404 Not Found"
  auto sp = s.find(' ');
  return sp == std::string_view::npos ? std::string() : std::string(s.substr(sp + 1));
}

}  // namespace

Address AddressOf(const Session& s, const std::string& bucket, const std::string& key,
                  const sigv4::Params& query) {
  BaseUrl b = SplitEndpoint(s.endpoint);
  std::string encoded_key = sigv4::UriEncode(key, true);
  Address a;
  // Bucket "data" with key "a b/c" gives "/data/a%20b/c" here, and "/a%20b/c" under the host
  // "data.<authority>" in the other branch. An empty key ends as "/data" here and as "/" there.
  if (s.path_style || !HostCompatible(bucket)) {
    a.host = HostHeader(b);
    a.canonical_uri = b.path + "/" + sigv4::UriEncode(bucket, false);
    if (!key.empty()) a.canonical_uri += "/" + encoded_key;
    a.url = b.scheme + "://" + b.authority + a.canonical_uri;
  } else {
    b.authority = bucket + "." + b.authority;
    a.host = HostHeader(b);
    a.canonical_uri = b.path + "/" + encoded_key;
    a.url = b.scheme + "://" + b.authority + a.canonical_uri;
  }
  std::string q = sigv4::CanonicalQuery(query);
  if (!q.empty()) a.url += "?" + q;
  return a;
}

Result<httpclient::Response> Send(const Context& ctx, const Session& s, const S3Request& r) {
  Address a = AddressOf(s, r.bucket, r.key, r.query);
  std::string payload_hash =
      r.body.empty() ? std::string(sigv4::kEmptyPayloadHash) : sigv4::Sha256Hex(r.body);
  // This one time stamp serves both the scope and the x-amz-date header; a second clock reading
  // could fall in the next second and break the match.
  sigv4::Scope scope{.amz_date = sigv4::AmzDate(std::chrono::system_clock::now()),
                     .region = s.region,
                     .service = "s3"};
  sigv4::Request signed_part{.method = r.method,
                             .canonical_uri = a.canonical_uri,
                             .canonical_query = sigv4::CanonicalQuery(r.query),
                             .headers = {{"Host", a.host},
                                         {"x-amz-content-sha256", payload_hash},
                                         {"x-amz-date", scope.amz_date}},
                             .payload_hash = payload_hash};
  std::string authorization = sigv4::Authorization(
      {.access_key_id = s.access_key_id, .secret_access_key = s.secret_access_key}, scope,
      signed_part);

  httpclient::Request req;
  req.network = s.network;
  req.method = r.method;
  req.url = a.url;
  req.headers = signed_part.headers;
  req.headers.emplace_back("Authorization", std::move(authorization));
  for (const auto& h : r.extra_headers) req.headers.push_back(h);
  req.body = r.body;
  req.ctx = ctx;
  req.connect_timeout = s.limits.connect;
  req.stall_timeout = s.limits.stall;
  req.follow_redirects = false;
  req.decode_content = false;
  // UriEncode leaves dots alone, so key "a/../b" is signed with its dot segments; collapsing them
  // on the way out would invalidate the signature.
  req.path_as_is = true;
  return httpclient::Do(std::move(req));
}

Error AnswerError(httpclient::Response& answer) {
  std::string code, message;
  auto body = answer.body ? httpclient::ReadAll(*answer.body, std::size_t(1) << 20)
                          : Result<std::string>(std::string());
  if (body && !body->empty()) {
    pugi::xml_document doc;
    if (doc.load_buffer(body->data(), body->size())) {
      pugi::xml_node error = doc.child("Error");
      code = error.child_value("Code");
      message = error.child_value("Message");
    }
  }
  // Reached for an unreadable, empty or non-XML body and for XML without a Code, since child_value
  // gives "" on missing nodes. "404 Not Found" becomes code "NotFound" with message "Not Found"; a
  // status without a phrase becomes "UnexpectedAnswer".
  if (code.empty()) {
    message = ReasonPhrase(answer);
    for (char c : message) {
      if (c != ' ') code.push_back(c);
    }
    if (code.empty()) code = "UnexpectedAnswer";
  }
  if (message.empty()) return Errorf("{} (status code: {})", code, answer.status_code);
  return Errorf("{}: {} (status code: {})", code, message, answer.status_code);
}

}  // namespace tarvo::awss3
