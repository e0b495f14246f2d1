/*
 * Runs the listening side of an HTTP server: it opens or adopts a socket, accepts connections into
 * sessions and stops again. The serving call publishes its acceptor in the shared Core, posts the
 * first accept and sleeps on a condition variable until the listener is closed or accepting fails
 * for good. From then on accepting, retrying and closing run on the acceptor's strand, while the
 * Core's mutex guards what other threads also use, such as the session table and the spare
 * descriptor. In a hand-over the old server releases its socket, and the next one adopts it before
 * serving.
 */
#include "lib/microservice/server/http_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <thread>
#include <utility>

#include "lib/core/encrypt/openssl_error.h"
#include "lib/core/log/log.h"
#include "lib/core/runtime/runtime.h"
#include "lib/microservice/server/session.h"

namespace tarvo::httpserver {

namespace {

// Errors that concern one connection or a passing shortage, such as no free descriptors, after
// which the listener itself is still usable. OnAccept retries on these and gives up on the others.
bool IsTemporaryAcceptError(boost::system::error_code ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

Error ListenError(const std::string& addr, std::string_view op, boost::system::error_code ec) {
  std::string context = fmt::format("listen tcp {}: {}", addr, op);
  if (ec.category() == boost::system::system_category()) return ErrnoError(context, ec.value());
  return Errorf("{}: {}", context, ec.message());
}

Result<tcp::endpoint> ResolveListenAddr(asio::io_context& io, const std::string& addr) {
  // The last colon is the one before the port, so "[::1]:8080" splits into "[::1]" and "8080"; the
  // brackets are then taken off.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Fail(Errorf("listen tcp: address {}: missing port in address", addr));
  }
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check refuses trailing characters, as in "80x"; empty, negative and overflowing ports
  // already fail in from_chars. Port 0 passes, and the system then picks a free port at bind.
  if (perr != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Fail(Errorf("listen tcp: address {}: invalid port", addr));
  }
  if (host.empty())
    return tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  boost::system::error_code ec;
  // Literal addresses are tried first, so only real host names cost a blocking lookup; of its
  // results the first one is used.
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, static_cast<unsigned short>(port));
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, port_text, ec);
  if (ec || results.empty()) {
    return Fail(Errorf("listen tcp: lookup {}: {}", host, ec ? ec.message() : "no such host"));
  }
  return results.begin()->endpoint();
}

Result<std::shared_ptr<tcp::acceptor>> OpenListener(asio::io_context& io, const std::string& addr) {
  auto endpoint = ResolveListenAddr(io, addr);
  if (!endpoint) return Fail(endpoint.error());
  // The strand keeps accept handling, retries and the closing of the acceptor from running at the
  // same time on different I/O threads.
  auto acc = std::make_shared<tcp::acceptor>(asio::make_strand(io));
  boost::system::error_code ec;
  acc->open(endpoint->protocol(), ec);
  if (ec) return Fail(ListenError(addr, "socket", ec));
  // As Go does: a restarted server can bind while old connections sit in TIME_WAIT; a live
  // listener on the address still makes bind fail.
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  acc->bind(*endpoint, ec);
  if (ec) return Fail(ListenError(addr, "bind", ec));
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(ListenError(addr, "listen", ec));
  return acc;
}

// The listener handed over by the server of the previous cycle, already bound and listening.
Result<std::shared_ptr<tcp::acceptor>> AdoptedListener(asio::io_context& io,
                                                       const std::string& addr, int fd) {
  // Takes over fd: on success the acceptor owns it, and both failure paths close it, so the caller
  // must not close it again.
  auto acc = std::make_shared<tcp::acceptor>(asio::make_strand(io));
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError(fmt::format("listen tcp {}: getsockname", addr), e));
  }
  boost::system::error_code ec;
  // Asio must be told the protocol of a foreign socket, which is why the family was read with
  // getsockname.
  acc->assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(ListenError(addr, "assign", ec));
  }
  return acc;
}

// Builds the context from the first certificate of the configuration only; its chain must start
// with the server's own certificate, followed by the intermediates.
Result<std::shared_ptr<ssl::context>> MakeSslContext(const TlsConfig* cfg) {
  if (!cfg || cfg->certificates.empty()) {
    return Fail(Error::New(
        "tls: neither Certificates, GetCertificate, nor GetConfigForClient set in Config"));
  }
  const TlsCertificate& cert = cfg->certificates.front();
  if (cert.chain.empty()) return Fail(Error::New("tls: certificate chain is empty"));

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                   ssl::context::single_dh_use);
  // Any setting other than kTls13 gives TLS 1.2 as the lowest version.
  SSL_CTX_set_min_proto_version(
      native, cfg->min_version == TlsVersion::kTls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  // Clients are not asked for a certificate.
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);

  for (std::size_t i = 0; i < cert.chain.size(); ++i) {
    // d2i_X509 moves the pointer it is given, so it gets a copy and not the chain's own data
    // pointer.
    const auto* p = reinterpret_cast<const unsigned char*>(cert.chain[i].data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.chain[i].size()));
    if (!x)
      return Fail(Errorf("tls: failed to parse certificate: {}", encrypt::OpenSslErrorText()));
    // Both calls take their own reference to the certificate, so ours is freed below whether or
    // not they succeed.
    int ok = i == 0 ? SSL_CTX_use_certificate(native, x) : SSL_CTX_add1_chain_cert(native, x);
    X509_free(x);
    if (ok != 1)
      return Fail(Errorf("tls: failed to use certificate: {}", encrypt::OpenSslErrorText()));
  }
  const auto* kp = reinterpret_cast<const unsigned char*>(cert.private_key.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(cert.private_key.size()));
  if (!key)
    return Fail(Errorf("tls: failed to parse private key: {}", encrypt::OpenSslErrorText()));
  int ok = SSL_CTX_use_PrivateKey(native, key);
  EVP_PKEY_free(key);
  // The key is loaded after the certificate, so that the two can be compared here and a mismatch
  // stops the start instead of each handshake.
  if (ok != 1 || SSL_CTX_check_private_key(native) != 1) {
    return Fail(
        Errorf("tls: private key does not match public key: {}", encrypt::OpenSslErrorText()));
  }
  return ctx;
}

}  // namespace

// ---- Core

void HttpServer::Core::DoAccept(const std::shared_ptr<tcp::acceptor>& acc,
                                std::chrono::milliseconds retry_delay) {
  // The callback holds the Core and the acceptor, so both outlive the pending accept. Each new
  // socket gets a strand of its own: handlers of one connection run one at a time, those of
  // different connections in parallel.
  acc->async_accept(asio::make_strand(runtime->Io()),
                    [self = shared_from_this(), acc, retry_delay](boost::system::error_code ec,
                                                                  tcp::socket socket) {
                      self->OnAccept(acc, retry_delay, ec, std::move(socket));
                    });
}

void HttpServer::Core::OnAccept(const std::shared_ptr<tcp::acceptor>& acc,
                                std::chrono::milliseconds retry_delay, boost::system::error_code ec,
                                tcp::socket socket) {
  // The pending accept was cancelled by a close or a hand-over; BeginCloseListener's posted step
  // reports the end, so nothing is left to do.
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    if (!acc->is_open()) return;
    if (IsTemporaryAcceptError(ec)) {
      // The wait doubles from 5 ms up to a second: 5, 10, 20 and so on to 640, then 1000. A
      // successful accept starts the next one with 0, which resets it.
      auto delay = retry_delay.count() == 0
                       ? std::chrono::milliseconds(5)
                       : std::min(retry_delay * 2, std::chrono::milliseconds(1000));
      log::Errorf("http: Accept error: {}; retrying in {}ms", ec.message(), delay.count());
      // The callback captures the timer as well, since destroying it would cancel the wait.
      auto timer = std::make_shared<asio::steady_timer>(acc->get_executor(), delay);
      timer->async_wait([self = shared_from_this(), acc, delay, timer](boost::system::error_code) {
        if (acc->is_open()) self->DoAccept(acc, delay);
      });
      return;
    }
    boost::system::error_code ignored;
    acc->close(ignored);
    // An error that will not pass: storing it under the lock and notifying wakes Serve, which
    // returns it.
    std::lock_guard lock(mu);
    accept_error = Errorf("accept tcp {}: {}", listen_addr, ec.message());
    cv.notify_all();
    return;
  }
  // Accepted, even if the shutdown began meanwhile: the client has been taken from the
  // backlog, and dropping it would reset it. The session answers its first request.
  std::shared_ptr<Session> session;
  {
    // Checking `closed` and adding the session under one lock leaves no gap for Close, which sets
    // the flag before it lists the sessions: either it finds this session or the flag is seen
    // here.
    std::lock_guard lock(mu);
    if (closed.load()) return;  // the socket closes as it goes out of scope
    session =
        std::make_shared<Session>(shared_from_this(), std::move(socket), ssl_context, base_ctx);
    sessions.emplace(session.get(), session);
  }
  session->Start();
  if (acc->is_open() && !shutting_down.load()) DoAccept(acc, std::chrono::milliseconds(0));
}

// Starts the stop without waiting for it. With `keep` the listening socket is to be saved in
// spare_listener, not closed; a later call without `keep` overrides that, even if the posted step
// has not run yet.
void HttpServer::Core::BeginCloseListener(bool keep) {
  std::shared_ptr<tcp::acceptor> acc;
  {
    std::lock_guard lock(mu);
    shutting_down.store(true);
    if (keep && !listener_closed) hand_over = true;
    if (!keep) {
      // A real stop: a socket kept for a next server closes too.
      hand_over = false;
      if (spare_listener >= 0) ::close(std::exchange(spare_listener, -1));
    }
    acc = acceptor;
    // Nothing is published to close. A Serve call that is still setting up sees shutting_down
    // before it publishes and disposes of its acceptor itself.
    if (!acc) {
      listener_closed = true;
      cv.notify_all();
      return;
    }
  }
  // The acceptor belongs to its strand: it is closed (or released) there, and the serving
  // call returns once it is, so that the address is free, or the socket ready to be taken.
  asio::post(acc->get_executor(), [self = shared_from_this(), acc] {
    boost::system::error_code ec;
    std::lock_guard lock(self->mu);
    if (acc->is_open()) {
      if (self->hand_over) {
        // Ends the pending accept before the descriptor leaves the acceptor. After release is_open
        // is false, so a waiting retry timer stops too.
        acc->cancel(ec);
        int fd = acc->release(ec);
        if (!ec) self->spare_listener = fd;
      } else {
        acc->close(ec);
      }
    }
    // Set in the same locked section as spare_listener, so whoever sees the listener closed also
    // finds the released socket.
    self->listener_closed = true;
    self->cv.notify_all();
  });
}

HttpServer::Core::~Core() {
  if (spare_listener >= 0) ::close(spare_listener);
}

// Blocks until the posted step has run, so it must not be called on the acceptor's strand, where
// that step would wait for this call.
void HttpServer::Core::CloseListener() {
  BeginCloseListener();
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return listener_closed; });
}

std::vector<std::shared_ptr<Session>> HttpServer::Core::LiveSessions() {
  std::vector<std::weak_ptr<Session>> weak;
  {
    std::lock_guard lock(mu);
    for (auto& [ptr, w] : sessions) weak.push_back(w);
  }
  // Locked outside `mu`: dropping the last reference runs ~Session, which takes `mu`.
  std::vector<std::shared_ptr<Session>> live;
  for (auto& w : weak) {
    if (auto s = w.lock()) live.push_back(std::move(s));
  }
  return live;
}

void HttpServer::Core::Unregister(Session* s) {
  std::lock_guard lock(mu);
  sessions.erase(s);
  // Wakes Shutdown, which waits for the table to become empty.
  if (sessions.empty()) cv.notify_all();
}

// ---- HttpServer

std::string ListenAddress(std::string_view host, std::string_view port) {
  // An IPv6 host needs brackets to keep its colons apart from the port: "::1" and "80" give
  // "[::1]:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

HttpServer::HttpServer(ServerOptions options) {
  // The runtime given in the options comes first, then the current one; only if there is neither
  // does the server create its own.
  Runtime* rt = options.runtime ? options.runtime : Runtime::Current();
  if (rt == nullptr) {
    owned_runtime_ = std::make_unique<Runtime>();
    rt = owned_runtime_.get();
  }
  core_ = std::make_shared<Core>(std::move(options), rt);
}

HttpServer::~HttpServer() {
  // Must come before the runtime stops, because closing the listener waits for a step that runs on
  // the runtime's threads.
  Close();
  // A private runtime ends with the server: its handlers finish, its threads are joined.
  if (owned_runtime_) owned_runtime_->Stop();
}

const ServerOptions& HttpServer::options() const { return core_->options; }

// Serve reads the configuration once at its start, so a change made while serving takes effect
// only with the next ListenAndServeTLS.
void HttpServer::SetTLSConfig(std::shared_ptr<const TlsConfig> config) {
  std::lock_guard lock(core_->mu);
  core_->tls_config = std::move(config);
}

std::shared_ptr<const TlsConfig> HttpServer::tls_config() const {
  std::lock_guard lock(core_->mu);
  return core_->tls_config;
}

Status HttpServer::ListenAndServe() { return Serve(false); }

Status HttpServer::ListenAndServeTLS() { return Serve(true); }

// Blocks until the listener is closed or fails for good. The paths that return after `serving` was
// set clear it again, so a call that failed may be repeated.
Status HttpServer::Serve(bool tls) {
  Core& c = *core_;
  std::shared_ptr<ssl::context> ssl_context;
  if (tls) {
    // The temporary shared_ptr lives to the end of this statement, so a SetTLSConfig meanwhile
    // cannot free the configuration in use.
    auto made = MakeSslContext(tls_config().get());
    if (!made) return made.error();
    ssl_context = std::move(*made);
  }
  {
    std::lock_guard lock(c.mu);
    if (c.shutting_down.load()) return ErrServerClosed();
    if (c.serving) return Error::New("http: Server is already serving");
    c.serving = true;
  }
  int adopted = -1;
  {
    std::lock_guard lock(c.mu);
    // The exchange leaves -1 behind, so the descriptor has a single owner from here on.
    adopted = std::exchange(c.spare_listener, -1);
  }
  auto acc = adopted >= 0 ? AdoptedListener(c.runtime->Io(), c.options.addr, adopted)
                          : OpenListener(c.runtime->Io(), c.options.addr);
  if (!acc) {
    std::lock_guard lock(c.mu);
    c.serving = false;
    return acc.error();
  }
  Context base;
  try {
    // Called without the lock, as this is the user's code and may take long or call back into the
    // server.
    if (c.options.base_context) base = c.options.base_context();
  } catch (const std::exception& e) {
    boost::system::error_code ignored;
    (*acc)->close(ignored);
    std::lock_guard lock(c.mu);
    c.serving = false;
    return Errorf("http: base context: {}", e.what());
  }
  boost::system::error_code ec;
  // The address really bound, which differs from options.addr when port 0 was asked for.
  auto local = (*acc)->local_endpoint(ec);
  {
    std::lock_guard lock(c.mu);
    // Checked again, since a shutdown may have begun after the first check. It found no acceptor
    // to close, so the socket is closed or kept for the hand-over here.
    if (c.shutting_down.load()) {
      if (c.hand_over) {
        c.spare_listener = (*acc)->release(ec);
      } else {
        (*acc)->close(ec);
      }
      c.serving = false;
      return ErrServerClosed();
    }
    c.acceptor = *acc;
    c.ssl_context = ssl_context;
    c.base_ctx = base;
    // An error left from an earlier run would end the wait below at once.
    c.accept_error = Error();
    c.listen_addr = fmt::format("{}:{}", local.address().to_string(), local.port());
  }
  // The first accept is started on the strand as well, because a shutdown may already be posting
  // its close there.
  asio::post((*acc)->get_executor(),
             [core = core_, a = *acc] { core->DoAccept(a, std::chrono::milliseconds(0)); });

  std::unique_lock lock(c.mu);
  c.cv.wait(lock, [&] { return c.listener_closed || !c.accept_error.ok(); });
  c.serving = false;
  c.listen_addr.clear();
  c.acceptor.reset();
  // A requested stop wins over an accept error that came at the same time.
  if (c.listener_closed) return ErrServerClosed();
  return c.accept_error;
}

// Stops listening, closes idle connections and waits for the active ones until ctx ends.
// Connections still open then are not cut off here; Close does that.
Status HttpServer::Shutdown(const Context& ctx) {
  Core& c = *core_;
  c.CloseListener();
  for (auto& s : c.LiveSessions()) s->CloseIfIdle();
  // Active connections close themselves after their answer, seeing the shutdown.
  auto wake = ctx.OnCancel([&c] {
    { std::lock_guard lock(c.mu); }
    // Passing through the mutex first means the waiter is either asleep or has yet to check ctx,
    // so this wake-up cannot fall between its check and its sleep.
    c.cv.notify_all();
  });
  std::unique_lock lock(c.mu);
  c.cv.wait(lock, [&] { return c.sessions.empty() || ctx.Done(); });
  // Tested first, so a drain that completes just as ctx ends still counts as a success.
  if (c.sessions.empty()) return {};
  return Fail(ctx.Err());
}

// Like Shutdown, but waits neither for the listener to close nor for active connections to finish.
void HttpServer::BeginShutdown() {
  core_->BeginCloseListener();
  for (auto& s : core_->LiveSessions()) s->CloseIfIdle();
}

Runtime& HttpServer::runtime() const { return *core_->runtime; }

void HttpServer::BeginHandOver() {
  core_->BeginCloseListener(true);
  for (auto& s : core_->LiveSessions()) s->CloseIfIdle();
}

// Passes ownership of the kept socket to the caller, or gives -1 if there is none. After
// BeginHandOver the socket is there once the serving call has returned.
int HttpServer::TakeListener() {
  std::lock_guard lock(core_->mu);
  return std::exchange(core_->spare_listener, -1);
}

// Takes ownership of fd and closes one adopted earlier. Call it before serving starts, since Serve
// looks for the socket only once.
void HttpServer::AdoptListener(int fd) {
  std::lock_guard lock(core_->mu);
  if (core_->spare_listener >= 0) ::close(core_->spare_listener);
  core_->spare_listener = fd;
}

void HttpServer::Close() {
  // Set before the sessions are listed, so that a connection accepted from now on is dropped in
  // OnAccept and not missed.
  core_->closed.store(true);
  core_->CloseListener();
  for (auto& s : core_->LiveSessions()) s->ForceClose();
}

// Empty while the server is not serving.
std::string HttpServer::ListenAddr() const {
  std::lock_guard lock(core_->mu);
  return core_->listen_addr;
}

}  // namespace tarvo::httpserver
