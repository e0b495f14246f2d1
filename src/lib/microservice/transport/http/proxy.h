// The proxy of outgoing connections, decided in one place for libcurl and the gRPC channel.
//
// The configured proxy (the `Proxy` setting) wins; when it is empty the standard environment
// variables decide, as they were when the settings were read (build::ProxyEnvironment):
// HTTPS_PROXY (or https_proxy) for "https" and gRPC, HTTP_PROXY (or http_proxy) for "http", gRPC
// falling back to the HTTP one as grpc++ does. NO_PROXY (or no_proxy) excludes hosts in both
// cases: a comma-separated list of names (matching the name and its sub-domains, a leading "."
// allowed), addresses, an optional ":port", or "*" for every host. Calls to the managed services
// on this machine never use a proxy (their requests say so, see Request::direct).
#pragma once

#include <string>
#include <string_view>

#include "lib/core/build/settings.h"

namespace tarvo::httpclient {

// The proxy URL for a connection of `scheme` ("http", "https" or "grpc") to `host` (a name or
// address, without brackets) on `port` (0: unknown), or empty for a direct connection.
// `configured` is the `Proxy` setting (empty: none), `env` the environment's proxy variables.
// A proxy without a scheme is taken as "http://".
std::string ProxyFor(std::string_view configured, const build::ProxyEnvironment& env,
                     std::string_view scheme, std::string_view host, int port = 0);

// The proxy for `url` ("https://host:port/path"): scheme, host and port taken from the URL.
std::string ProxyForUrl(std::string_view configured, const build::ProxyEnvironment& env,
                        std::string_view url);

// True when `no_proxy` (NO_PROXY's syntax) excludes `host`/`port`.
bool ExcludedByNoProxy(std::string_view no_proxy, std::string_view host, int port);

}  // namespace tarvo::httpclient
