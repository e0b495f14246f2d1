// The CORS layer shared by the vendor's microservices.
//
// Every answer gets the allowed methods, the allowed headers (the fixed list followed by what a
// preflight asks for), the private-network permission and a JSON content type (except under
// "/doc/", where the document server decides). In production only pages of the vendor's web
// domain are allowed as origins; otherwise any origin is. A preflight (OPTIONS) is answered
// here, without running the inner layers.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "lib/microservice/server/http.h"

namespace tarvo::httpserver::middleware {

inline constexpr std::array<std::string_view, 4> kAllowedMethods = {"HEAD", "POST", "GET",
                                                                    "OPTIONS"};
inline constexpr std::array<std::string_view, 7> kAllowedHeaders = {
    "Origin",
    "Access-Control-Request-Method",
    "Access-Control-Request-Headers",
    "Access-Control-Allow-Private-Network",
    "X-Requested-With",
    "X-Auth-Token",
    "Content-Type"};

// True when a production answer may allow `origin`. The origin is parsed rather than searched:
// scheme "http" or "https", a host that is `domain` or ends in "." and `domain` (letters,
// digits, "-" and non-empty labels only; letter case ignored), and after the host nothing, or
// "/", "?" or "#" and anything. An origin with a port or user information is refused, as is
// every origin when `domain` is empty.
bool IsAllowedOrigin(std::string_view origin, std::string_view domain);

// The value of "Access-Control-Allow-Headers" for a request whose
// "Access-Control-Request-Headers" is `requested`: the fixed list, then each comma-separated
// item exactly as written, repeated items left out (the first one kept), joined by ", ".
std::string AllowHeadersValue(std::string_view requested);

// The layer for `vendor_web_domain` (the `VendorWebDomain` deployment setting). The production
// flag comes from the request's context.
Middleware RouteCORSMiddleware(std::string vendor_web_domain);

}  // namespace tarvo::httpserver::middleware
