/*
 * Builds the CORS response headers ahead of the inner handler and decides which origin a
 * production answer names. The wrapped handler fills the header map first, because a preflight is
 * then finished on the spot and other requests pass to `next`. The origin check and the header
 * list are pure functions of their arguments; the only state kept is the domain captured by the
 * closure.
 */
#include "lib/microservice/middleware/cors.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/log/http_log.h"

namespace tarvo::httpserver::middleware {
namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// Folds ASCII letters only, so the comparison does not depend on the process locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// Letters, digits, "-" and dots between non-empty labels.
bool IsPlainHostName(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  if (host.find("..") != std::string_view::npos) return false;
  return std::all_of(host.begin(), host.end(), IsHostChar);
}

template <typename Items>
std::string Join(const Items& items) {
  std::string out;
  for (std::string_view item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

bool IsAllowedOrigin(std::string_view origin, std::string_view domain) {
  if (domain.empty()) return false;
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = ToLower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;

  std::string_view rest = origin.substr(sep + 3);
  const std::size_t host_end = std::min(rest.find_first_of(":/?#"), rest.size());
  const std::string_view host = rest.substr(0, host_end);
  const std::string_view after = rest.substr(host_end);
  // The domain must be the last thing of the host part: a port counts as a continuation.
  if (!after.empty() && after.front() == ':') return false;
  // This also refuses user information, since "@" is not a host character.
  if (!IsPlainHostName(host)) return false;

  const std::string h = ToLower(host);
  const std::string d = ToLower(domain);
  if (h == d) return true;
  // The dot check keeps out names that merely share the ending. With domain "example.com" (11),
  // "a.example.com" (13) has "." at index 1 and passes, while "badexample.com" (14) has "d" at
  // index 2 and fails.
  return h.size() > d.size() + 1 && h.ends_with(d) && h[h.size() - d.size() - 1] == '.';
}

std::string AllowHeadersValue(std::string_view requested) {
  std::vector<std::string_view> items(kAllowedHeaders.begin(), kAllowedHeaders.end());
  if (!requested.empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = requested.find(',', start);
      // Without a further comma the count is huge and `substr` clamps it to the rest. Spaces are
      // not trimmed, so " Origin" does not match "Origin" and is added as a new item.
      std::string_view item = requested.substr(start, comma - start);
      if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return Join(items);
}

Middleware RouteCORSMiddleware(std::string vendor_web_domain) {
  return [domain = std::move(vendor_web_domain)](Handler next) -> Handler {
    // `domain` is copied, not moved, so one middleware can wrap several handlers.
    return [domain, next = std::move(next)](ResponseWriter& w, const Request& r) {
      HeaderMap& h = w.Header();
      // The document pages carry their own types; every API answer is JSON.
      if (r.path.find("/doc/") == std::string::npos) {
        h.Set("Content-Type", std::string(kJsonContentType));
      } else {
        h.Set("Content-Type", "");
      }
      h.Set("Access-Control-Allow-Methods", Join(kAllowedMethods));
      h.Set("Access-Control-Allow-Headers",
            AllowHeadersValue(r.header.Get("Access-Control-Request-Headers")));
      h.Set("Access-Control-Allow-Private-Network", "true");

      if (log::IsProduction(r.ctx())) {
        const std::string origin = r.header.Get("Origin");
        // A refused origin gets no allow header, but the request still runs; withholding the
        // answer from the page is left to the browser.
        if (IsAllowedOrigin(origin, domain)) {
          h.Set("Access-Control-Allow-Origin", origin);
        }
      } else {
        h.Set("Access-Control-Allow-Origin", "*");
      }

      if (r.method == "OPTIONS") {
        w.WriteHeader(200);
        return;
      }
      next(w, r);
    };
  };
}

}  // namespace tarvo::httpserver::middleware
