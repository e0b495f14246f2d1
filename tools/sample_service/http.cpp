/*
 * Turns the text of a request head into a Request, picks the Response for it and formats that as
 * bytes. The functions keep no state, and the caller chains them and supplies the answer for a
 * head that does not parse.
 */
#include "http.h"

#include <fmt/format.h>

#include "lib/core/utils/gojson.h"

namespace tarvo::sample {
namespace {

std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
  }
  // Any status not listed above gets this phrase, so a new status needs its own case.
  return "Internal Server Error";
}

}  // namespace

std::optional<Request> ParseRequestHead(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  // Equal positions mean a single space and thus a missing part. For "GET /health?x=1 HTTP/1.1"
  // the spaces are at 3 and 15, the target is the 11 characters between, and the path becomes
  // "/health".
  if (sp1 == std::string_view::npos || sp2 == sp1 || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return std::nullopt;
  }
  Request r;
  r.method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.path = target.substr(0, target.find('?'));
  if (r.method.empty() || r.path.empty() || r.path[0] != '/') return std::nullopt;
  return r;
}

Response Handle(const Request& request, const std::string& version) {
  if (request.method == "GET" && request.path == "/health") {
    std::string body = "{\"status\":\"ok\",\"version\":";
    gojson::AppendQuoted(body, version, true);
    return {200, "application/json", body + "}"};
  }
  return {404, "text/plain; charset=utf-8", "404 page not found\n"};
}

std::string Serialize(const Response& response) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      response.status, Reason(response.status), response.content_type, response.body.size(),
      response.body);
}

}  // namespace tarvo::sample
