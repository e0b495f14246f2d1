// Internals of the HTTP server shared by http_server.cpp and session.cpp: the server's state
// (`HttpServer::Core`) and the connection (`Session`). Includes Beast: never include this
// header outside this folder.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "lib/core/runtime/runtime.h"
#include "lib/microservice/server/http_server.h"
#include "lib/microservice/server/response_writer.h"

namespace tarvo::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

class Session;

// As Go's Shutdown: how long a new connection may take to send its first request once the
// server shuts down (the graceful time-out still bounds it).
inline constexpr std::chrono::seconds kNewConnectionGrace{5};

// Beast's request parser, refusing a field name or value longer than `kMaxHeaderLineBytes` as
// over the header limit. Beast keeps fields behind 16-bit offsets and throws std::length_error
// for a longer one from inside the read; the exception then left the I/O thread's handler
// chain, and the connection sat unanswered until its read time-out.
class RequestParser final : public http::request_parser<http::string_body> {
 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override;
};

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
  Core(ServerOptions o, Runtime* rt) : options(std::move(o)), runtime(rt) {}
  ~Core();

  const ServerOptions options;
  Runtime* const runtime;  // outlives every session and pool task of the server
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};  // by Close: connections accepted late are dropped

  mutable std::mutex mu;  // guards the members below
  std::condition_variable cv;
  std::shared_ptr<const TlsConfig> tls_config;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<ssl::context> ssl_context;  // of the current listener; null for HTTP
  Context base_ctx;
  bool serving = false;
  bool listener_closed = false;  // by Shutdown or Close, or handed over; never reopened
  bool hand_over = false;        // the shutdown keeps the listening socket for a next server
  // A listening socket not served by this server: adopted and not yet served, or handed over
  // by the shutdown and not yet taken. Closed with the core when nobody takes it.
  int spare_listener = -1;
  Error accept_error;
  std::string listen_addr;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

  // Accept loop, on the acceptor's strand.
  void DoAccept(const std::shared_ptr<tcp::acceptor>& acc, std::chrono::milliseconds retry_delay);
  void OnAccept(const std::shared_ptr<tcp::acceptor>& acc, std::chrono::milliseconds retry_delay,
                boost::system::error_code ec, tcp::socket socket);
  // Marks the shutdown and closes the listener on its strand without waiting; with
  // `hand_over`, stops accepting and keeps the socket open as `spare_listener` instead.
  void BeginCloseListener(bool hand_over = false);
  // The same, then waits until the listener is closed; never on an I/O thread.
  void CloseListener();
  // The live sessions; takes `mu`.
  std::vector<std::shared_ptr<Session>> LiveSessions();
  void Unregister(Session* s);
};

// One connection: reads requests one after another, answers each on its strand or runs its
// handler on the blocking pool, and writes the answer. Every member is used on the
// connection's strand only, except `Transmit` and `Abort`, which a pool thread calls, and the
// thread-safe requests `CloseIfIdle` and `ForceClose`.
class Session final : public std::enable_shared_from_this<Session>, public ResponseSink {
 public:
  Session(std::shared_ptr<HttpServer::Core> core, tcp::socket socket,
          std::shared_ptr<ssl::context> ssl_context, Context base_ctx);
  ~Session() override;

  void Start();
  // The server shuts down: a connection idle between requests closes now; one still in its
  // TLS handshake or before its first request gets `kNewConnectionGrace` to send it.
  void CloseIfIdle();
  void ForceClose();

  Status Transmit(OutPiece piece) override;
  void Abort() override;

 private:
  enum class Phase { kHandshake, kIdle, kReading, kHandling, kClosing, kClosed };
  using Clock = std::chrono::steady_clock;
  using TlsStream = ssl::stream<tcp::socket>;

  template <class F>
  void Visit(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(socket_);
    }
  }
  tcp::socket& Socket() { return tls_ ? tls_->next_layer() : socket_; }

  void SetDeadline(std::chrono::nanoseconds timeout);  // from now; zero: none
  void SetDeadlineAt(Clock::time_point at);
  void GraceFirstRequest();  // the shutdown bound of a connection without a request yet
  void WaitTimer();
  void OnTimer(boost::system::error_code ec);
  void OnDeadline();

  void OnHandshake(boost::system::error_code ec);
  void ReadRequest();
  void StartRead();
  void OnRead(boost::system::error_code ec, std::size_t n);
  void BeginRequest();
  void OnHeader(boost::system::error_code ec, std::size_t n);
  void ReadBody();
  void OnBody(boost::system::error_code ec, std::size_t n);
  void Dispatch(bool body_too_large);
  // Runs `handler` here, on the strand, and writes its whole answer.
  void AnswerInline(const Handler& handler, const Request& req);

  // Writes one piece; `done` (may be null) gets the outcome on the strand.
  void DoTransmit(OutPiece piece, std::function<void(Error)> done);
  void OnWritten(boost::system::error_code ec, std::size_t n);
  void OnResponseDone(bool close_after);

  void ReplyRawAndClose(int code, const std::string& detail);
  // Ends the connection after a complete answer: TLS close_notify, or a half-close and a
  // short drain, bounded by the linger time.
  void CloseGracefully();
  void Linger();
  void StartTlsShutdown();
  void Close();
  Error IoError(std::string_view op, boost::system::error_code ec) const;

  const std::shared_ptr<HttpServer::Core> core_;
  const Context base_ctx_;
  const asio::any_io_executor executor_;       // the connection's strand
  std::shared_ptr<ssl::context> ssl_context_;  // outlives the stream
  tcp::socket socket_;
  std::optional<TlsStream> tls_;
  asio::steady_timer timer_;  // fires at or before `deadline_`
  Clock::time_point deadline_ = Clock::time_point::max();
  // While no request was dispatched yet: no deadline later than this (set by the shutdown).
  Clock::time_point first_request_by_ = Clock::time_point::max();
  bool dispatched_ = false;  // a request of this connection reached its handler
  std::string remote_addr_;

  Phase phase_ = Phase::kIdle;
  beast::flat_buffer buffer_;
  bool read_pending_ = false;  // an idle wait or a background read is outstanding
  bool peer_gone_ = false;     // a background read saw the client go away
  bool tls_shutdown_after_read_ = false;

  std::optional<RequestParser> parser_;
  Request head_;  // the request being read, without its body
  Clock::time_point header_end_;
  Context::CancelFunc cancel_request_;
  bool head_method_ = false;
  int request_version_ = 11;
  bool keep_alive_ = false;

  std::optional<http::response<http::buffer_body>> res_;
  std::optional<http::response_serializer<http::buffer_body>> serializer_;
  std::string out_;  // the bytes being written
  std::string raw_;  // an answer written without a handler
  std::function<void(Error)> write_done_;
  bool write_in_progress_ = false;
  bool write_expired_ = false;
  bool last_piece_ = false;
  bool close_after_ = false;
};

}  // namespace tarvo::httpserver
