/*
 * Checks that Do() and the body it returns end when they should, against a loopback server that
 * stops talking. SilentServer has two modes: without a head it leaves the client waiting for an
 * answer, with one it leaves it waiting for the rest of a body. Each test builds a Request for its
 * url(), lets a context, an overall time-out or a stall time-out end the transfer, and then
 * compares the error text or kind. A test must check port() first, since a failed set-up shows
 * only there.
 */
#include "lib/microservice/transport/http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace tarvo::httpclient {
namespace {

using namespace std::chrono_literals;

// Linux lists one directory per live thread under /proc/self/task, so the number of entries is the
// thread count, the calling thread included.
std::size_t ThreadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A loopback listener. With `head` empty it never accepts (connections wait in its backlog and
// nothing ever answers); otherwise it accepts one connection, reads the request, sends `head`
// and then nothing more until it is destroyed.
class SilentServer {
 public:
  explicit SilentServer(std::string head = "") : head_(std::move(head)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed sin_port asks the kernel for a free port, and getsockname below reads back which
    // one was given.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // port_ stays 0 on this path, which is why the tests assert a port above 0 before they use
      // url().
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because Serve() uses the listening descriptor.
    if (!head_.empty()) thread_ = std::thread([this] { Serve(); });
  }
  ~SilentServer() {
    // The order matters: the flag lets a waiting Serve() return, and the join makes its write to
    // conn_ visible before conn_ is tested and closed.
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/object"; }
  int port() const { return port_; }

 private:
  // Bounded: every wait is a poll of 50 ms that looks at `done_`.
  bool WaitReadable(int fd) {
    while (!done_) {
      pollfd p{fd, POLLIN, 0};
      // A time-out (0) and an error (-1) both go round again, so only readiness or done_ ends the
      // loop.
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void Serve() {
    if (!WaitReadable(fd_)) return;
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) return;
    std::string request;
    char buf[4096];
    // The request head may arrive in several reads, so it is collected until the blank line that
    // ends it.
    while (request.find("\r\n\r\n") == std::string::npos && WaitReadable(conn_)) {
      ssize_t n = ::read(conn_, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    (void)!::write(conn_, head_.data(), head_.size());
  }

  std::string head_;
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(HttpClientTest, CancellingTheContextEndsAnUnansweredRequestOnTheCallersThread) {
  SilentServer server;
  ASSERT_GT(server.port(), 0);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<std::size_t> threads_during{0};
  // A structured binding cannot be captured directly in C++17, hence the init-capture that copies
  // cancel.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    // Sampled before cancel(), while the request is still waiting, so a helper thread of the
    // transfer would be counted.
    threads_during = ThreadsOfThisProcess();
    cancel();
  });
  const std::size_t threads_before = ThreadsOfThisProcess();  // the canceller included
  Request req;
  req.url = server.url();
  req.ctx = ctx;
  req.timeout = 60s;
  auto started = std::chrono::steady_clock::now();
  auto answer = Do(std::move(req));
  auto took = std::chrono::steady_clock::now() - started;
  canceller.join();

  ASSERT_FALSE(answer);
  EXPECT_TRUE(Is(answer.error(), ContextCanceled())) << answer.error().text();
  EXPECT_EQ(answer.error().text(), "GET \"" + server.url() + "\": context canceled");
  EXPECT_LT(took, 10s);  // a bound against a hang, far from the 60 s time-out
  EXPECT_EQ(threads_during.load(), threads_before);  // no thread of the transfer's own
}

TEST(HttpClientTest, CancellingTheContextEndsABodyThatStopsHalfWay) {
  // The head promises 1000 bytes but only the 5 of "first" follow, so 995 stay outstanding.
  SilentServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst");
  ASSERT_GT(server.port(), 0);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Request req;
  req.url = server.url();
  req.ctx = ctx;
  auto answer = Do(std::move(req));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status_code, 200);
  EXPECT_EQ(answer->content_length, 1000);
  char buf[64];
  auto first = answer->body->Read(buf);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(std::string(buf, *first), "first");

  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // Nothing is left to deliver, so this read waits until the canceller fires after about 100 ms.
  auto rest = answer->body->Read(buf);
  canceller.join();
  ASSERT_FALSE(rest);
  EXPECT_TRUE(Is(rest.error(), ContextCanceled())) << rest.error().text();
  answer->body->Close();
  // After Close() the error is the one for a closed body, no longer the cancellation.
  auto closed = answer->body->Read(buf);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "http: read on closed response body");
}

TEST(HttpClientTest, TheTimeOutStillBoundsAnUnansweredRequest) {
  SilentServer server;
  ASSERT_GT(server.port(), 0);
  Request req;
  req.url = server.url();
  req.timeout = 200ms;
  auto answer = Do(std::move(req));
  ASSERT_FALSE(answer);
  EXPECT_FALSE(Is(answer.error(), ContextCanceled()));
  // rfind from position 0 can match only at the start, so this is a prefix test and the rest of
  // the text is not pinned.
  EXPECT_EQ(answer.error().text().rfind("GET \"" + server.url() + "\": Operation timed out", 0), 0u)
      << answer.error().text();
}

// A server that goes silent, before its answer or half-way through the body, ends the transfer
// once nothing has moved for the stall time-out, without any context or overall time-out.
TEST(HttpClientTest, TheStallTimeOutEndsASilentTransfer) {
  SilentServer before_answer;
  SilentServer half_way("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst");
  for (SilentServer* server : {&before_answer, &half_way}) {
    SCOPED_TRACE(server == &before_answer ? "no answer" : "half-way");
    ASSERT_GT(server->port(), 0);
    Request req;
    req.url = server->url();
    req.stall_timeout = 1s;
    // The kernel completes the handshake from the backlog even without an accept, so this limit is
    // not what ends the transfer.
    req.connect_timeout = 5s;
    auto answer = Do(std::move(req));
    Error err;
    if (!answer) {
      err = answer.error();
    } else {
      char buf[64];
      auto first = answer->body->Read(buf);
      ASSERT_TRUE(first) << first.error().text();
      auto rest = answer->body->Read(buf);
      ASSERT_FALSE(rest);
      err = rest.error();
    }
    // Silence before the answer must fail in Do() itself; silence half-way must fail only in the
    // second body read.
    EXPECT_EQ(server == &before_answer, !answer.has_value());
    EXPECT_FALSE(Is(err, ContextCanceled()));
    EXPECT_NE(err.text().find("Operation too slow"), std::string::npos) << err.text();
  }
}

}  // namespace
}  // namespace tarvo::httpclient
