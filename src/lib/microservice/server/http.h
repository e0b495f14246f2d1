// The handler-facing side of the HTTP server: requests, the response writer and handlers.
//
// A handler is a plain function of a `Request` that writes its answer through a
// `ResponseWriter`, in the manner of Go's net/http. Handlers run on their own threads, never on
// the server's I/O threads, so they may block; an answer may be written in pieces and is then
// streamed to the client without being held whole. Tests call handlers directly with a
// `ResponseRecorder` (response_recorder.h) and a request from `NewRequest`.
//
// No Beast or Asio header is included here: this header is included by every HTTP layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"

namespace tarvo::httpserver {

// Sentinel errors, compared with `Is`.
const Error& ErrServerClosed();        // "http: Server closed"
const Error& ErrBodyNotAllowed();      // a body for HEAD or a 1xx/204/304 answer
const Error& ErrContentLength();       // more bytes than the declared Content-Length
const Error& ErrBodyReadAfterClose();  // a read of a request body after `Close`
const Error& ErrDeadlineExceeded();    // "i/o timeout": the connection's time-out passed

// "Content-Type" from "content-type": the first letter and every letter after '-' in upper
// case, the others in lower case. A name with a character that is not allowed in a header name
// is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields in the order they were added, names in canonical form. Lookups ignore case.
class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or empty.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` by `value` (kept at the place of the first one).
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Decoded query parameters: name -> values in order of appearance.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Decodes "%41" escapes; "+" stays "+". Fails on a malformed escape.
Result<std::string> PathUnescape(std::string_view s);
// Parses "a=1&b=x+y&a=2" ("+" is a blank); malformed pairs are skipped.
QueryValues ParseQuery(std::string_view raw);

// The body of a request: the server reads it whole (within the body limit) before the handler
// runs. Thread-safe: a watchdog may `Close` it while the handler reads.
class RequestBody {
 public:
  RequestBody() = default;
  explicit RequestBody(std::string data) : data_(std::move(data)) {}

  // Copies the next bytes into `out`; 0 at the end of the body. After `Close` every read
  // fails with `ErrBodyReadAfterClose`.
  Result<std::size_t> Read(std::span<char> out);
  // The rest of the body.
  Result<std::string> ReadAll();
  // The rest of the body without a copy: a view of the body's own bytes, which never change
  // and live as long as this object. Reads on like `ReadAll`.
  Result<std::string_view> ReadAllView();
  void Close();
  bool Closed() const;
  // The body's full length.
  std::size_t Size() const { return data_.size(); }

 private:
  mutable std::mutex mu_;
  const std::string data_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

struct Request {
  std::string method = "GET";
  std::string target = "/";         // as sent: "/api/v1/list?all=1"
  std::string path = "/";           // decoded path: "/api/v1/list"
  std::string raw_query;            // "all=1"
  int version = 11;                 // 10 for HTTP/1.0, 11 for HTTP/1.1
  HeaderMap header;                 // every field but Host
  std::string host;                 // the Host field
  std::int64_t content_length = 0;  // declared length; -1 when unknown (chunked)
  std::shared_ptr<RequestBody> body = std::make_shared<RequestBody>();  // never null
  std::string remote_addr;                                              // "ip:port" of the client
  bool tls = false;

  // Ends when the handler returns, when the client goes away or when the server is closed.
  const Context& ctx() const { return ctx_; }
  // A copy of the request that carries `ctx` (the body is shared); from an rvalue, the request
  // itself, moved.
  Request WithContext(Context ctx) const&;
  Request WithContext(Context ctx) &&;
  QueryValues Query() const { return ParseQuery(raw_query); }

 private:
  Context ctx_;
};

// A request for tests and in-process calls: `target` is split into path and query, the host is
// "example.com", the client "192.0.2.1:1234", the content length the body's.
Request NewRequest(std::string method, std::string target, std::string body = {});

// Where a handler writes its answer. Used by one handler thread at a time.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header fields to send; changes after `WriteHeader` or the first `Write` are ignored.
  virtual HeaderMap& Header() = 0;
  // Sends the status line with the current header fields. Only the first call counts (later
  // ones are logged and ignored). Throws std::invalid_argument for a code outside 100..999.
  virtual void WriteHeader(int code) = 0;
  // Appends body bytes (calls WriteHeader(200) first when needed). Small answers are held
  // until the handler returns and then sent with a Content-Length; larger ones go out in
  // pieces as they are written. Fails when the client is gone, the write time-out passed, the
  // status or method allows no body, or more than a declared Content-Length is written.
  virtual Status Write(std::string_view data) = 0;
  // Sends what is held so far (and the status line) to the client now.
  virtual Status Flush() = 0;
  // True once the status has been fixed by WriteHeader or Write.
  virtual bool WroteHeader() const = 0;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The reason phrase of a status code ("Not Found"); "status code N" for an unknown one.
std::string StatusText(int code);

// Answers `code` with the plain text `text` and a line break (Go's http.Error).
void ReplyError(ResponseWriter& w, std::string_view text, int code);
// Answers 404 "404 page not found".
void NotFound(ResponseWriter& w, const Request& r);
Handler NotFoundHandler();

}  // namespace tarvo::httpserver
