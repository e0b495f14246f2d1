/*
 * Runs the time query and the sync check against small UDP servers on loopback, each of which
 * gives one scripted kind of answer. A test starts a responder, passes its address to QueryTime or
 * IsLocalTimeSync, then compares the result, the exact error text, the number of requests received
 * and the captured log lines. Responders read the same system clock as the test, so the skew given
 * to one is the offset expected back. The texts compared here are part of what the tests fix, so
 * rewording an error or log message means changing the rows too.
 */
#include "utils/clock_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/microservice/server/log_capture.h"
#include "testutil/sntp_responder.h"

namespace tarvo::checks {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

using tarvo::testing::Kind;
using tarvo::testing::Responder;

// A loopback port nobody listens on (bound, read and closed again).
std::string ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The port stays 0 here, so bind lets the kernel pick a free one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Also spelled out in the expected text "no answer within 300ms"; change both together.
constexpr milliseconds kShortTimeout = 300ms;

TEST(ClockCheckTest, QueryMeasuresTheOffsetOfAnswersThatAreValid) {
  struct Row {
    std::string what;
    Kind kind;
    milliseconds skew;
    std::string error;  // empty: an answer with `skew` as its offset
  };
  // A reply of 0xff bytes is wrong in several ways: mode 7, leap indicator 3 and stratum 255.
  // Expecting "mode 7" therefore also fixes that the mode is checked before the other two.
  const std::vector<Row> rows = {
      {"in sync", Kind::kGood, 0ms, ""},
      {"30 s ahead", Kind::kGood, 30s, ""},
      {"5 s behind", Kind::kGood, -5s, ""},
      {"silent", Kind::kSilent, 0ms, "no answer within 300ms"},
      {"short text", Kind::kShort, 0ms, "invalid reply: 5 bytes"},
      {"garbage", Kind::kGarbage, 0ms, "invalid reply: mode 7"},
      {"wrong origin", Kind::kWrongOrigin, 0ms,
       "invalid reply: origin time stamp does not match the request"},
      {"stratum 0", Kind::kStratumZero, 0ms, "invalid reply: stratum 0"},
      {"stratum 16", Kind::kStratumSixteen, 0ms, "invalid reply: stratum 16"},
      {"client mode", Kind::kClientMode, 0ms, "invalid reply: mode 3"},
      {"zero transmit time", Kind::kZeroTransmit, 0ms, "invalid reply: transmit time is zero"},
      {"alarm", Kind::kAlarm, 0ms, "invalid reply: server clock not synchronised"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Responder server(row.kind, row.skew);
    auto answer = QueryTime(Context::Background(), server.address(), kShortTimeout);
    // The responder counts a request before choosing its reply, so this holds for the silent one
    // too, and shows that a failed query is not retried.
    EXPECT_EQ(server.requests(), 1);
    if (row.error.empty()) {
      ASSERT_TRUE(answer.has_value()) << answer.error().text();
      // The offset is positive when the server is ahead: a skew of 30s must give between 29.75s
      // and 30.25s.
      EXPECT_LT(std::chrono::abs(answer->offset - row.skew), 250ms);
      EXPECT_GE(answer->round_trip, -1ms);
      // The stratum the responder puts in a good reply.
      EXPECT_EQ(answer->stratum, 2);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().text(), row.error);
    }
  }
}

TEST(ClockCheckTest, QueryRefusesBadAddressesAndEndsWithItsContext) {
  struct Row {
    std::string server;
    std::string error;
  };
  // The first six fail on the address itself; the last is well formed and fails only once the
  // socket is used.
  const std::vector<Row> rows = {
      {"127.0.0.1:0", "address 127.0.0.1:0: invalid port"},
      {"127.0.0.1:99999", "address 127.0.0.1:99999: invalid port"},
      {"127.0.0.1:x", "address 127.0.0.1:x: invalid port"},
      {"[::1", "address [::1: missing ']' in address"},
      {":123", "address :123: missing host"},
      {"", "address : missing host"},
      {ClosedPort(), "read: Connection refused"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.server);
    auto answer = QueryTime(Context::Background(), row.server, kShortTimeout);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text(), row.error);
  }

  Responder silent(Kind::kSilent);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // With a silent server and a 60s limit, the context cancelled beforehand is what has to end the
  // query.
  auto answer = QueryTime(ctx, silent.address(), 60s);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().Is(ContextCanceled())) << answer.error().text();
}

// A name goes through the lookup (on a thread of its own, within the query's time limit).
TEST(ClockCheckTest, QueryLooksUpNames) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  ASSERT_EQ(::getaddrinfo("localhost", "123", &hints, &res), 0);
  // The responder listens on IPv4 only, so a name that gives ::1 first would not lead to it.
  const bool ipv4_first = res->ai_family == AF_INET;
  ::freeaddrinfo(res);
  if (!ipv4_first) GTEST_SKIP() << "localhost is not 127.0.0.1 first here";

  Responder ahead(Kind::kGood, 30s);
  const std::string name = "localhost:" + ahead.address().substr(ahead.address().find(':') + 1);
  auto answer = QueryTime(Context::Background(), name, kShortTimeout);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_LT(std::chrono::abs(answer->offset - 30s), 250ms);
  EXPECT_FALSE(IsLocalTimeSync(Context::Background(), {name}, kShortTimeout));
  // One request from QueryTime and one from IsLocalTimeSync.
  EXPECT_EQ(ahead.requests(), 2);
}

TEST(ClockCheckTest, InSyncOnlyWhenAServerThatAnsweredAgrees) {
  struct Server {
    Kind kind;
    milliseconds skew = 0ms;
  };
  struct Row {
    std::string what;
    std::vector<Server> servers;
    bool want;
    // -1 when no server may be reported as used.
    int used = -1;  // index of the server reported as used
    int errors = 0;
  };
  // The limit lies between 0.6 s and 1.5 s. One agreeing server is enough, whatever the others
  // say, and with several the first in list order is reported: index 1 after the liar.
  const std::vector<Row> rows = {
      {"one in sync", {{Kind::kGood}}, true, 0},
      {"0.6 s off counts as in sync", {{Kind::kGood, 600ms}}, true, 0},
      {"servers 30 s ahead", {{Kind::kGood, 30s}, {Kind::kGood, 30s}}, false},
      {"local clock 30 s ahead", {{Kind::kGood, -30s}, {Kind::kGood, -30s}}, false},
      {"local clock 5 s behind", {{Kind::kGood, 5s}}, false},
      {"1.5 s off", {{Kind::kGood, -1500ms}}, false},
      {"nobody answers", {{Kind::kSilent}, {Kind::kSilent}, {Kind::kSilent}}, false, -1, 3},
      {"no servers", {}, false},
      {"only bad answers",
       {{Kind::kGarbage}, {Kind::kWrongOrigin}, {Kind::kStratumZero}, {Kind::kShort}},
       false,
       -1,
       4},
      {"bad answers before a good one",
       {{Kind::kSilent},
        {Kind::kGarbage},
        {Kind::kWrongOrigin},
        {Kind::kStratumZero},
        {Kind::kGood}},
       true,
       4,
       4},
      {"a liar before two good ones", {{Kind::kGood, 30s}, {Kind::kGood}, {Kind::kGood}}, true, 1},
      {"ahead and behind", {{Kind::kGood, 30s}, {Kind::kGood, -5s}, {Kind::kSilent}}, false, -1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Held by pointer because a responder cannot be moved: its thread works on the object itself.
    std::vector<std::unique_ptr<Responder>> responders;
    std::vector<std::string> addresses;
    for (const Server& s : row.servers) {
      responders.push_back(std::make_unique<Responder>(s.kind, s.skew));
      addresses.push_back(responders.back()->address());
    }
    httpserver::testing::ScopedLogCapture log;
    EXPECT_EQ(IsLocalTimeSync(Context::Background(), addresses, kShortTimeout), row.want);
    // Servers listed after an agreeing one are asked as well, once each.
    for (const auto& r : responders) EXPECT_EQ(r->requests(), 1);

    const int used = log->CountContaining(log::Level::Debug, "time server is used: ");
    if (row.used >= 0) {
      EXPECT_EQ(
          log->CountContaining(log::Level::Debug, "time server is used: " + addresses[row.used]),
          1);
    }
    // Together with the check above, this rules out a second server being reported as used.
    EXPECT_EQ(used, row.used >= 0 ? 1 : 0);
    EXPECT_EQ(log->CountContaining(log::Level::Info, "get time from the "), row.errors);
    for (std::size_t i = 0; i < row.servers.size(); ++i) {
      if (row.servers[i].kind != Kind::kGood) {
        EXPECT_EQ(log->CountContaining(log::Level::Info,
                                       "get time from the " + addresses[i] + " server, error: "),
                  1);
      } else {
        EXPECT_EQ(log->CountContaining(log::Level::Debug, std::to_string(i) + " - server:" +
                                                              addresses[i] + ", delta: "),
                  1);
      }
    }
  }
}

}  // namespace
}  // namespace tarvo::checks
