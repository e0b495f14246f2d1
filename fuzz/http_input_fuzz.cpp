// The parts of a local API request that the server itself reads: the query (ParseQuery), an
// escaped path (PathUnescape), header names (CanonicalHeaderKey), the Origin checked by the
// production CORS layer (IsAllowedOrigin against "tarvo.com"), and the requested headers it
// answers. Besides crashes it checks that
//  - names and values escaped as Go's url.QueryEscape escapes them read back from a query;
//  - a canonical header name stays as it is when made canonical again;
//  - an allowed origin's host is the domain or ends in "." and the domain, with nothing but
//    "/", "?" or "#" after it.
#include <cctype>

#include "fuzz_support.h"
#include "lib/core/utils/url.h"
#include "lib/microservice/middleware/cors.h"
#include "lib/microservice/server/http.h"

namespace {

constexpr std::string_view kDomain = "tarvo.com";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void CheckOrigin(std::string_view origin) {
  if (!tarvo::httpserver::middleware::IsAllowedOrigin(origin, kDomain)) return;
  const auto sep = origin.find("://");
  FUZZ_CHECK(sep != std::string_view::npos, origin);
  const std::string scheme = Lower(origin.substr(0, sep));
  FUZZ_CHECK(scheme == "http" || scheme == "https", origin);
  std::string_view rest = origin.substr(sep + 3);
  const auto end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string host = Lower(rest.substr(0, end));
  FUZZ_CHECK(host == kDomain || (host.ends_with(std::string(".") + std::string(kDomain)) &&
                                 host.find_first_of(":@") == std::string::npos),
             origin);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::fuzz::Silence();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tarvo::fuzz::Text(data, size);
  (void)tarvo::httpserver::ParseQuery(text);
  (void)tarvo::httpserver::PathUnescape(text);
  (void)tarvo::httpserver::middleware::AllowHeadersValue(text);
  CheckOrigin(text);

  const std::string canonical = tarvo::httpserver::CanonicalHeaderKey(text);
  FUZZ_CHECK(tarvo::httpserver::CanonicalHeaderKey(canonical) == canonical, canonical);

  // Lines are names and values in turn; escaped, they make a query that gives them back.
  std::vector<std::string> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const auto nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::string query;
  tarvo::httpserver::QueryValues want;
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
    if (!query.empty()) query += '&';
    query += tarvo::utils::QueryEscape(lines[i]) + "=" + tarvo::utils::QueryEscape(lines[i + 1]);
    want[lines[i]].push_back(lines[i + 1]);
  }
  FUZZ_CHECK(tarvo::httpserver::ParseQuery(query) == want, query);
  return 0;
}
