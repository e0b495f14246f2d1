// A request relayed to a managed service on this machine, and its answer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/build/settings.h"
#include "lib/core/contracts/context.h"
#include "lib/core/utils/gojson.h"
#include "lib/microservice/transport/http/client.h"

namespace tarvo::models {

using HeaderValues = std::map<std::string, std::vector<std::string>>;

struct HttpRequest {
  bool NoTls = false;
  std::string Endpoint;  // path and query, beginning with "/"
  HeaderValues Headers;
  std::string Method;
  std::string Body;  // bytes; Base64 in JSON
  bool ReceiveFile = false;

  gojson::Json ToJson() const;
  tarvo::Status FromJson(const gojson::Json& object);
  std::string Describe() const;

  // "%s://%s:%d%s": http when `NoTls`, the `LocalHostName` of `settings`, the port, the
  // endpoint.
  std::string Url(const build::Settings& settings, std::int64_t port) const;
  // Performs the request against the managed service on `port`, with the network settings
  // (CA file, resolve entries) of `settings`.
  Result<struct HttpResponse> Do(const Context& ctx, const build::Settings& settings,
                                 std::int64_t port) const;
};

struct HttpResponse {
  std::string Status;  // "200 OK"
  std::int64_t StatusCode = 0;
  HeaderValues Headers;                              // 2xx answers only
  std::optional<gojson::Json> Body;                  // decoded payload, when set
  std::shared_ptr<httpclient::BodyReader> HttpBody;  // 2xx answers only; not serialised

  gojson::Json ToJson() const;
  tarvo::Status FromJson(const gojson::Json& object);
};

}  // namespace tarvo::models
