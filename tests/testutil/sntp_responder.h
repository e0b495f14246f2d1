// An SNTP server of the test's own on 127.0.0.1 that answers as told: in time (with a skew),
// never, or with one of the replies a client must refuse.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::testing {

inline std::uint64_t NtpNow(std::chrono::milliseconds skew) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      (std::chrono::system_clock::now() + skew).time_since_epoch())
                      .count();
  const std::uint64_t sec = static_cast<std::uint64_t>(ns / 1'000'000'000) + 2208988800ULL;
  const std::uint64_t frac = (static_cast<std::uint64_t>(ns % 1'000'000'000) << 32) / 1'000'000'000;
  return (sec << 32) | frac;
}

inline void PutBe64(unsigned char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v & 0xff);
}

enum class Kind {
  kGood,            // a server whose clock is the local one plus `skew`
  kSilent,          // reads and never answers
  kShort,           // five bytes of text
  kGarbage,         // 48 bytes of 0xff
  kWrongOrigin,     // an origin time stamp other than the request's
  kStratumZero,     // kiss-o'-death
  kStratumSixteen,  // unsynchronised
  kClientMode,      // mode 3 instead of 4
  kZeroTransmit,    // transmit time 0
  kAlarm,           // leap indicator 3
};

// An SNTP server of the test's own on 127.0.0.1 that answers as `kind` says.
class Responder {
 public:
  explicit Responder(Kind kind, std::chrono::milliseconds skew = std::chrono::milliseconds(0))
      : kind_(kind), skew_(skew) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~Responder() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  const std::string& address() const { return address_; }
  int requests() const { return requests_.load(); }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      std::array<unsigned char, 512> req{};
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      ++requests_;
      std::vector<unsigned char> reply(48, 0);
      const std::uint64_t now = NtpNow(skew_);
      reply[0] = (0 << 6) | (4 << 3) | 4;
      reply[1] = 2;
      std::copy(req.begin() + 40, req.begin() + 48, reply.begin() + 24);  // origin
      PutBe64(reply.data() + 32, now);
      PutBe64(reply.data() + 40, NtpNow(skew_));
      switch (kind_) {
        case Kind::kGood:
          break;
        case Kind::kSilent:
          continue;
        case Kind::kShort:
          reply.assign({'h', 'e', 'l', 'l', 'o'});
          break;
        case Kind::kGarbage:
          reply.assign(48, 0xff);
          break;
        case Kind::kWrongOrigin:
          reply[31] ^= 0x01;
          break;
        case Kind::kStratumZero:
          reply[1] = 0;
          break;
        case Kind::kStratumSixteen:
          reply[1] = 16;
          break;
        case Kind::kClientMode:
          reply[0] = (4 << 3) | 3;
          break;
        case Kind::kZeroTransmit:
          PutBe64(reply.data() + 40, 0);
          break;
        case Kind::kAlarm:
          reply[0] = (3 << 6) | (4 << 3) | 4;
          break;
      }
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Kind kind_;
  std::chrono::milliseconds skew_;
  int fd_ = -1;
  std::string address_;
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

}  // namespace tarvo::testing
