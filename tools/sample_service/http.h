// The service's HTTP surface, as plain functions of the request so tests need no socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo::sample {

struct Request {
  std::string method;
  std::string path;  // the target without its query
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// Parses a request head (request line and headers, up to the blank line). No value when the
// request line is malformed.
std::optional<Request> ParseRequestHead(std::string_view head);

// GET /health answers {"status":"ok","version":VERSION}; everything else is 404.
Response Handle(const Request& request, const std::string& version);

// The response as HTTP/1.1 bytes; the connection closes after it.
std::string Serialize(const Response& response);

}  // namespace tarvo::sample
