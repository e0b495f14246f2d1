// Object-storage sessions: where requests go and with which credentials they are signed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/core/build/settings.h"
#include "lib/core/errors/error.h"
#include "lib/microservice/transport/http/client.h"

namespace tarvo::awss3 {

// The published TLS keystore in the download bucket: folder "cert/", file "keystore.p12".
inline constexpr std::string_view kKeyStoreFileName = "keystore.p12";
inline constexpr std::string_view kAwsKeyStoreFolder = "cert/";
// "cert/keystore.p12".
const std::string& AwsKeyStoreFileName();

// Bounds of every request of a session; zero keeps the transport's default.
struct Limits {
  std::chrono::milliseconds connect{0};  // connection set-up
  std::chrono::milliseconds stall{0};    // no byte moving for this long ends the request
};

struct Session {
  std::string region{};
  std::string access_key_id{};
  std::string secret_access_key{};  // never logged
  std::string endpoint{};  // base URL, no trailing "/": "https://s3.eu-central-1.amazonaws.com"
  // true: <endpoint>/<bucket>/<key>; false: the bucket is a sub-domain of the endpoint's host.
  bool path_style = false;
  Limits limits{};
  httpclient::Network network{};  // trusted roots, resolve entries, proxy
};

// A session for the `AwsRegion` setting with the static download credentials (`AwsAccessKeyId`,
// `AwsSecretAccessKey`). The endpoint is the `AwsEndpoint` setting with path-style addressing
// when it is set (an http:// or https:// base URL), else https://s3.<region>.amazonaws.com with
// virtual-hosted addressing. Fails when the region or a credential is not set, or when the
// endpoint is not an http(s) URL; the error never contains the secret. Its requests are
// bounded by `limits` and go through the settings' network (NetworkOf).
Result<Session> AwsSessionForDownload(const build::Settings& settings, Limits limits = {});

}  // namespace tarvo::awss3
