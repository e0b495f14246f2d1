// CheckNetworkSpeedLimit against a real S3-compatible server (s3rver), against a loopback object
// store of the test's own that trickles its body past the time limit, and against a refused
// connection.
#include "utils/speed_check.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/microservice/server/log_capture.h"
#include "testutil/process.h"
#include "testutil/s3rver.h"
#include "testutil/tempdir.h"

namespace tarvo::checks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two decimals are required: "512.00 KBps" matches, while "512 KBps" and "512.0 KBps" do not.
const std::regex kSpeedText("^[0-9]+\\.[0-9]{2} KBps$");
const std::regex kSpeedFileName("^testspeed-[A-Za-z0-9]{6}\\.bin$");
// The log checks expect this address at the end of the logged line, so its bucket has to stay the
// one that SettingsFor sets.
const std::string kAddress = "s3://builds/production/installer2_windows_amd64.msi";

// The credentials are the ones s3rver accepts. TrickleServer never looks at the request it reads,
// so the same settings work for it too.
build::Settings SettingsFor(const std::string& endpoint) {
  build::Settings s;
  s.AwsEndpoint = endpoint;
  s.AwsAccessKeyId = testing::S3rver::kAccessKeyId;
  s.AwsSecretAccessKey = testing::S3rver::kSecretAccessKey;
  s.AwsDownloadBucket = "builds";
  return s;
}

// Lists names one level deep, in no particular order. The iterator leaves out "." and "..", so an
// empty result means the folder holds nothing at all.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// The number of a speed text ("512.00 KBps").
double SpeedOf(const std::string& text) { return std::stod(text.substr(0, text.find(' '))); }

// Makes `dir` the process's working folder for the scope.
class WorkingFolder {
 public:
  // The old folder is saved in the initializer, before the body changes it. The working folder
  // belongs to the whole process, so this must not be used while other threads resolve relative
  // paths.
  explicit WorkingFolder(const std::string& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingFolder() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

class SpeedCheckTest : public testing::S3rverTest {
 protected:
  void SetUp() override {
    S3rverTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here before the server's endpoint is used.
    if (IsSkipped() || HasFatalFailure()) return;
    settings_ = SettingsFor(s3_.endpoint());
  }

  build::Settings settings_;
  testing::TempDir dir_;
};

TEST_F(SpeedCheckTest, WholeObjectIsMeasuredAndNoFileStays) {
  // 256 << 10 is 262144 bytes, an object of 256 KiB.
  ASSERT_TRUE(s3_.Put("builds", std::string(kSpeedTestKey), std::string(256 << 10, 'x')));
  httpserver::testing::ScopedLogCapture log;

  struct Case {
    const char* name;
    bool working_folder;  // the production form: the process's working folder
  } cases[] = {{"given folder", false}, {"working folder", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> speed;
    // The scope ends before the assertions, so the working folder is restored by the time the
    // results are looked at.
    if (c.working_folder) {
      WorkingFolder cwd(dir_.path());
      speed = CheckNetworkSpeedLimit(Context(), settings_);
    } else {
      speed = CheckNetworkSpeedLimit(Context(), settings_, dir_.path());
    }
    ASSERT_TRUE(speed) << speed.error().text();
    EXPECT_TRUE(std::regex_match(*speed, kSpeedText)) << *speed;
    EXPECT_GT(SpeedOf(*speed), 0.0) << *speed;
    EXPECT_TRUE(FilesIn(dir_.path()).empty());
  }
  // Counts over both cases. The text is the common start of the error lines that the failing tests
  // below look for, so a hidden failure in either case would show here.
  EXPECT_EQ(log->CountContaining(log::Level::Debug, "test speed, downloading file, error"), 0);
}

TEST_F(SpeedCheckTest, ChecksAtOnceUseFilesOfTheirOwn) {
  ASSERT_TRUE(s3_.Put("builds", std::string(kSpeedTestKey), std::string(1 << 20, 'y')));
  constexpr int kChecks = 4;
  // Sized before the threads start: each thread writes only its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<Result<std::string>> speeds(kChecks);
  {
    // The jthreads join when the inner block ends, which is what makes reading `speeds` afterwards
    // free of races.
    std::vector<std::jthread> checks;
    for (int i = 0; i < kChecks; ++i) {
      checks.emplace_back(
          [&, i] { speeds[i] = CheckNetworkSpeedLimit(Context(), settings_, dir_.path()); });
    }
  }
  for (const auto& speed : speeds) {
    ASSERT_TRUE(speed) << speed.error().text();
    EXPECT_TRUE(std::regex_match(*speed, kSpeedText)) << *speed;
  }
  EXPECT_TRUE(FilesIn(dir_.path()).empty());
}

TEST_F(SpeedCheckTest, MissingObjectIsAnErrorAndLogged) {
  httpserver::testing::ScopedLogCapture log;
  // Nothing was put under the key in this test, so the server answers 404 instead of sending a
  // body.
  Result<std::string> speed = CheckNetworkSpeedLimit(Context(), settings_, dir_.path());
  ASSERT_FALSE(speed) << *speed;
  const std::string want =
      "downloading file error: NoSuchKey: The specified key does not exist. (status code: 404)";
  EXPECT_EQ(speed.error().text(), want);
  // The logged line carries the same text as the returned error plus the object's address, which
  // the error itself lacks.
  EXPECT_EQ(log->CountContaining(log::Level::Debug, "test speed, downloading file, error: " + want +
                                                        " (" + kAddress + ")"),
            1);
  EXPECT_TRUE(FilesIn(dir_.path()).empty());
}

// An object store on 127.0.0.1 that answers any request with the header of a large object and
// then sends its body a little at a time, 1 KiB every 100 ms, until the client goes or 20 s
// have passed.
class TrickleServer {
 public:
  static constexpr std::size_t kPiece = 1024;

  TrickleServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the kernel pick a free one at bind; getsockname below reads back which
    // one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    // Started last, because Serve uses fd_ as soon as it runs.
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  // The thread is joined before the listener is closed, since Serve may still be polling fd_. It
  // sees the stop request within one 50 ms poll or one 100 ms pause, unless it is still reading a
  // request.
  ~TrickleServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Body bytes handed to the connection so far.
  std::size_t sent() const { return sent_.load(); }

 private:
  // Serves a single connection and then returns, so each check needs a server of its own.
  void Serve(std::stop_token stop) {
    int c = -1;
    while (!stop.stop_requested() && c < 0) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) > 0) c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (c < 0) return;
    // The request's header, read within 5 s.
    std::string request;
    char buf[4096];
    // At most 100 polls of 50 ms each. The header counts as complete at its blank line; if that
    // never comes, the answer is sent all the same.
    for (int i = 0; i < 100 && request.find("\r\n\r\n") == std::string::npos; ++i) {
      pollfd pfd{c, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // The promised length is 100 MiB (100 * 1024 * 1024), but the loop below sends at most 200
    // pieces of 1 KiB. The client can therefore never see a complete body and has to end the
    // download itself.
    const std::string header =
        "HTTP/1.1 200 OK\r\nLast-Modified: Wed, 16 Dec 2026 12:02:27 GMT\r\n"
        "Content-Length: 104857600\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test process.
    if (::send(c, header.data(), header.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(header.size())) {
      const std::string piece(kPiece, 'z');
      for (int i = 0; i < 200 && !stop.stop_requested(); ++i) {
        const ssize_t n = ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // the client went
        // Counts what the kernel took, which may be more than the client has read. That makes it
        // an upper bound, as the speed check below needs.
        sent_ += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(100ms);
      }
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the test's threads read it while Serve is still adding to it.
  std::atomic<std::size_t> sent_{0};
  std::jthread thread_;
};

TEST(SpeedCheckTrickleTest, BytesThatArrivedWithinTheLimitAreMeasured) {
  TrickleServer server;
  const build::Settings settings = SettingsFor(server.endpoint());
  testing::TempDir dir;
  httpserver::testing::ScopedLogCapture log;

  // Watches the folder while the check runs: the download's target has a name of its own.
  std::atomic<bool> running{true};
  // Only the watcher touches this set until it is joined, so it needs no lock.
  std::set<std::string> seen;
  std::thread watcher([&] {
    for (int i = 0; i < 3000 && running; ++i) {  // at most ~30 s
      // The error_code forms are used because files may vanish during the listing, and an
      // exception leaving this thread would end the process.
      std::error_code ec;
      for (auto it = fs::directory_iterator(dir.path(), ec); !ec && it != fs::directory_iterator();
           it.increment(ec)) {
        seen.insert(it->path().filename().string());
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto start = Clock::now();
  Result<std::string> speed = CheckNetworkSpeedLimit(Context(), settings, dir.path());
  const auto took = Clock::now() - start;
  // The watcher is stopped and joined before the first ASSERT: a failed ASSERT returns at once,
  // and destroying a std::thread that is still joinable ends the process.
  running = false;
  watcher.join();

  ASSERT_TRUE(speed) << speed.error().text();
  EXPECT_TRUE(std::regex_match(*speed, kSpeedText)) << *speed;
  // Only bytes that arrived count, and they arrived over at least the whole limit.
  const double kbps = SpeedOf(*speed);
  EXPECT_GT(kbps, 0.0);
  // Bytes over the limit in seconds, in units of 1024 bytes. With a limit of 10 s and 102400 bytes
  // sent this would be 10.0. The 0.01 added below allows for the text's rounding to two decimals.
  const double most = static_cast<double>(server.sent()) /
                      std::chrono::duration<double>(kSpeedTestLimit).count() / 1024.0;
  EXPECT_LE(kbps, most + 0.01) << "sent " << server.sent() << " bytes";
  // Ended by the limit, not by the server (which would go on for 20 s).
  EXPECT_GE(took, kSpeedTestLimit);
  EXPECT_LT(took, kSpeedTestLimit + 5s);
  // The download itself did end with an error, which is logged, although the check returns a
  // speed. Hitting the time limit is thus an expected outcome and not a failure.
  EXPECT_EQ(log->CountContaining(log::Level::Debug,
                                 "test speed, downloading file, error: saving file error: "
                                 "context deadline exceeded (" +
                                     kAddress + ")"),
            1);
  // Seeing the name during the run and an empty folder afterwards shows together that the file
  // existed and was removed.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& name) {
    return std::regex_match(name, kSpeedFileName);
  })) << "no testspeed-XXXXXX.bin seen";
  EXPECT_TRUE(FilesIn(dir.path()).empty());
}

TEST(SpeedCheckTrickleTest, RefusedConnectionIsAnError) {
  // Nobody listens on the port once its listener is closed: the connection is refused.
  const int port = testing::FreeLoopbackPort();
  const build::Settings settings = SettingsFor("http://127.0.0.1:" + std::to_string(port));
  testing::TempDir dir;
  Result<std::string> speed = CheckNetworkSpeedLimit(Context(), settings, dir.path());
  ASSERT_FALSE(speed) << *speed;
  // Only the start is compared, because the port differs from run to run.
  EXPECT_TRUE(speed.error().text().starts_with("downloading file error: GET "))
      << speed.error().text();
  // Must differ from a passed deadline, which the check turns into a measured speed.
  EXPECT_FALSE(speed.error().Is(DeadlineExceeded())) << speed.error().text();
  EXPECT_TRUE(FilesIn(dir.path()).empty());
}

TEST(SpeedCheckTrickleTest, CancelledParentIsAnError) {
  struct Case {
    const char* name;
    bool during_body;  // false: cancelled before the call
  } cases[] = {{"before the call", false}, {"while the body arrives", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case. When the context is cancelled beforehand a connection may never
    // come, and the destructor then ends the accept loop.
    TrickleServer server;
    const build::Settings settings = SettingsFor(server.endpoint());
    testing::TempDir dir;
    auto [ctx, cancel] = Context::WithCancel(Context());
    std::optional<std::jthread> canceller;
    // Cancels once 3 * 1024 = 3072 body bytes are sent, or after about 10 s regardless, so the
    // call below cannot wait for a cancel that never comes.
    if (c.during_body) {
      canceller.emplace([&server, cancel = cancel] {
        // A few pieces in, so that the body is under way rather than its header.
        for (int i = 0; i < 1000 && server.sent() < 3 * TrickleServer::kPiece; ++i) {
          std::this_thread::sleep_for(10ms);
        }
        cancel();
      });
    } else {
      cancel();
    }
    Result<std::string> speed = CheckNetworkSpeedLimit(ctx, settings, dir.path());
    // Joins the canceller, if there is one, while the server it refers to still exists.
    canceller.reset();
    ASSERT_FALSE(speed) << *speed;
    // Unlike the check's own time limit, a cancelled parent yields an error even when some bytes
    // have already arrived.
    EXPECT_TRUE(speed.error().Is(ContextCanceled())) << speed.error().text();
    EXPECT_TRUE(speed.error().text().ends_with("context canceled")) << speed.error().text();
    EXPECT_TRUE(FilesIn(dir.path()).empty());
  }
}

}  // namespace
}  // namespace tarvo::checks
