// The HTTP(S) server, in the manner of Go's http.Server.
//
// One listener, one session per connection, keep-alive. Every read is bounded: the request
// header by `max_header_bytes` (the whole block, request line included, as Go counts it) and
// each of its lines by `kMaxHeaderLineBytes` (beyond either: 431 at once, then the connection
// is closed), the body by the body limit (413 beyond it, unless `body_too_large` answers
// otherwise). Time-outs follow Go: `read_timeout` covers reading a whole request, header and
// body, and also bounds the wait for the next request on a kept-alive connection;
// `write_timeout` runs from the end of the request header to the end of the response. Zero
// means no time-out.
//
// Requests are values handed to the handler in the manner of Beast's advanced server. A request
// that `blocks` says never blocks (documents, preflights, redirects, cheap records) is answered
// on the connection's strand, its whole answer held and written at once. Any other request
// runs on the runtime's bounded blocking pool and its answer goes to the connection in pieces:
// a small answer in one piece, posted back without waiting; a large one streamed. When the
// pool refuses the request (every thread busy, queue full), `overloaded` answers it at once
// (503). Every request has a context derived from the base context (the `base_context` hook,
// evaluated when the listener starts); it ends when the handler returns, when the client goes
// away or when the server is closed.
//
// Threads: the server's sockets run on the I/O threads of a `Runtime` (the options' runtime,
// else the process-wide one, else one of the server's own that its destructor joins).
// Lifetime: sessions and pool tasks share ownership of the server's internal state, so a
// handler may outlive this object safely; destroying the object closes every connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"
#include "lib/microservice/server/http.h"
#include "lib/microservice/server/tls_config.h"

namespace tarvo {
class Runtime;
}

namespace tarvo::httpserver {

inline constexpr std::uint32_t kDefaultMaxHeaderBytes = 1 << 20;  // 1 MiB, Go's default
// The longest request target, header field name or header field value, whatever
// `max_header_bytes` allows: Beast keeps each of them behind a 16-bit offset that also covers
// two separator bytes, and cannot hold a longer one.
inline constexpr std::size_t kMaxHeaderLineBytes = 65533;
inline constexpr std::uint64_t kDefaultMaxBodyBytes = 10 << 20;  // 10 MiB

struct ServerOptions {
  std::string addr;  // "host:port"; an empty host listens on every interface, port 0 on any
  Handler handler;   // null answers every request with 404
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  std::uint32_t max_header_bytes = kDefaultMaxHeaderBytes;
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  // Optional: the body limit of one request, from its method, path and header fields (the body
  // is not read yet); `max_body_bytes` applies when null.
  std::function<std::uint64_t(const Request&)> body_limit;
  // Optional: answers a request whose body is over the limit (its body is empty and closed;
  // the connection is closed afterwards). Null answers 413 "http: request body too large".
  Handler body_too_large;
  // Optional: the base of every request's context; the background context when null.
  std::function<Context()> base_context;
  // Optional: false for a request whose handler never blocks (answered on the I/O strand);
  // null: every request runs on the blocking pool.
  std::function<bool(const Request&)> blocks;
  // Optional: answers a request that the full blocking pool refused, on the I/O strand. Null
  // answers 503 "http: server is busy".
  Handler overloaded;
  // Optional: the runtime whose threads serve; see the file comment.
  Runtime* runtime = nullptr;
};

// The local API's listen address for `port`: `host`, the ListenHost deployment setting
// (loopback by default; an IPv6 address in brackets), a colon and the port ("127.0.0.1:7777").
std::string ListenAddress(std::string_view host, std::string_view port);

class HttpServer {
 public:
  explicit HttpServer(ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  const ServerOptions& options() const;

  // The TLS settings `ListenAndServeTLS` serves with. Takes the server's lock.
  void SetTLSConfig(std::shared_ptr<const TlsConfig> config);
  std::shared_ptr<const TlsConfig> tls_config() const;

  // Listens on `addr` and serves plain HTTP until `Shutdown` or `Close`. Always returns an
  // error: `ErrServerClosed()` once a shutdown has begun (also when it began before the
  // call), the listen error ("listen tcp ADDR: bind: address already in use"), or an accept
  // error that cannot be retried. Blocks the calling thread; I/O runs on the server's pool.
  Status ListenAndServe();
  // Like `ListenAndServe`, serving TLS with `tls_config()`; without a certificate it fails.
  Status ListenAndServeTLS();

  // Closes the listener at once (the serving call returns `ErrServerClosed()`), closes idle
  // connections and waits until every active request has been answered and its connection
  // closed, or until `ctx` ends; then fails with the context's error (connections still
  // active are left to finish). Safe to call from any thread but an I/O thread, more than
  // once, and before serving.
  Status Shutdown(const Context& ctx);
  // Begins a shutdown without waiting: closes the listener (the serving call then returns
  // `ErrServerClosed()`) and the idle connections; active ones close after their answer.
  // Safe on any thread, an I/O thread included. `Shutdown` waits for the rest.
  void BeginShutdown();
  // Closes the listener and every connection now. Handlers still running see their context
  // cancelled and their writes fail.
  void Close();

  // Restart in place. `BeginHandOver` begins a shutdown as `BeginShutdown` does but stops
  // accepting without closing the listening socket: connections that arrive meanwhile wait
  // in the kernel's backlog. Once the serving call has returned, `TakeListener` gives the
  // socket away (-1 when there is none); a server that `AdoptListener`s it serves on it
  // instead of binding `addr` again, with its own TLS settings. A socket that nobody takes
  // closes with the server's state.
  void BeginHandOver();
  int TakeListener();
  void AdoptListener(int fd);

  // "ip:port" of the listener while serving, empty otherwise.
  std::string ListenAddr() const;

  // The runtime whose threads serve.
  Runtime& runtime() const;

  struct Core;

 private:
  Status Serve(bool tls);
  std::unique_ptr<Runtime> owned_runtime_;  // when no runtime was given and none is process-wide
  std::shared_ptr<Core> core_;
};

}  // namespace tarvo::httpserver
