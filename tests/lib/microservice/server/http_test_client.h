// A small blocking HTTP/1.1 client over plain sockets (and OpenSSL for HTTPS), so that server
// tests see exactly what goes over the wire. Every read and write gives up after the
// connection's I/O time-out, so no test can hang on a silent server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/core/contracts/channel.h"
#include "lib/microservice/server/http_server.h"

namespace tarvo::httpserver::testing {

struct HttpResponse {
  int status = 0;
  std::string status_line;
  std::map<std::string, std::string> headers;  // lower-case names; repeated ones joined by ", "
  std::string body;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class TestConn {
 public:
  ~TestConn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects to 127.0.0.1:port; null when the connection is refused.
  static std::unique_ptr<TestConn> Dial(
      int port, std::chrono::milliseconds io_timeout = std::chrono::seconds(10)) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return nullptr;
    timeval tv{};
    tv.tv_sec = io_timeout.count() / 1000;
    tv.tv_usec = (io_timeout.count() % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return nullptr;
    }
    auto c = std::unique_ptr<TestConn>(new TestConn());
    c->fd_ = fd;
    return c;
  }

  // Connects and completes a TLS handshake that verifies the server's chain against `root`
  // and its name against 127.0.0.1. Null on failure, with the reason in `error`.
  static std::unique_ptr<TestConn> DialTls(int port, X509* root, std::string* error = nullptr) {
    // OpenSSL writes with plain write(): a peer that hung up must fail the call, not kill the
    // test process.
    static const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);
    (void)sigpipe_ignored;
    auto c = Dial(port);
    if (!c) {
      if (error) *error = "connect failed";
      return nullptr;
    }
    c->ctx_ = SSL_CTX_new(TLS_client_method());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(c->ctx_), root);
    SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
    c->ssl_ = SSL_new(c->ctx_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl_), "127.0.0.1");
    SSL_set_fd(c->ssl_, c->fd_);
    if (SSL_connect(c->ssl_) != 1) {
      if (error) {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
        *error = fmt::format("handshake failed: {} (verify: {})", buf,
                             X509_verify_cert_error_string(SSL_get_verify_result(c->ssl_)));
      }
      ERR_clear_error();
      return nullptr;
    }
    return c;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                    : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one answer (skipping interim 1xx ones unless `stop_at_interim`).
  std::optional<HttpResponse> ReadResponse(bool head_request = false,
                                           bool stop_at_interim = false) {
    for (;;) {
      std::size_t end;
      while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill()) return std::nullopt;
      }
      HttpResponse r;
      std::string head = buf_.substr(0, end);
      buf_.erase(0, end + 4);
      std::size_t line_end = head.find("\r\n");
      r.status_line = head.substr(0, line_end);
      if (r.status_line.size() < 12) return std::nullopt;
      r.status = std::stoi(r.status_line.substr(9, 3));
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        std::string line = head.substr(pos, next - pos);
        pos = next + 2;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        auto [it, fresh] = r.headers.emplace(name, value);
        if (!fresh) it->second += ", " + value;
      }
      if (r.status >= 100 && r.status < 200) {
        if (stop_at_interim) return r;
        continue;
      }
      if (head_request || r.status == 204 || r.status == 304) return r;
      if (r.Header("transfer-encoding") == "chunked") {
        if (!ReadChunked(&r.body)) return std::nullopt;
      } else if (!r.Header("content-length").empty()) {
        std::size_t n = std::stoul(r.Header("content-length"));
        while (buf_.size() < n) {
          if (!Fill()) return std::nullopt;
        }
        r.body = buf_.substr(0, n);
        buf_.erase(0, n);
      } else {
        while (Fill()) {
        }
        if (!eof_) return std::nullopt;
        r.body = std::move(buf_);
        buf_.clear();
      }
      return r;
    }
  }

  // Reads the next chunk of a chunked body (after the header was read with `ReadHeadOnly`).
  // Empty at the last chunk; nullopt on failure.
  std::optional<std::string> ReadChunk() {
    std::size_t eol;
    while ((eol = buf_.find("\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    std::size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
    buf_.erase(0, eol + 2);
    while (buf_.size() < size + 2) {
      if (!Fill()) return std::nullopt;
    }
    std::string data = buf_.substr(0, size);
    buf_.erase(0, size + 2);
    return data;
  }

  // Reads only the status line and header fields.
  std::optional<HttpResponse> ReadHeadOnly() { return ReadResponse(/*head_request=*/true); }

  // True when the server closed the connection (end of stream or reset) within the I/O
  // time-out; data still arriving before the end is discarded into `ignored`.
  bool WaitClosed(std::string* ignored = nullptr) {
    for (;;) {
      if (!buf_.empty() && ignored) *ignored += buf_;
      buf_.clear();
      if (!Fill()) return eof_ || reset_;
    }
  }

  bool eof() const { return eof_; }
  bool timed_out() const { return timed_out_; }
  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }

 private:
  TestConn() = default;

  bool ReadChunked(std::string* body) {
    for (;;) {
      auto chunk = ReadChunk();
      if (!chunk) return false;
      if (chunk->empty()) return true;
      *body += *chunk;
    }
  }

  // Reads more bytes into the buffer; false at the end of the stream, on error or time-out.
  bool Fill() {
    char tmp[16384];
    long n;
    if (ssl_) {
      n = SSL_read(ssl_, tmp, sizeof(tmp));
      if (n <= 0) {
        int err = SSL_get_error(ssl_, static_cast<int>(n));
        if (err == SSL_ERROR_ZERO_RETURN) {
          eof_ = true;
          tls_close_notify_ = true;
        } else if (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          timed_out_ = true;
        } else {
          reset_ = true;
        }
        ERR_clear_error();
        return false;
      }
    } else {
      n = ::recv(fd_, tmp, sizeof(tmp), 0);
      if (n == 0) {
        eof_ = true;
        return false;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          timed_out_ = true;
        } else {
          reset_ = true;
        }
        return false;
      }
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

 public:
  bool tls_close_notify() const { return tls_close_notify_; }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
  bool eof_ = false;
  bool reset_ = false;
  bool timed_out_ = false;
  bool tls_close_notify_ = false;
};

inline std::string Get(std::string_view target, std::string_view extra_headers = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n{}\r\n", target, extra_headers);
}

inline std::string Post(std::string_view target, std::string_view body,
                        std::string_view extra_headers = "") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n{}\r\n{}",
                     target, body.size(), extra_headers, body);
}

inline int PortOf(const std::string& listen_addr) {
  return std::stoi(listen_addr.substr(listen_addr.rfind(':') + 1));
}

// Options with an address and a handler (the other settings at their defaults).
inline ServerOptions Options(std::string addr, Handler handler = nullptr) {
  ServerOptions o;
  o.addr = std::move(addr);
  o.handler = std::move(handler);
  return o;
}

// A port that was free a moment ago (for tests that need a fixed address across restarts).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Polls `done` every 5 ms for at most `limit`; true when it became true.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// What a blocking handler and its test tell each other. Held by a shared pointer that the
// handler captures by value, so a handler thread that ends after the test body never touches
// freed memory. Every wait is bounded.
template <class T = Signal>
struct Probe {
  Channel<Signal> started{1};
  Channel<Signal> release{1};
  Channel<T> report{1};

  // Handler side.
  void Started() { started.TrySend(Signal{}); }
  bool AwaitRelease(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return release.ReceiveUntil(Context(), std::chrono::steady_clock::now() + limit).has_value();
  }
  void Report(T value) { report.TrySend(std::move(value)); }

  // Test side.
  bool AwaitStarted(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return started.ReceiveUntil(Context(), std::chrono::steady_clock::now() + limit).has_value();
  }
  void Release() { release.TrySend(Signal{}); }
  std::optional<T> AwaitReport(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return report.ReceiveUntil(Context(), std::chrono::steady_clock::now() + limit);
  }
};

// An HttpServer serving on 127.0.0.1 (any port) on a thread of its own.
class RunningServer {
 public:
  explicit RunningServer(ServerOptions options, std::shared_ptr<const TlsConfig> tls = nullptr)
      : server_(std::make_shared<HttpServer>(WithLoopback(std::move(options)))) {
    if (tls) server_->SetTLSConfig(tls);
    const bool use_tls = tls != nullptr;
    thread_ = std::thread([this, use_tls] {
      Status e = use_tls ? server_->ListenAndServeTLS() : server_->ListenAndServe();
      std::lock_guard lock(mu_);
      result_ = ErrorOf(e);
      returned_ = true;
    });
    WaitUntil([&] { return !server_->ListenAddr().empty() || returned(); });
  }

  ~RunningServer() {
    server_->Close();
    if (thread_.joinable()) thread_.join();
  }

  HttpServer& server() { return *server_; }
  int port() const { return PortOf(server_->ListenAddr()); }
  bool listening() const { return !server_->ListenAddr().empty(); }
  bool returned() const {
    std::lock_guard lock(mu_);
    return returned_;
  }
  // The serving call's result, once it returned (waits at most 10 s for it).
  Error result() {
    WaitUntil([&] { return returned(); });
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  static ServerOptions WithLoopback(ServerOptions o) {
    if (o.addr.empty()) o.addr = "127.0.0.1:0";
    return o;
  }

  std::shared_ptr<HttpServer> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  Error result_;
  bool returned_ = false;
};

}  // namespace tarvo::httpserver::testing
