/*
 * Accepts loopback connections and answers one request on each, strictly one after the other on a
 * single thread. Serve polls the wake descriptor and the listener, wraps an accepted socket
 * through options.make_connection and passes it to ServeOne, which reads the head, gets the
 * response and writes it. The Connection owns the socket, so its destruction at the end of the
 * round closes it.
 */
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "http.h"

namespace tarvo::sample {
namespace {

using Clock = std::chrono::steady_clock;
// Checked after each append, so a head can exceed it by up to one 2048-byte read.
constexpr std::size_t kMaxHead = 8192;

class PlainConnection : public Connection {
 public:
  PlainConnection(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
  ~PlainConnection() override { ::close(fd_); }

  // Returns -1 on time-out or error and 0 when the peer has closed; ServeOne gives up without a
  // reply on either.
  ssize_t Read(char* buf, std::size_t size) override {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return -1;
    return ::recv(fd_, buf, size, 0);
  }

  bool WriteAll(std::string_view data) override {
    // send may take only part of the data, so the sent bytes are dropped from the front until
    // nothing is left.
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  std::chrono::milliseconds timeout_;
};

void ServeOne(Connection& conn, const std::string& version) {
  std::string head;
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = conn.Read(buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
    // An oversized head is still parsed: with a well-formed request line it gets the normal
    // answer, otherwise 400.
    if (head.size() > kMaxHead) break;
  }
  auto request = ParseRequestHead(head);
  Response response = request ? Handle(*request, version)
                              : Response{400, "text/plain; charset=utf-8", "400 Bad Request"};
  if (!request) std::fprintf(stderr, "sample-service: malformed request\n");
  conn.WriteAll(Serialize(response));
}

}  // namespace

std::unique_ptr<Connection> MakePlainConnection(int fd, std::chrono::milliseconds read_timeout) {
  return std::make_unique<PlainConnection>(fd, read_timeout);
}

Result<int> ListenLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("socket", errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError(fmt::format("listening on 127.0.0.1:{}", port), err));
  }
  return fd;
}

// Returns the signal number read from wake_fd, or 0 once end_at has passed.
int Serve(int listen_fd, int wake_fd, const ServeOptions& options) {
  for (;;) {
    int timeout = -1;
    if (options.end_at) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*options.end_at - Clock::now()).count();
      if (left <= 0) return 0;
      // A longer wait is split: with 150000 ms left, poll returns after 60 s and the next round
      // works out the rest.
      timeout = static_cast<int>(std::min<long long>(left, 60'000));
    }
    // poll skips negative descriptors, so a listen_fd of -1 leaves only the wake pipe and the time
    // limit.
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
    int rc = ::poll(fds, 2, timeout);
    if (rc < 0 && errno != EINTR) return 0;
    if (rc <= 0) continue;
    // Looked at before the listener, so a stop signal wins over clients that are waiting.
    if (fds[0].revents & POLLIN) {
      unsigned char sig = 0;
      if (::read(wake_fd, &sig, 1) == 1) return sig;
    }
    if (fds[1].revents & POLLIN) {
      int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      auto conn = options.make_connection(client);
      ServeOne(*conn, options.version);
    }
  }
}

}  // namespace tarvo::sample
