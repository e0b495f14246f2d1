// Request identifiers and the logging of HTTP exchanges.
//
// A request identifier is the number of milliseconds since the latest Unix time that is a
// whole multiple of 10,000 seconds, as at least seven digits ("0000042"). It lives in the
// request's context only (never on the wire) and is repeated in every line about the exchange;
// "unknown" stands for its absence.
//
// `HttpRequest` and `HttpResponse` write a text dump of the exchange at debug level only, with
// every credential masked (see http_mask.h), and an error line when the exchange failed. The
// records below are plain data that the HTTP client and the HTTP server both fill; dumping
// never consumes a body.
//
// Thread safety: the functions keep no state. `UpdateRequestContext` (and so `HttpRequest`)
// changes the request it is given: a request must not be logged from two threads at once
// before it has an identifier.
#pragma once

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"

namespace tarvo::log {

// Context keys of the logging module.
inline constexpr const char* kRequestIdContextKey = "tarvo/log.requestId";    // std::string
inline constexpr const char* kProductionContextKey = "tarvo/log.production";  // bool

inline constexpr const char* kUnknownRequestId = "unknown";
// The largest request body that is dumped, and the longest response dump.
inline constexpr std::int64_t kMaxLogBodySize = 10000;

// The longest text of one request-provided field (URL, header value, entity name, error text
// that quotes the request) in a log line. A client may send megabytes in any of them; the log
// keeps a recognisable head of each.
inline constexpr std::size_t kMaxLoggedFieldBytes = 1024;

// `text` as one field of a log line: unchanged when it has at most `max` bytes, else its first
// bytes (at most `max`, cut before a split UTF-8 sequence) and "...(truncated N bytes)", N
// being the number of bytes left out. Every log line that carries text from a request passes
// that text through here.
std::string Capped(std::string_view text, std::size_t max = kMaxLoggedFieldBytes);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestInfo {
  std::string method;  // "GET" when empty
  std::string url;     // absolute ("https://h/p?q") or a target ("/p?q")
  std::string proto = "HTTP/1.1";
  HeaderList headers;                // as sent or received, in that order
  std::string body;                  // the body, when it is held in memory
  bool body_is_stream = false;       // the body comes from elsewhere and is not shown
  std::int64_t content_length = -1;  // declared length; -1 unknown
  Context context;

  // The declared length, or the held body's size; -1 for a stream of unknown length.
  std::int64_t DeclaredLength() const;
};

struct HttpResponseInfo {
  std::string proto = "HTTP/1.1";
  int status_code = 0;
  std::string status;  // "200 OK"; made from `status_code` when empty
  HeaderList headers;
  std::string body;
  bool body_is_stream = false;
  std::int64_t content_length = -1;
  HttpRequestInfo* request = nullptr;  // the request it answers; not owned

  std::int64_t DeclaredLength() const;
};

using WallClock = std::chrono::system_clock::time_point (*)();

// A new request identifier for the time `now()` gives.
std::string NowSecondsInMilli(WallClock now = &std::chrono::system_clock::now);

// The identifier in `ctx`, else a new one when `generate`, else "unknown"; with a context
// derived from `ctx` that holds it.
std::pair<Context, std::string> GetRequestIdAndContext(const Context& ctx, bool generate);

// The request's identifier; a request without one gets a new one in its context. "unknown"
// for no request.
std::string UpdateRequestContext(HttpRequestInfo* request);

// The identifier of the request behind `response`, never generated; "unknown" when there is
// no response, no request or no identifier.
std::string GetRequestIdFromResponse(const HttpResponseInfo* response);

// A context that carries the production flag, and the flag of a context (false when absent).
Context WithProduction(const Context& ctx, bool production);
bool IsProduction(const Context& ctx);

// Logs a request (or the failure `err` to send it), attributed to the caller. Gives the request
// an identifier when it has none. The body is dumped when it is at most 10,000 bytes.
void HttpRequest(HttpRequestInfo* request, const ::tarvo::Error& err,
                 std::source_location where = std::source_location::current());

// Logs a response (or the failure `err` to get one), attributed to the caller; a dump longer
// than 10,000 bytes is cut to 9,997 bytes and "...".
void HttpResponse(const HttpResponseInfo* response, const ::tarvo::Error& err,
                  std::source_location where = std::source_location::current());

// The text dumps, credentials masked: request line, headers, blank line, body. The method,
// target, host and every header name and value are capped by `Capped`.
std::string DumpRequest(const HttpRequestInfo& request, bool with_body);
std::string DumpResponse(const HttpResponseInfo& response);

}  // namespace tarvo::log
