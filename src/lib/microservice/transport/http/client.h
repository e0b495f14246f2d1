// Outgoing HTTP(S) through libcurl, for every call the system makes.
//
// `Do` returns as soon as the answer's status and header fields have arrived; the body then
// streams through `BodyReader` with a bounded buffer, so a large answer is never held whole.
// The transfer has no thread of its own: it runs on the thread that calls `Do` and then on the
// one that reads the body (one at a time). Every transfer trusts the system's roots plus the
// request's `Network::ca_file` and applies its `Network::resolve` entries (curl's --connect-to),
// and goes through the proxy that `ProxyForUrl` (proxy.h) names, unless the request is `direct`.
// The end of the request's context ends the transfer at once: `Do` or `Read` then fails with an
// error that wraps ctx.Err() ("GET \"<url>\": context canceled").
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/build/settings.h"
#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"

namespace tarvo::httpclient {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How a request reaches its server: the deployment's `CAFile`, `Resolve` and `Proxy` settings.
struct Network {
  std::string ca_file;               // extra trusted roots (a PEM file); empty: none
  std::vector<std::string> resolve;  // curl --connect-to entries HOST:PORT:ADDRESS:PORT2
  std::string proxy;                 // empty: the environment's variables decide (proxy.h)
  build::ProxyEnvironment proxy_env{};
};

// The network part of `settings`.
Network NetworkOf(const build::Settings& settings);

// TLS settings of a client of its own (the vendor library's HTTPS client): trusted roots that
// replace the system's, and a switch that turns verification off. The request's
// `Network::ca_file` still applies.
struct TlsOptions {
  std::string roots_pem;  // the trusted roots, PEM certificates; none trusts nothing
  bool insecure = false;  // true: neither the chain nor the host name is checked
};

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to `out.size()` bytes; 0 at the end of the body. A failed or cancelled transfer is an
  // error.
  virtual Result<std::size_t> Read(std::span<char> out) = 0;
  // Stops the transfer; later reads fail. Safe to call more than once.
  virtual void Close() = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  Context ctx;
  std::chrono::milliseconds timeout{0};          // the whole exchange, body included; 0: none
  std::chrono::milliseconds connect_timeout{0};  // the connection and TLS handshake; 0: libcurl's
  // Null: the system's roots and `network.ca_file`, verification on.
  std::shared_ptr<const TlsOptions> tls;
  // The CA file, resolve entries and proxy of the deployment; the caller fills it.
  Network network;
  // A transfer that moves no byte for this long fails (rounded up to whole seconds; a transfer
  // paused because its reader is slow does not count); 0: never.
  std::chrono::milliseconds stall_timeout{0};
  bool follow_redirects = true;
  // false: no Accept-Encoding is offered and the body arrives byte for byte as the server
  // stores it (downloads whose content and length must match the original).
  bool decode_content = true;
  // true: the URL's path is sent as given, "." and ".." segments included (object keys).
  bool path_as_is = false;
  // true: never through a proxy, whatever `network` and the environment say (calls to the
  // managed services on this machine).
  bool direct = false;
};

// The settings a client applies to each of its requests (Go's http.Client with its transport).
struct Client {
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  std::shared_ptr<const TlsOptions> tls;

  // Copies the settings into `request`, leaving a time-out the request already has.
  void Apply(Request& request) const {
    if (request.timeout.count() == 0) request.timeout = timeout;
    if (request.connect_timeout.count() == 0) request.connect_timeout = connect_timeout;
    if (!request.tls) request.tls = tls;
  }
};

struct Response {
  std::string proto;  // "HTTP/1.1"
  int status_code = 0;
  std::string status;  // "200 OK"
  HeaderList headers;  // in the order received
  std::int64_t content_length = -1;
  std::unique_ptr<BodyReader> body;  // never null on success
};

// Sends `request`. Fails on transport errors (connection, TLS, cancellation); an answer with
// any status code is a success.
Result<Response> Do(Request request);

// A header value that would end the field early or smuggle in another one (CR, LF or NUL).
inline bool IsUnsafeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Reads the whole body, refusing more than `limit` bytes.
Result<std::string> ReadAll(BodyReader& body, std::size_t limit = std::size_t(64) << 20);

// A reader over bytes held in memory (for bodies that were peeked at).
std::unique_ptr<BodyReader> MemoryReader(std::string prefix, std::unique_ptr<BodyReader> rest);

}  // namespace tarvo::httpclient
