// A loopback HTTPS account API for the client's tests: a real HTTPS server on 127.0.0.1 with a
// certificate for "*.api.test" from a test CA of its own, reached through the `Resolve` setting
// (every host on port 443 goes to it) and trusted through `CAFile`, so the client keeps its
// real addresses ("https://<client code>.api.test/api/"). It records every request and answers
// with the test's handler (404 until one is set).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/core/build/settings.h"
#include "lib/microservice/server/http_server.h"
#include "lib/microservice/server/http_test_client.h"
#include "lib/microservice/server/test_certs.h"
#include "lib/microservice/server/tls_config.h"
#include "testutil/tempdir.h"

namespace tarvo::tarvoapi::testing {

inline constexpr const char* kDomain = "api.test";

struct SeenRequest {
  std::string method;
  std::string host;
  std::string path;
  std::string query;                                         // raw, as sent
  bool had_query = false;                                    // the target held a "?"
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names, in order
  std::string body;

  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return "";
  }
  bool HasHeader(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return true;
    }
    return false;
  }
};

class AccountApiServer {
 public:
  using Reply = std::function<void(httpserver::ResponseWriter&, const httpserver::Request&)>;

  // With another certificate name it stands in for other HTTPS peers too (a managed service
  // at the local host name, say). Stand-ins whose CAs are trusted together need CAs of
  // different names (`root_name`): a verifier looks an issuer up by its name.
  explicit AccountApiServer(
      const std::string& cert_name = "*.api.test",
      const std::string& alt_names = "DNS:*.api.test,DNS:localhost,IP:127.0.0.1",
      const std::string& root_name = "Account Test Root")
      : root_(httpserver::testing::MakeCert(root_name, nullptr, true, 11)),
        leaf_(httpserver::testing::MakeCert(cert_name, &root_, false, 12,
                                            {.alt_names = alt_names.c_str()})),
        state_(std::make_shared<State>()) {
    ca_file_ = dir_ / "ca.pem";
    std::ofstream(ca_file_) << root_.cert_pem;
    auto cert = httpserver::TlsCertificate::FromPem(leaf_.cert_pem, leaf_.key_pem);
    auto tls = std::make_shared<httpserver::TlsConfig>();
    if (cert) tls->certificates.push_back(std::move(*cert));
    httpserver::ServerOptions options;
    options.addr = "127.0.0.1:0";
    options.handler = [state = state_](httpserver::ResponseWriter& w,
                                       const httpserver::Request& r) { state->Handle(w, r); };
    server_ = std::make_unique<httpserver::testing::RunningServer>(std::move(options), tls);
  }
  ~AccountApiServer() {
    state_->stopped = true;
    server_.reset();
  }

  int port() const { return server_->listening() ? server_->port() : 0; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& ca_pem() const { return root_.cert_pem; }
  const std::string& dir() const { return dir_.path(); }

  void SetReply(Reply reply) {
    std::lock_guard lock(state_->mu);
    state_->reply = std::move(reply);
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(state_->mu);
    return state_->seen;
  }
  // How many requests carried the query parameter request=<name>.
  int CountRequests(const std::string& query_part) const {
    int n = 0;
    for (const auto& r : requests()) n += r.query.find(query_part) != std::string::npos;
    return n;
  }
  void Clear() {
    std::lock_guard lock(state_->mu);
    state_->seen.clear();
  }

  // Settings that send every host on port 443 here and trust the test CA.
  build::Settings Settings() const { return SettingsFor(port()); }
  build::Settings SettingsFor(int port) const {
    build::Settings s;
    s.AccountApiDomain = kDomain;
    s.CAFile = ca_file_;
    s.Resolve = {":443:127.0.0.1:" + std::to_string(port)};
    return s;
  }

  // Answers `body` with status 200 and a JSON content type.
  static void Json(httpserver::ResponseWriter& w, const std::string& body, int code = 200) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(code);
    (void)w.Write(body);
  }

  // Holds the request unanswered until the client goes away or the server stops (10 s at
  // most). The reply lives in the state it reads, so it holds no owning pointer to it (that
  // cycle would keep the state, and every request it saw, alive forever); a reply runs only
  // from `State::Handle`, while the state lives.
  void HangForever() {
    SetReply([state = state_.get()](httpserver::ResponseWriter&, const httpserver::Request& r) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!r.ctx().Done() && !state->stopped && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }

 private:
  struct State {
    std::mutex mu;
    Reply reply;
    std::vector<SeenRequest> seen;
    std::atomic<bool> stopped{false};

    void Handle(httpserver::ResponseWriter& w, const httpserver::Request& r) {
      SeenRequest s;
      s.method = r.method;
      s.host = r.host;
      s.path = r.path;
      s.query = r.raw_query;
      s.had_query = r.target.find('?') != std::string::npos;
      s.headers = r.header.Fields();
      if (auto body = r.body->ReadAll()) s.body = *body;
      Reply reply;
      {
        std::lock_guard lock(mu);
        seen.push_back(s);
        reply = this->reply;
      }
      if (reply) {
        reply(w, r);
      } else {
        httpserver::NotFound(w, r);
      }
    }
  };

  tarvo::testing::TempDir dir_;
  std::string ca_file_;
  httpserver::testing::TestCert root_;
  httpserver::testing::TestCert leaf_;
  std::shared_ptr<State> state_;
  std::unique_ptr<httpserver::testing::RunningServer> server_;
};

// A loopback listener that accepts every connection and closes it at once, counting them.
// Bounded: it polls every 50 ms and stops with the object.
class ClosingListener {
 public:
  ClosingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        ::close(c);
      }
    });
  }
  ~ClosingListener() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace tarvo::tarvoapi::testing
