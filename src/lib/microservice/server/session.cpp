#include "lib/microservice/server/session.h"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <future>
#include <limits>

#include "lib/core/log/http_log.h"
#include "lib/core/log/log.h"

namespace tarvo::httpserver {
namespace {

constexpr std::size_t kReadChunk = 4096;
// How long a connection that we end may linger: the peer gets time to read our last answer
// (and, over TLS, our close_notify) before the socket is closed.
constexpr std::chrono::milliseconds kLinger{500};

// Errors of the HTTP grammar (answered 400), as opposed to I/O errors (the connection is
// simply closed).
bool IsParseError(boost::system::error_code ec) {
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// True when the request line in `data` ends in a well-formed version other than 1.0/1.1
// ("HTTP/2.0"), which gets 505 rather than 400.
bool IsUnsupportedVersion(std::string_view data) {
  std::string_view line = data.substr(0, data.find("\r\n"));
  std::string_view v =
      line.substr(line.rfind(' ') == std::string_view::npos ? 0 : line.rfind(' ') + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]) &&
         v != "HTTP/1.0" && v != "HTTP/1.1";
}

void DefaultBodyTooLarge(ResponseWriter& w, const Request&) {
  ReplyError(w, "http: request body too large", 413);
}

void DefaultOverloaded(ResponseWriter& w, const Request&) {
  ReplyError(w, "http: server is busy", 503);
}

// Runs `handler` with a writer on `sink`; false when it threw (the answer may be half made and
// must not reach the client as if it were whole).
bool RunGuarded(const Handler& handler, ResponseWriter& w, const Request& req) {
  try {
    handler(w, req);
    return true;
  } catch (const std::exception& e) {
    log::Errorf("http: panic serving {}: {}", req.remote_addr, log::Capped(e.what()));
  } catch (...) {
    log::Errorf("http: panic serving {}: unknown exception", req.remote_addr);
  }
  return false;
}

// Runs on a thread of the blocking pool.
void RunHandler(const std::shared_ptr<Session>& session, const Handler& handler, const Request& req,
                const Context::CancelFunc& cancel, bool head_method) {
  StreamingResponseWriter w(*session, head_method);
  if (RunGuarded(handler, w, req)) {
    (void)w.Finish();
  } else {
    session->Abort();
  }
  cancel();
}

// Holds the answer of a handler that runs on the strand: pieces are merged into one, written
// when the handler has returned.
class HeldAnswer final : public ResponseSink {
 public:
  Status Transmit(OutPiece piece) override {
    if (!held_) {
      held_ = std::move(piece);
      return {};
    }
    held_->data += piece.data;
    held_->last = held_->last || piece.last;
    held_->close_after = held_->close_after || piece.close_after;
    return {};
  }
  void Abort() override { aborted_ = true; }

  bool aborted() const { return aborted_; }
  std::optional<OutPiece>& held() { return held_; }

 private:
  std::optional<OutPiece> held_;
  bool aborted_ = false;
};

}  // namespace

void RequestParser::on_field_impl(http::field name, beast::string_view name_string,
                                  beast::string_view value, beast::error_code& ec) {
  if (name_string.size() > kMaxHeaderLineBytes || value.size() > kMaxHeaderLineBytes) {
    ec = http::error::header_limit;
    return;
  }
  get().insert(name, name_string, value);
}

Session::Session(std::shared_ptr<HttpServer::Core> core, tcp::socket socket,
                 std::shared_ptr<ssl::context> ssl_context, Context base_ctx)
    : core_(std::move(core)),
      base_ctx_(std::move(base_ctx)),
      executor_(socket.get_executor()),
      ssl_context_(std::move(ssl_context)),
      socket_(std::move(socket)),
      timer_(executor_) {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) remote_addr_ = fmt::format("{}:{}", ep.address().to_string(), ep.port());
  if (ssl_context_) tls_.emplace(std::move(socket_), *ssl_context_);
}

Session::~Session() { core_->Unregister(this); }

void Session::Start() {
  asio::dispatch(executor_, [self = shared_from_this()] {
    self->timer_.expires_at(Clock::time_point::max());
    self->WaitTimer();
    if (self->core_->shutting_down.load()) self->GraceFirstRequest();
    if (self->tls_) {
      self->phase_ = Phase::kHandshake;
      self->SetDeadline(self->core_->options.read_timeout);
      self->tls_->async_handshake(ssl::stream_base::server,
                                  beast::bind_front_handler(&Session::OnHandshake, self));
    } else {
      self->ReadRequest();
    }
  });
}

void Session::CloseIfIdle() {
  asio::post(executor_, [self = shared_from_this()] {
    if (self->phase_ != Phase::kIdle && self->phase_ != Phase::kHandshake) return;
    // A client that connected just before the shutdown has not had its chance yet: its first
    // request is answered ("Connection: close"). Idle between requests, the client knows the
    // connection may end.
    if (self->dispatched_) return self->Close();
    self->GraceFirstRequest();
  });
}

void Session::GraceFirstRequest() {
  if (dispatched_ || first_request_by_ != Clock::time_point::max()) return;
  first_request_by_ = Clock::now() + kNewConnectionGrace;
  SetDeadlineAt(deadline_);
}

void Session::ForceClose() {
  asio::post(executor_, [self = shared_from_this()] { self->Close(); });
}

// ---- deadlines: one timer; what its expiry means depends on the phase.

void Session::SetDeadline(std::chrono::nanoseconds timeout) {
  SetDeadlineAt(timeout.count() > 0
                    ? Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout)
                    : Clock::time_point::max());
}

void Session::SetDeadlineAt(Clock::time_point at) {
  if (!dispatched_) at = std::min(at, first_request_by_);
  deadline_ = at;
  // A later deadline leaves the timer as it is: it fires early and is moved on then. Most
  // changes are later ones (each phase of a request starts a fresh time-out), so a request
  // costs no timer cancellation. An earlier one must move the timer now: the pending wait
  // ends with operation_aborted and waits again.
  if (at < timer_.expiry()) timer_.expires_at(at);
}

void Session::WaitTimer() {
  timer_.async_wait(beast::bind_front_handler(&Session::OnTimer, shared_from_this()));
}

void Session::OnTimer(boost::system::error_code) {
  if (phase_ == Phase::kClosed) return;
  if (deadline_ <= Clock::now()) {
    deadline_ = Clock::time_point::max();
    timer_.expires_at(Clock::time_point::max());
    OnDeadline();
    if (phase_ == Phase::kClosed) return;
  } else if (timer_.expiry() != deadline_) {
    timer_.expires_at(deadline_);
  }
  WaitTimer();
}

void Session::OnDeadline() {
  if (phase_ == Phase::kHandling) {
    // The write time-out passed: a write under way fails now, later ones fail at once; the
    // handler itself goes on.
    write_expired_ = true;
    if (write_in_progress_) Close();
    return;
  }
  Close();
}

// ---- reading a request

void Session::OnHandshake(boost::system::error_code ec) {
  if (phase_ == Phase::kClosed) return;
  if (ec) {
    log::Debugf("http: TLS handshake error from {}: {}", remote_addr_, ec.message());
    return Close();
  }
  ReadRequest();
}

void Session::ReadRequest() {
  phase_ = Phase::kIdle;
  if (peer_gone_) return CloseGracefully();
  if (core_->shutting_down.load()) {
    if (dispatched_) return CloseGracefully();
    GraceFirstRequest();
  }
  if (buffer_.size() > 0) return BeginRequest();
  SetDeadline(core_->options.read_timeout);  // the idle wait
  if (!read_pending_) StartRead();
}

void Session::StartRead() {
  read_pending_ = true;
  Visit([&](auto& stream) {
    stream.async_read_some(buffer_.prepare(kReadChunk),
                           beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  });
}

void Session::OnRead(boost::system::error_code ec, std::size_t n) {
  read_pending_ = false;
  buffer_.commit(n);
  switch (phase_) {
    case Phase::kIdle:
      if (ec) return Close();
      return BeginRequest();
    case Phase::kHandling:
      // A background read while the handler runs: data is the next request, an error means
      // the client went away.
      if (ec) {
        peer_gone_ = true;
        if (cancel_request_) cancel_request_();
      }
      return;
    case Phase::kClosing:
      if (tls_) {
        if (tls_shutdown_after_read_) StartTlsShutdown();
        return;
      }
      buffer_.clear();  // draining what the client still sends
      if (ec) return Close();
      return StartRead();
    default:
      return;
  }
}

void Session::BeginRequest() {
  phase_ = Phase::kReading;
  SetDeadline(core_->options.read_timeout);  // header and body, from the first byte
  parser_.emplace();
  parser_->header_limit(core_->options.max_header_bytes);
  parser_->body_limit(boost::none);  // checked against the request's own limit below
  Visit([&](auto& stream) {
    http::async_read_header(stream, buffer_, *parser_,
                            beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  });
}

void Session::OnHeader(boost::system::error_code ec, std::size_t) {
  if (phase_ == Phase::kClosed) return;
  if (ec == http::error::header_limit) return ReplyRawAndClose(431, "");
  if (ec == http::error::bad_version) {
    auto data = buffer_.data();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    if (IsUnsupportedVersion(text)) return ReplyRawAndClose(505, "unsupported protocol version");
  }
  if (ec) return IsParseError(ec) ? ReplyRawAndClose(400, "") : Close();
  header_end_ = Clock::now();

  auto& msg = parser_->get();
  // Fields are checked while they are parsed; the target has no such bound in Beast.
  if (msg.target().size() > kMaxHeaderLineBytes) return ReplyRawAndClose(431, "");
  request_version_ = static_cast<int>(msg.version());
  if (request_version_ != 10 && request_version_ != 11) {
    return ReplyRawAndClose(505, "unsupported protocol version");
  }
  head_ = Request();
  head_.method = std::string(msg.method_string());
  head_.target = std::string(msg.target());
  head_.version = request_version_;
  std::string_view target = head_.target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    std::size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::size_t q = target.find('?');
  auto path = PathUnescape(target.substr(0, q));
  if (!path || (path->empty() || ((*path)[0] != '/' && *path != "*"))) {
    return ReplyRawAndClose(400, "");
  }
  head_.path = std::move(*path);
  if (q != std::string_view::npos) head_.raw_query = std::string(target.substr(q + 1));
  bool has_host = false;
  for (const auto& f : msg) {
    if (beast::iequals(f.name_string(), "host")) {
      if (!has_host) head_.host = std::string(f.value());
      has_host = true;
      continue;
    }
    head_.header.Add(std::string(f.name_string()), std::string(f.value()));
  }
  if (request_version_ == 11 && !has_host) {
    return ReplyRawAndClose(400, "missing required Host header");
  }
  head_.remote_addr = remote_addr_;
  head_.tls = tls_.has_value();
  auto declared = parser_->content_length();
  head_.content_length =
      declared ? static_cast<std::int64_t>(*declared) : (parser_->chunked() ? -1 : 0);
  head_method_ = head_.method == "HEAD";

  std::string expect = head_.header.Get("Expect");
  const bool expect_continue = beast::iequals(expect, "100-continue");
  if (!expect.empty() && !expect_continue) return ReplyRawAndClose(417, "");

  const std::uint64_t limit =
      core_->options.body_limit ? core_->options.body_limit(head_) : core_->options.max_body_bytes;
  if (declared && *declared > limit) return Dispatch(true);
  if (parser_->is_done()) return Dispatch(false);
  parser_->body_limit(limit);
  if (expect_continue && request_version_ == 11) {
    raw_ = "HTTP/1.1 100 Continue\r\n\r\n";
    Visit([&](auto& stream) {
      asio::async_write(
          stream, asio::buffer(raw_),
          [self = shared_from_this()](boost::system::error_code written, std::size_t) {
            if (self->phase_ == Phase::kClosed) return;
            if (written) return self->Close();
            self->ReadBody();
          });
    });
    return;
  }
  ReadBody();
}

void Session::ReadBody() {
  Visit([&](auto& stream) {
    http::async_read(stream, buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnBody, shared_from_this()));
  });
}

void Session::OnBody(boost::system::error_code ec, std::size_t) {
  if (phase_ == Phase::kClosed) return;
  if (ec == http::error::body_limit) return Dispatch(true);
  if (ec) return IsParseError(ec) ? ReplyRawAndClose(400, "") : Close();
  Dispatch(false);
}

// ---- running the handler

void Session::Dispatch(bool body_too_large) {
  phase_ = Phase::kHandling;
  dispatched_ = true;
  write_expired_ = false;
  const auto write_timeout = core_->options.write_timeout;
  SetDeadlineAt(write_timeout.count() > 0
                    ? header_end_ + std::chrono::duration_cast<Clock::duration>(write_timeout)
                    : Clock::time_point::max());

  Request req = std::move(head_);
  head_ = Request();
  Handler handler;
  if (body_too_large) {
    req.body = std::make_shared<RequestBody>();
    req.body->Close();
    handler = core_->options.body_too_large ? core_->options.body_too_large
                                            : Handler(DefaultBodyTooLarge);
    keep_alive_ = false;  // the unread body is still on the wire
  } else {
    req.body = std::make_shared<RequestBody>(std::move(parser_->get().body()));
    handler = core_->options.handler ? core_->options.handler : NotFoundHandler();
    keep_alive_ = parser_->keep_alive();
  }
  parser_.reset();

  auto [ctx, cancel] = Context::WithCancel(base_ctx_);
  req = std::move(req).WithContext(ctx);
  const bool blocks = !body_too_large && (!core_->options.blocks || core_->options.blocks(req));
  if (!blocks) {
    AnswerInline(handler, req);
    cancel();
    return;
  }
  cancel_request_ = cancel;
  // Watch the connection while the handler runs, to notice a client that goes away.
  if (buffer_.size() == 0 && !read_pending_) StartRead();
  // The task owns a reference to this session until the handler returns.
  const bool taken = core_->runtime->TryPost(
      [self = shared_from_this(), handler = std::move(handler), req, cancel, head = head_method_] {
        RunHandler(self, handler, req, cancel, head);
      });
  if (!taken) {
    cancel_request_ = nullptr;
    AnswerInline(core_->options.overloaded ? core_->options.overloaded : Handler(DefaultOverloaded),
                 req);
    cancel();
  }
}

void Session::AnswerInline(const Handler& handler, const Request& req) {
  HeldAnswer held;
  bool whole = false;
  {
    // Unbounded buffer: the whole answer is held and goes out in one write.
    StreamingResponseWriter w(held, head_method_, std::numeric_limits<std::size_t>::max());
    whole = RunGuarded(handler, w, req) && w.Finish().has_value();
  }
  if (!whole || held.aborted() || !held.held()) return Close();
  DoTransmit(std::move(*held.held()), nullptr);
}

// ---- writing the answer (pieces come from the handler thread)

Status Session::Transmit(OutPiece piece) {
  if (piece.last) {
    // The end of the answer: posted without waiting, so the pool thread is free at once. A
    // failure to write it is the connection's own affair.
    asio::post(executor_, [self = shared_from_this(), piece = std::move(piece)]() mutable {
      self->DoTransmit(std::move(piece), nullptr);
    });
    return {};
  }
  // A piece of a streamed answer: wait until it is out, which bounds what is held.
  std::promise<Error> done;
  auto result = done.get_future();
  asio::post(executor_, [self = shared_from_this(), piece = std::move(piece), &done]() mutable {
    self->DoTransmit(std::move(piece), [&done](Error e) { done.set_value(std::move(e)); });
  });
  Error err = result.get();
  if (!err.ok()) return Fail(err);
  return {};
}

void Session::Abort() {
  asio::post(executor_, [self = shared_from_this()] { self->Close(); });
}

void Session::DoTransmit(OutPiece piece, std::function<void(Error)> done) {
  if (phase_ != Phase::kHandling) {
    if (done) done(Errorf("write tcp {}: use of closed network connection", remote_addr_));
    return;
  }
  if (write_expired_) {
    Close();
    if (done) done(ErrDeadlineExceeded());
    return;
  }
  if (piece.head) {
    const ResponseHead& h = *piece.head;
    res_.emplace();
    res_->version(11);
    res_->result(static_cast<unsigned>(h.status));
    res_->reason(StatusText(h.status));
    for (const auto& [name, value] : h.header.Fields()) {
      if (beast::iequals(name, "Connection")) continue;
      res_->insert(name, value);
    }
    const bool body_allowed = BodyAllowedForStatus(h.status);
    if (h.content_length) {
      res_->content_length(*h.content_length);
    } else if (body_allowed && !head_method_) {
      if (request_version_ == 11) {
        res_->chunked(true);
      } else {
        keep_alive_ = false;  // an HTTP/1.0 client reads an unknown length up to the end
      }
    }
    if (h.close || core_->shutting_down.load() || peer_gone_) keep_alive_ = false;
    if (keep_alive_) {
      if (request_version_ == 10) res_->set(http::field::connection, "keep-alive");
    } else {
      res_->set(http::field::connection, "close");
    }
    serializer_.emplace(*res_);
  }
  out_ = std::move(piece.data);
  res_->body().data = out_.empty() ? nullptr : out_.data();
  res_->body().size = out_.size();
  res_->body().more = !piece.last;
  last_piece_ = piece.last;
  close_after_ = piece.close_after;
  write_done_ = std::move(done);
  write_in_progress_ = true;
  Visit([&](auto& stream) {
    http::async_write(stream, *serializer_,
                      beast::bind_front_handler(&Session::OnWritten, shared_from_this()));
  });
}

void Session::OnWritten(boost::system::error_code ec, std::size_t) {
  write_in_progress_ = false;
  if (ec == http::error::need_buffer) ec = {};  // the piece is out; the body goes on
  auto done = std::exchange(write_done_, nullptr);
  auto report = [&done](Error e) {
    if (done) done(std::move(e));
  };
  if (phase_ == Phase::kClosed) {
    report(write_expired_ ? ErrDeadlineExceeded()
                          : IoError("write", ec ? ec : asio::error::operation_aborted));
    return;
  }
  if (ec) {
    Close();
    report(IoError("write", ec));
    return;
  }
  if (last_piece_) {
    serializer_.reset();
    res_.reset();
    out_.clear();
    OnResponseDone(close_after_);
  }
  report(Error());
}

void Session::OnResponseDone(bool close_after) {
  cancel_request_ = nullptr;  // the handler thread cancels the context itself
  if (!keep_alive_ || close_after || write_expired_) return CloseGracefully();
  ReadRequest();
}

// ---- ending the connection

void Session::ReplyRawAndClose(int code, const std::string& detail) {
  phase_ = Phase::kClosing;
  SetDeadline(kLinger);
  std::string body = fmt::format("{} {}", code, StatusText(code));
  if (!detail.empty()) body += ": " + detail;
  raw_ = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      code, StatusText(code), body.size(), body);
  Visit([&](auto& stream) {
    asio::async_write(stream, asio::buffer(raw_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (self->phase_ == Phase::kClosed) return;
                        if (ec) return self->Close();
                        self->Linger();
                      });
  });
}

void Session::CloseGracefully() {
  if (phase_ == Phase::kClosed || phase_ == Phase::kClosing) return;
  phase_ = Phase::kClosing;
  Linger();
}

void Session::Linger() {
  SetDeadline(kLinger);
  if (tls_) {
    if (read_pending_) {
      // One read at a time on a TLS stream: end the watching read first.
      tls_shutdown_after_read_ = true;
      boost::system::error_code ec;
      Socket().cancel(ec);
      return;
    }
    return StartTlsShutdown();
  }
  // Half-close, then drain until the client closes too, so that unread request bytes do not
  // turn our close into a reset that could destroy the answer on its way.
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  if (!read_pending_) StartRead();
}

void Session::StartTlsShutdown() {
  tls_shutdown_after_read_ = false;
  tls_->async_shutdown([self = shared_from_this()](boost::system::error_code) { self->Close(); });
}

void Session::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  if (cancel_request_) {
    cancel_request_();
    cancel_request_ = nullptr;
  }
  timer_.cancel();
  boost::system::error_code ec;
  Socket().shutdown(tcp::socket::shutdown_both, ec);
  Socket().close(ec);
}

Error Session::IoError(std::string_view op, boost::system::error_code ec) const {
  return Errorf("{} tcp {}: {}", op, remote_addr_, ec.message());
}

}  // namespace tarvo::httpserver
