// A loopback HTTP proxy for tests that records what passes through it: CONNECT tunnels (what
// libcurl uses for https:// and gRPC for every channel) and plain requests in absolute form
// (libcurl's http:// through a proxy), each forwarded to its target and pumped both ways.
//
//   ConnectProxy proxy;
//   settings.Proxy = proxy.url();        // "http://127.0.0.1:PORT"
//   ... proxy.Seen() -> {{"CONNECT", "127.0.0.1:4443"}, {"GET", "127.0.0.1:8080"}}
//
// Only targets that resolve to an address are reached (tests use 127.0.0.1). Every thread waits
// in poll with a short time-out and ends with the proxy; the destructor joins them.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvo::testing {

class ConnectProxy {
 public:
  struct Passage {
    std::string method;     // "CONNECT", "GET", ...
    std::string authority;  // "host:port" of the target
    bool operator==(const Passage&) const = default;
  };

  ConnectProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~ConnectProxy() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listener_);
  }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every request the proxy received, in order of arrival.
  std::vector<Passage> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // True when some request went to a target on `port`.
  bool SawPort(int port) const {
    const std::string suffix = ":" + std::to_string(port);
    for (const auto& p : Seen()) {
      if (p.authority.ends_with(suffix)) return true;
    }
    return false;
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      workers_.emplace_back([this, client] { Serve(client); });
    }
  }

  // Reads until the end of the request head (bounded); false when the client left or the
  // proxy stops first.
  bool ReadHead(int fd, std::string& data) {
    char buf[4096];
    while (!stop_ && data.find("\r\n\r\n") == std::string::npos && data.size() < 65536) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
    return data.find("\r\n\r\n") != std::string::npos;
  }

  static int Dial(const std::string& authority) {
    auto colon = authority.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string host = authority.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    const std::string port = authority.substr(colon + 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
      fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        ::close(fd);
        fd = -1;
      }
    }
    ::freeaddrinfo(found);
    return fd;
  }

  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }

  void Serve(int client) {
    std::string head;
    if (!ReadHead(client, head)) {
      ::close(client);
      return;
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
      SendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      ::close(client);
      return;
    }
    const std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string authority;
    std::string forward;  // what goes to the target first
    if (method == "CONNECT") {
      authority = target;
      forward = head.substr(head.find("\r\n\r\n") + 4);  // bytes sent after the head
    } else {
      // "GET http://host:port/path HTTP/1.1" -> "GET /path HTTP/1.1"
      auto scheme = target.find("://");
      std::string rest = scheme == std::string::npos ? target : target.substr(scheme + 3);
      auto slash = rest.find('/');
      authority = rest.substr(0, slash);
      if (authority.find(':') == std::string::npos) authority += ":80";
      std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
      forward = method + " " + path + line.substr(sp2) + head.substr(line.size());
    }
    {
      std::lock_guard lock(mu_);
      seen_.push_back(Passage{method, authority});
    }
    int upstream = Dial(authority);
    if (upstream < 0) {
      SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      ::close(client);
      return;
    }
    bool ok = true;
    if (method == "CONNECT") ok = SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    if (ok && !forward.empty()) ok = SendAll(upstream, forward);
    char buf[16384];
    while (ok && !stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && ok; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || !SendAll(i == 0 ? upstream : client,
                               std::string_view(buf, static_cast<std::size_t>(n)))) {
          ok = false;
        }
      }
    }
    ::close(upstream);
    ::close(client);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // added by the acceptor only; joined after it
  mutable std::mutex mu_;
  std::vector<Passage> seen_;
};

}  // namespace tarvo::testing
