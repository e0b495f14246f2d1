/*
 * Converts the records of a relayed HTTP call to and from JSON and performs the call itself.
 * `FromJson` fills an existing record through an `ObjectReader`, whose error is returned once at
 * the end, and `ToJson` leaves out optional parts that are empty. `Do` builds the address with
 * `Url`, sends through `httpclient::LoggedDo` and copies the answer into an `HttpResponse`. A 2xx
 * answer hands its still open body reader to the caller; for other answers the reader is closed
 * here.
 */
#include "models/http_request.h"

#include <fmt/format.h>

#include "lib/core/build/settings.h"
#include "lib/core/log/http_log.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/base64.h"
#include "lib/microservice/transport/http/logged.h"

namespace tarvo::models {
namespace {

gojson::Json HeadersJson(const HeaderValues& h) {
  gojson::Json j = gojson::Json::object();
  for (const auto& [k, values] : h) {  // std::map: sorted keys, as Go writes a map
    gojson::Json list = gojson::Json::array();
    for (const auto& v : values) list.push_back(v);
    j[k] = list;
  }
  return j;
}

// The map is built in a local and moved to `out` only at the end, so a type error halfway leaves
// the earlier headers untouched. JSON null is valid and clears them.
Status HeadersFrom(const gojson::Json& v, HeaderValues& out, const char* field) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return gojson::UnmarshalTypeError(v, field, "map[string][]string");
  HeaderValues h;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // The entry is created before the null test, so `{"X": null}` yields the key "X" with an empty
    // list instead of dropping the key.
    auto& list = h[it.key()];
    if (it.value().is_null()) continue;
    if (!it.value().is_array()) return gojson::UnmarshalTypeError(it.value(), field, "[]string");
    for (const auto& e : it.value()) {
      if (!e.is_string()) return gojson::UnmarshalTypeError(e, field, "string");
      list.push_back(e.get<std::string>());
    }
  }
  out = std::move(h);
  return {};
}

// "content-type" → "Content-Type", as Go's HTTP client presents header names.
std::string CanonicalHeaderKey(std::string k) {
  // `upper` is true at the start and after each "-", so "x-REQUEST-id" becomes "X-Request-Id".
  // Only ASCII letters change; digits and other bytes pass through.
  bool upper = true;
  for (char& c : k) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return k;
}

}  // namespace

gojson::Json HttpRequest::ToJson() const {
  gojson::Json j = gojson::Json::object();
  j["noTls"] = NoTls;
  j["endpoint"] = Endpoint;
  if (!Headers.empty()) j["headers"] = HeadersJson(Headers);
  j["method"] = Method;
  // The body may hold arbitrary bytes, which a JSON string cannot carry, hence Base64. `FromJson`
  // passes the same second argument when decoding, so the two calls must change together.
  if (!Body.empty()) j["body"] = utils::EncodeBase64(Body, true);
  if (ReceiveFile) j["receiveFile"] = true;
  return j;
}

Status HttpRequest::FromJson(const gojson::Json& object) {
  if (!object.is_object())
    return gojson::UnmarshalTypeError(object, "InstallerRequest.httpRequest", "models.HttpRequest");
  gojson::ObjectReader r(object, "HttpRequest");
  r.Bool("noTls", NoTls);
  r.String("endpoint", Endpoint);
  r.CustomWithNull("headers", [&](const gojson::Json& v) {
    return HeadersFrom(v, Headers, "HttpRequest.headers");
  });
  r.String("method", Method);
  // `Body` is assigned only after decoding succeeded; a value of the wrong type or bad Base64
  // reports an error and keeps the old bytes.
  r.CustomWithNull("body", [&](const gojson::Json& v) -> tarvo::Status {
    if (v.is_null()) {
      Body.clear();
      return {};
    }
    if (!v.is_string()) return r.TypeError("body", v, "[]uint8");
    auto bytes = utils::DecodeBase64(v.get<std::string>(), true);
    if (!bytes) return bytes.error();
    Body = std::move(*bytes);
    return {};
  });
  r.Bool("receiveFile", ReceiveFile);
  // The reads above are not checked one by one. On an error the record may already be partly
  // filled, so callers should not use it then.
  return r.error();
}

// Writes the form Go prints for a struct pointer: headers {"A": ["1","2"], "B": ["3"]} give
// `map[A:[1 2] B:[3]]`. The body appears only as its size, while header values are printed in
// full.
std::string HttpRequest::Describe() const {
  std::string headers = "map[";
  bool first = true;
  for (const auto& [k, values] : Headers) {
    headers += (first ? "" : " ") + k + ":[";
    for (std::size_t i = 0; i < values.size(); ++i) headers += (i ? " " : "") + values[i];
    headers += "]";
    first = false;
  }
  headers += "]";
  return fmt::format(
      "&{{NoTls:{} Endpoint:{} Headers:{} Method:{} Body:[{} bytes] ReceiveFile:{}}}", NoTls,
      Endpoint, headers, Method, Body.size(), ReceiveFile);
}

std::string HttpRequest::Url(const build::Settings& settings, std::int64_t port) const {
  return fmt::format("{}://{}:{}{}", NoTls ? "http" : "https", settings.LocalHostName, port,
                     Endpoint);
}

// Fails only when no answer arrived. An answer such as 404 is a successful result that carries
// just the status, so callers must check `StatusCode`, or test `HttpBody` for null, before
// reading.
Result<HttpResponse> HttpRequest::Do(const Context& ctx, const build::Settings& settings,
                                     std::int64_t port) const {
  httpclient::Request req;
  req.method = Method.empty() ? "GET" : Method;
  req.url = Url(settings, port);
  req.network = httpclient::NetworkOf(settings);
  req.body = Body;
  req.ctx = ctx;
  req.direct = true;  // a service on this machine

  auto answer = httpclient::LoggedDo(std::move(req));
  if (!answer) return Fail(answer.error());
  // Ownership of the reader is taken before the status is examined, so both branches below can
  // dispose of it: one passes it on, the other closes it.
  std::unique_ptr<httpclient::BodyReader> body = std::move(answer->body);

  HttpResponse out;
  out.Status = answer->status;
  out.StatusCode = answer->status_code;
  if (answer->status_code >= 200 && answer->status_code < 300) {
    // Names that differ only in case fall together under one key: "set-cookie" and "Set-Cookie"
    // both add to "Set-Cookie", their values in the order in which the answer lists them.
    for (const auto& [k, v] : answer->headers) out.Headers[CanonicalHeaderKey(k)].push_back(v);
    out.HttpBody = std::shared_ptr<httpclient::BodyReader>(std::move(body));
  } else {
    body->Close();
  }
  return out;
}

gojson::Json HttpResponse::ToJson() const {
  gojson::Json j = gojson::Json::object();
  j["status"] = Status;
  j["statusCode"] = StatusCode;
  if (!Headers.empty()) j["headers"] = HeadersJson(Headers);
  if (Body) j["body"] = *Body;
  return j;
}

Status HttpResponse::FromJson(const gojson::Json& object) {
  if (!object.is_object())
    return gojson::UnmarshalTypeError(object, "HttpResponse", "models.HttpResponse");
  gojson::ObjectReader r(object, "HttpResponse");
  r.String("status", Status);
  r.Int64("statusCode", StatusCode);
  r.CustomWithNull("headers", [&](const gojson::Json& v) {
    return HeadersFrom(v, Headers, "HttpResponse.headers");
  });
  // The payload is kept as raw JSON of whatever type, without a check; null means no payload.
  // `HttpBody` is not touched here.
  r.CustomWithNull("body", [&](const gojson::Json& v) -> tarvo::Status {
    if (v.is_null())
      Body.reset();
    else
      Body = v;
    return {};
  });
  return r.error();
}

}  // namespace tarvo::models
