// A loopback TCP relay for tests: accepts on 127.0.0.1 (a free port) and pumps each connection
// to `target_port` and back. `Freeze` stops pumping every connection open at that moment while
// keeping its sockets open: a peer that has gone silent without closing anything, which only
// a keepalive can notice. Connections made later are pumped normally.
//
// `CutNextAfter` makes the next connection close after a number of bytes towards the client:
// a connection cut half way through an answer.
//
// Every thread waits in poll with a short time-out and ends with the relay; the destructor
// joins them and closes every socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::testing {

class TcpRelay {
 public:
  explicit TcpRelay(int target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TcpRelay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : pumps_) t.join();
    ::close(listener_);
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t connections() const { return accepted_; }

  // Every connection open now stops moving bytes; its sockets stay open.
  void Freeze() { ++generation_; }

  // The next connection accepted passes `bytes` bytes towards the client, then `before_cut`
  // runs (on the relay's thread) and both of its sockets are closed.
  void CutNextAfter(std::size_t bytes, std::function<void()> before_cut = {}) {
    std::lock_guard lock(mu_);
    next_cut_ = Cut{bytes, std::move(before_cut)};
  }
  // Bytes passed towards the clients so far, every connection together.
  std::size_t BytesToClients() const { return to_clients_; }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = Loopback(target_port_);
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(upstream);
        ::close(client);
        continue;
      }
      ++accepted_;
      std::optional<Cut> cut;
      {
        std::lock_guard lock(mu_);
        cut = std::move(next_cut_);
        next_cut_.reset();
      }
      pumps_.emplace_back(
          [this, client, upstream, born = generation_.load(), cut = std::move(cut)]() mutable {
            Pump(client, upstream, born, std::move(cut));
          });
    }
  }

  // Copies both ways until either side closes, the relay stops, or a freeze came after this
  // connection was made (then it only waits, holding its sockets, until the relay stops).
  struct Cut {
    std::size_t bytes;
    std::function<void()> before_cut;
  };

  void Pump(int a, int b, unsigned born, std::optional<Cut> cut = std::nullopt) {
    char buf[16384];
    bool open = true;
    std::size_t towards_client = 0;
    while (!stop_ && open) {
      if (generation_ != born) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          open = false;
          break;
        }
        const int to = i == 0 ? b : a;
        bool cut_now = false;
        if (to == a && cut) {
          if (towards_client + static_cast<std::size_t>(n) >= cut->bytes) {
            n = static_cast<ssize_t>(cut->bytes - towards_client);
            cut_now = true;
          }
          towards_client += static_cast<std::size_t>(n);
        }
        if (to == a) to_clients_ += static_cast<std::size_t>(n);
        for (ssize_t at = 0; at < n;) {
          ssize_t w = ::send(to, buf + at, static_cast<std::size_t>(n - at), MSG_NOSIGNAL);
          if (w <= 0) {
            open = false;
            break;
          }
          at += w;
        }
        if (cut_now) {
          if (cut->before_cut) cut->before_cut();
          open = false;
        }
      }
    }
    ::close(a);
    ::close(b);
  }

  const int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> generation_{0};
  std::atomic<std::size_t> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // added by the acceptor only; joined after it
  std::mutex mu_;
  std::optional<Cut> next_cut_;
  std::atomic<std::size_t> to_clients_{0};
};

}  // namespace tarvo::testing
