// QueryTime and IsLocalTimeSync against a real NTP server: chronyd (Debian package chrony) on
// 127.0.0.1. Skipped when chronyd is not installed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/microservice/server/log_capture.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"
#include "utils/clock_check.h"

namespace tarvo::checks {
namespace {

using namespace std::chrono_literals;

// A free UDP port on 127.0.0.1 (bound, read and closed again).
int FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// chronyd as an NTP server of the test's own: loopback only, on its own port, its files in a
// temporary folder, its own local clock as the reference (stratum 8), the system clock left
// alone (-x), no command sockets, and no need for root (-U; as root it stays root, -u, so that
// it can reach the folder). Killed with the object.
class Chronyd {
 public:
  // The installed chronyd, empty when there is none.
  static std::string Program() {
    for (const char* p : {"/usr/sbin/chronyd", "/usr/bin/chronyd", "/sbin/chronyd"}) {
      if (::access(p, X_OK) == 0) return p;
    }
    return "";
  }

  // Starts it and waits, bounded, until it answers a query. A port taken in the meantime by
  // someone else makes it end at once; another port is tried then.
  ::testing::AssertionResult Start(const std::string& program) {
    const passwd* pw = ::getpwuid(::getuid());
    const std::string user = pw ? pw->pw_name : "root";
    std::string why;
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreeUdpPort();
      const std::string conf = dir_ / "chrony.conf";
      testing::WriteFile(conf, "port " + std::to_string(port_) +
                                   "\n"
                                   "bindaddress 127.0.0.1\n"
                                   "allow 127.0.0.1\n"
                                   "local stratum 8\n"
                                   "cmdport 0\n"
                                   "bindcmdaddress /\n"
                                   "pidfile " +
                                   (dir_ / "chronyd.pid") + "\ndriftfile " + (dir_ / "drift") +
                                   "\n");
      process_ = std::make_unique<testing::ChildProcess>(
          program, std::vector<std::string>{"-f", conf, "-d", "-x", "-U", "-u", user, "-L", "0"},
          dir_.path());
      // A query before the server is bound is refused at once: wait a little between them.
      for (int i = 0; i < 50; ++i) {  // at most ~15 s
        if (QueryTime(Context::Background(), address(), 200ms))
          return ::testing::AssertionSuccess();
        if (process_->Wait(100ms)) break;
      }
      why = process_->Stderr();
      process_.reset();
    }
    return ::testing::AssertionFailure() << "chronyd did not answer:\n" << why;
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  testing::TempDir dir_;
  std::unique_ptr<testing::ChildProcess> process_;
  int port_ = 0;
};

class ClockCheckChronyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string program = Chronyd::Program();
    if (program.empty()) {
      GTEST_SKIP() << "chronyd is not installed (Debian package chrony): the tests against a "
                      "real NTP server do not run";
    }
    ASSERT_TRUE(chronyd_.Start(program));
  }

  Chronyd chronyd_;
};

TEST_F(ClockCheckChronyTest, QueryReadsTheTimeOfARealServer) {
  auto answer = QueryTime(Context::Background(), chronyd_.address());
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  // The server reads the same clock as the test.
  EXPECT_LT(std::chrono::abs(answer->offset), 250ms);
  EXPECT_GE(answer->round_trip, -1ms);
  EXPECT_LT(answer->round_trip, kTimeQueryTimeout);
  EXPECT_EQ(answer->stratum, 8);
}

TEST_F(ClockCheckChronyTest, InSyncWithARealServer) {
  // A loopback port nobody listens on: refused at once.
  const std::string closed = "127.0.0.1:" + std::to_string(FreeUdpPort());
  struct Row {
    std::string what;
    std::vector<std::string> servers;
    int errors;
  };
  const std::vector<Row> rows = {
      {"the server alone", {chronyd_.address()}, 0},
      {"after one that does not answer", {closed, chronyd_.address()}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    httpserver::testing::ScopedLogCapture log;
    EXPECT_TRUE(IsLocalTimeSync(Context::Background(), row.servers, 2s));
    EXPECT_EQ(log->CountContaining(log::Level::Debug, "time server is used: " + chronyd_.address()),
              1);
    EXPECT_EQ(log->CountContaining(log::Level::Info, "get time from the "), row.errors);
  }
}

}  // namespace
}  // namespace tarvo::checks
