/*
 * Measures how far the local clock is from a time server by sending one NTP request over UDP and
 * combining the four time stamps of the exchange. The server text is split into host and port,
 * resolved, and turned into a connected socket; the reply is checked before its times are used.
 * One deadline, taken at the start of a query, covers both the lookup and the wait for the reply.
 * Waits run in short slices so that a finished context is noticed. The check over a list runs one
 * such query per thread, then reads the answers in list order.
 */
#include "utils/clock_check.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "lib/core/log/log.h"
#include "lib/core/utils/timefmt.h"

namespace tarvo::checks {

namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr std::uint64_t kUnixToNtpSeconds = 2208988800ULL;  // 1900-01-01 to 1970-01-01
constexpr std::size_t kPacketSize = 48;
// How often a waiting query looks at its context.
constexpr std::chrono::milliseconds kPollSlice{100};

// A time as a 32.32 fixed-point NTP time stamp (the era is implied).
std::uint64_t ToNtp(system_clock::time_point t) {
  const std::int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder. For -1 ns,
  // sec 0 and rem -1 become sec -1 and rem 999999999.
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  const std::uint64_t s = static_cast<std::uint64_t>(sec) + kUnixToNtpSeconds;
  // Since rem is below one second, the fraction stays below 2^32 and cannot spill into the
  // seconds: 500000000 ns gives 0x80000000.
  const std::uint64_t frac =
      static_cast<std::uint64_t>((static_cast<unsigned __int128>(rem) << 32) / 1'000'000'000U);
  // The shift drops the seconds above 32 bits, which is where the era is lost.
  return (s << 32) | frac;
}

// a - b for time stamps within 68 years of each other, so that era roll-overs cancel out.
nanoseconds NtpDiff(std::uint64_t a, std::uint64_t b) {
  // The unsigned subtraction wraps, and the signed reading picks the shorter way round. With a one
  // second after a roll-over and b one second before it, the result is 2 << 32, or 2 s.
  const auto d = static_cast<std::int64_t>(a - b);
  // The product with 10^9 can exceed 64 bits, hence the 128-bit step; the quotient fits again, as
  // d spans at most 2^31 seconds.
  return nanoseconds(static_cast<std::int64_t>((static_cast<__int128>(d) * 1'000'000'000) >> 32));
}

// Network byte order whatever the host's own is. The caller must guarantee eight readable bytes at
// `p`.
std::uint64_t ReadBe64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void WriteBe64(unsigned char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

// The request's transmit field carries a random value rather than our clock: it only has to
// come back as the origin of the reply, and a guessable one would let an off-path sender forge
// answers.
std::uint64_t RequestNonce() {
  // The generator is shared and not thread-safe, while IsLocalTimeSync runs queries on several
  // threads.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  // Zero is skipped so that a reply whose origin field was left blank can never match.
  std::uint64_t v = 0;
  while (v == 0) v = gen();
  return v;
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host", "host:port", "[v6]:port" or a bare IPv6 address; port 123 when none is given.
Result<HostPort> SplitServer(const std::string& server) {
  // A bare IPv6 address has at least two colons, so it takes neither branch below and keeps the
  // whole text as host with port 123.
  HostPort hp{server, "123"};
  if (!server.empty() && server.front() == '[') {
    const std::size_t close = server.find(']');
    if (close == std::string::npos) return Fail(Error::New("missing ']' in address"));
    // For "[::1]:1123", close is 4, the host is "::1" and rest is ":1123". Without rest the
    // default port stays; a lone ":" leaves an empty port, which is rejected below.
    hp.host = server.substr(1, close - 1);
    const std::string rest = server.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(Error::New("unexpected text after address"));
      hp.port = rest.substr(1);
    }
  } else if (std::count(server.begin(), server.end(), ':') == 1) {
    const std::size_t colon = server.find(':');
    hp.host = server.substr(0, colon);
    hp.port = server.substr(colon + 1);
  }
  // At most five digits, so std::stoi below can neither throw nor overflow; the || there skips it
  // when this test fails.
  const bool digits =
      !hp.port.empty() && hp.port.size() <= 5 &&
      std::all_of(hp.port.begin(), hp.port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (hp.host.empty()) return Fail(Error::New("missing host"));
  if (!digits || std::stoi(hp.port) == 0 || std::stoi(hp.port) > 65535) {
    return Fail(Error::New("invalid port"));
  }
  return hp;
}

// A copy of the resolver's result that stays valid after freeaddrinfo and has room for either
// address family.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// With AI_NUMERICHOST as the extra flag this only parses an address; with 0 it may block in the
// system resolver. Only the first result is used.
Result<Address> FirstAddress(const HostPort& hp, int extra_flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV | extra_flags;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    return Fail(Error::New(fmt::format("lookup {}: {}", hp.host, ::gai_strerror(rc))));
  }
  Address a;
  std::memcpy(&a.storage, res->ai_addr, res->ai_addrlen);
  a.length = static_cast<socklen_t>(res->ai_addrlen);
  ::freeaddrinfo(res);
  return a;
}

// Lookups that outlived their caller's time limit. They own everything they use, finish on
// the system resolver's own time-outs and are joined here (at the latest at exit), so a hung
// resolver never holds up a query.
class LateLookups {
 public:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  static LateLookups& Get() {
    static LateLookups l;
    return l;
  }
  // Only entries whose flag is set are dropped, so joining under the lock waits just for a
  // thread's last steps. Unfinished ones stay for a later call or for the destructor.
  void Keep(Entry e) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [](const Entry& x) { return x.done->load(); });  // joins them
    entries_.push_back(std::move(e));
  }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
};

Result<Address> Resolve(const Context& ctx, const HostPort& hp, steady_clock::time_point deadline,
                        std::chrono::milliseconds timeout) {
  // A literal address needs no thread. A failure here only means that the host is a name, so its
  // error is dropped.
  if (auto numeric = FirstAddress(hp, AI_NUMERICHOST)) return numeric;

  // Owned jointly by the waiting caller and the lookup thread, because the thread may still write
  // here after Resolve has returned.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<Address>> result;
  };
  auto shared = std::make_shared<Shared>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([shared, done, hp] {
    // The lock is not held during the lookup; otherwise the caller could not wake up to notice its
    // deadline.
    Result<Address> r = FirstAddress(hp, 0);
    {
      std::lock_guard lock(shared->mu);
      shared->result = std::move(r);
    }
    done->store(true);
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mu);
  while (!shared->result && !ctx.Done() && steady_clock::now() < deadline) {
    // Nothing signals the condition variable when the context ends, so the wait is cut into slices
    // of at most 100 ms.
    shared->cv.wait_until(lock, std::min(deadline, steady_clock::now() + kPollSlice));
  }
  if (shared->result) {
    Result<Address> r = std::move(*shared->result);
    lock.unlock();
    thread.join();
    return r;
  }
  lock.unlock();
  // Left as a local, the jthread would join in its destructor and hold the caller until the
  // resolver gave up.
  LateLookups::Get().Keep({done, std::move(thread)});
  if (ctx.Done()) return Fail(WrapErrorf(ctx.Err(), "lookup {}: {}", hp.host, ctx.Err()));
  return Fail(Error::New(
      fmt::format("lookup {}: no answer within {}", hp.host, utils::GoDuration(timeout))));
}

// Owns the descriptor and closes it on every return path. Copying is deleted because two owners
// would close it twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads errno, so call it directly after the failing call, before anything else can change it.
Error SysError(const char* what) {
  return Error::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Checks a reply to the request whose transmit field was `nonce`.
Status CheckReply(const unsigned char* p, std::size_t n, std::uint64_t nonce) {
  // Must come first: the reads below reach up to byte 47.
  if (n < kPacketSize) return Fail(Error::New(fmt::format("invalid reply: {} bytes", n)));
  // The first byte packs leap (2 bits), version (3) and mode (3): 0x24 is leap 0, version 4, mode
  // 4. The version is not checked.
  const int leap = p[0] >> 6;
  const int mode = p[0] & 0x7;
  const int stratum = p[1];
  if (mode != 4) return Fail(Error::New(fmt::format("invalid reply: mode {}", mode)));
  if (ReadBe64(p + 24) != nonce) {
    return Fail(Error::New("invalid reply: origin time stamp does not match the request"));
  }
  if (stratum == 0 || stratum > 15) {
    return Fail(Error::New(fmt::format("invalid reply: stratum {}", stratum)));
  }
  if (leap == 3) return Fail(Error::New("invalid reply: server clock not synchronised"));
  if (ReadBe64(p + 40) == 0) return Fail(Error::New("invalid reply: transmit time is zero"));
  return {};
}

}  // namespace

Result<TimeAnswer> QueryTime(const Context& ctx, const std::string& server,
                             std::chrono::milliseconds timeout) {
  const steady_clock::time_point deadline = steady_clock::now() + timeout;
  auto hp = SplitServer(server);
  if (!hp) return Fail(WrapErrorf(hp.error(), "address {}: {}", server, hp.error()));
  auto address = Resolve(ctx, *hp, deadline, timeout);
  if (!address) return Fail(address.error());

  Socket sock(::socket(address->storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return Fail(SysError("socket"));
  // Connected: only datagrams from the server reach us, and a refusal is reported.
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&address->storage), address->length) !=
      0) {
    return Fail(SysError("connect"));
  }

  std::array<unsigned char, kPacketSize> request{};
  request[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
  const std::uint64_t nonce = RequestNonce();
  WriteBe64(request.data() + 40, nonce);
  // Kept locally, since the packet carries the nonce instead of this time.
  const system_clock::time_point t0 = system_clock::now();
  if (::send(sock.fd(), request.data(), request.size(), 0) !=
      static_cast<ssize_t>(request.size())) {
    return Fail(SysError("send"));
  }

  std::array<unsigned char, 1024> reply{};
  for (;;) {
    if (ctx.Done()) return Fail(WrapErrorf(ctx.Err(), "read: {}", ctx.Err()));
    // Rounding up keeps a remainder of 0.4 ms as 1 ms, so the loop neither gives up early nor
    // polls with a zero wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      return Fail(Error::New(fmt::format("no answer within {}", utils::GoDuration(timeout))));
    }
    pollfd pfd{sock.fd(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min(left, kPollSlice).count()));
    if (ready < 0 && errno != EINTR) return Fail(SysError("poll"));
    if (ready <= 0) continue;
    const ssize_t n = ::recv(sock.fd(), reply.data(), reply.size(), 0);
    const system_clock::time_point t3 = system_clock::now();
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(SysError("read"));
    }
    if (auto st = CheckReply(reply.data(), static_cast<std::size_t>(n), nonce); !st) {
      return Fail(st.error());
    }
    const std::uint64_t t0n = ToNtp(t0);
    const std::uint64_t t3n = ToNtp(t3);
    const std::uint64_t t1 = ReadBe64(reply.data() + 32);
    const std::uint64_t t2 = ReadBe64(reply.data() + 40);
    TimeAnswer a;
    // With t0 = 100.0, t1 = t2 = 102.1 and t3 = 100.2, the offset is (2.1 + 1.9) / 2 = 2.0 s and
    // the round trip 0.2 s.
    a.offset = (NtpDiff(t1, t0n) + NtpDiff(t2, t3n)) / 2;
    a.round_trip = NtpDiff(t3n, t0n) - NtpDiff(t2, t1);
    a.stratum = reply[1];
    return a;
  }
}

bool IsLocalTimeSync(const Context& ctx, const std::vector<std::string>& servers,
                     std::chrono::milliseconds timeout) {
  std::mutex mu;
  // One slot per server, so the result follows list order and not the order of arrival.
  std::vector<std::optional<TimeAnswer>> answers(servers.size());
  {
    // Leaving this block joins the threads, which is why the answers can be read below without the
    // lock.
    std::vector<std::jthread> tasks;
    tasks.reserve(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
      tasks.emplace_back([&, i] {
        Result<TimeAnswer> r = QueryTime(ctx, servers[i], timeout);
        if (!r) {
          log::Infof("get time from the {} server, error: {}", servers[i], r.error());
          return;
        }
        log::Debugf("{} - server:{}, delta: {}", i, servers[i], utils::GoDuration(r->offset));
        std::lock_guard lock(mu);
        answers[i] = *r;
      });
    }
  }  // every task has ended
  for (std::size_t i = 0; i < servers.size(); ++i) {
    // Strictly below the threshold, for a clock ahead or behind alike; an offset of exactly 1 s
    // does not count.
    if (answers[i] && std::chrono::abs(answers[i]->offset) < kClockThreshold) {
      log::Debugf("time server is used: {}", servers[i]);
      return true;
    }
  }
  return false;
}

}  // namespace tarvo::checks
