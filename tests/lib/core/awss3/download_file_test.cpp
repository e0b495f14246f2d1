// DownloadFile against a real S3-compatible server (s3rver), and against servers that hang.
#include "lib/core/awss3/download_file.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "lib/core/awss3/objects.h"
#include "lib/microservice/server/log_capture.h"
#include "testutil/s3rver.h"
#include "testutil/tempdir.h"

namespace tarvo::awss3 {
namespace {

namespace fs = std::filesystem;

// The bucket must be the one the tests put their objects into, so "builds" here and in the `Put`
// calls change together.
build::Settings SettingsFor(const std::string& endpoint) {
  build::Settings s;
  s.AwsEndpoint = endpoint;
  s.AwsAccessKeyId = testing::S3rver::kAccessKeyId;
  s.AwsSecretAccessKey = testing::S3rver::kSecretAccessKey;
  s.AwsDownloadBucket = "builds";
  return s;
}

// Sorted because a directory iterator gives names in no fixed order. The tests compare the whole
// list, so a temporary file left beside the target shows up as an extra name.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// `st` starts zeroed, so a path that cannot be read gives the zero time.
struct timespec ModTime(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

class AwsDownloadFileTest : public testing::S3rverTest {
 protected:
  void SetUp() override {
    S3rverTest::SetUp();
    // The base `SetUp` returns normally even after a skip or a fatal failure, so both are asked
    // for before `s3_` is used.
    if (IsSkipped() || HasFatalFailure()) return;
    settings_ = SettingsFor(s3_.endpoint());
  }

  // The object's last-modified time as the server reports it.
  std::chrono::system_clock::time_point LastModified(const std::string& key) {
    // Asks with a GET and drops the body unread. EXPECT is used because ASSERT needs a function
    // returning void; after a failure the caller gets the epoch.
    auto object = GetObject(Context(), s3_.session(), "builds", key);
    EXPECT_TRUE(object) << object.error().text();
    return object ? object->last_modified : std::chrono::system_clock::time_point();
  }

  build::Settings settings_;
  testing::TempDir dir_;
};

TEST_F(AwsDownloadFileTest, StoresContentAndTimeCreatingTheFolders) {
  ASSERT_TRUE(s3_.Put("builds", "cert/keystore.p12", "new keystore"));
  // Must exist before the download, or the warning counted at the end of the test would not be
  // captured.
  httpserver::testing::ScopedLogCapture log;
  std::string local = dir_ / "keystore/nested/keystore.p12";

  Status err = DownloadFile(Context(), settings_, local, AwsKeyStoreFileName());
  ASSERT_TRUE(err.ok()) << ErrorOf(err).text();
  // The times are read before the content: reading may move the access time (relatime).
  auto want = std::chrono::system_clock::to_time_t(LastModified("cert/keystore.p12"));
  struct stat st {};
  ASSERT_EQ(::stat(local.c_str(), &st), 0);
  // An HTTP date has whole seconds, so seconds are all there is to compare. The download sets the
  // access time to the same value.
  EXPECT_EQ(st.st_mtim.tv_sec, want);
  EXPECT_EQ(st.st_atim.tv_sec, want);
  EXPECT_EQ(testing::ReadFile(local), "new keystore");
  EXPECT_EQ(FilesIn(dir_ / "keystore/nested"), std::vector<std::string>{"keystore.p12"});
  // The process's umask can be read only by setting it, so it is set to 0 and put back at once.
  // With a mask of 077 the new folder is expected to have 0755 & ~077 = 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat folder {};
  ASSERT_EQ(::stat((dir_ / "keystore").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0755 & ~mask);
  EXPECT_EQ(log->CountContaining(log::Level::Warn, "sendlog uses an old request"), 1);
}

TEST_F(AwsDownloadFileTest, ReplacesAnExistingFile) {
  ASSERT_TRUE(s3_.Put("builds", "cert/keystore.p12", "new keystore"));
  std::string local = dir_ / "keystore.p12";
  // The old content is longer than the new, so writing over it in place without truncating would
  // leave a tail that the content check catches.
  testing::WriteFile(local, "old keystore, longer than the new one");
  Status err = DownloadFile(Context(), settings_, local, "cert/keystore.p12");
  ASSERT_TRUE(err.ok()) << ErrorOf(err).text();
  EXPECT_EQ(testing::ReadFile(local), "new keystore");
  EXPECT_EQ(FilesIn(dir_.path()), std::vector<std::string>{"keystore.p12"});
}

TEST_F(AwsDownloadFileTest, ProgressIsToldEveryPieceOfTheContent) {
  // 300 << 10 is 307200 bytes, enough that the content is likely to arrive in several pieces.
  const std::string content(300 << 10, 'p');
  ASSERT_TRUE(s3_.Put("builds", "production/big.bin", content));
  std::string local = dir_ / "big.bin";
  std::size_t told = 0;
  int pieces = 0;
  Status err =
      DownloadFile(Context(), settings_, local, "production/big.bin", {}, [&](std::size_t n) {
        // A piece of zero bytes would tell the caller nothing. How the content is cut depends on
        // the transfer, so the test fixes the sum of the pieces and asks for at least one, not for
        // an exact count.
        EXPECT_GT(n, 0u);
        told += n;
        ++pieces;
      });
  ASSERT_TRUE(err.ok()) << ErrorOf(err).text();
  EXPECT_EQ(told, content.size());
  EXPECT_GE(pieces, 1);
  EXPECT_EQ(testing::ReadFile(local), content);
}

TEST_F(AwsDownloadFileTest, FailureKeepsTheExistingFile) {
  std::string local = dir_ / "keystore.p12";
  testing::WriteFile(local, "old keystore");
  // Taken after the write and before the first case; all the cases share this one file, so a case
  // that touches it also fails those after it.
  timespec old_time = ModTime(local);
  // A plain file where one case needs a folder, so creating the path below it must fail.
  testing::WriteFile(dir_ / "plain-file", "x");

  struct Case {
    const char* name;
    std::string local, key;
    // Empty means the fixture's settings, which reach the server with valid credentials.
    std::optional<build::Settings> settings;
    std::string want;  // the error's beginning
  } cases[] = {
      {"missing object", local, "cert/missing.p12", std::nullopt,
       "downloading file error: NoSuchKey: The specified key does not exist. (status code: 404)"},
      {"no credentials", local, "cert/keystore.p12",
       [&] {
         build::Settings s = SettingsFor(s3_.endpoint());
         s.AwsSecretAccessKey = "";
         return s;
       }(),
       "connectin to AWS error: static credentials are empty"},
      {"folder is a file", dir_ / "plain-file/sub/keystore.p12", "cert/keystore.p12", std::nullopt,
       "creation folder error: mkdir " + (dir_ / "plain-file") + ": not a directory (" +
           (dir_ / "plain-file/sub") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status err = DownloadFile(Context(), c.settings.value_or(settings_), c.local, c.key);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(ErrorOf(err).text().substr(0, c.want.size()), c.want) << ErrorOf(err).text();
    // This reads the outer `local`, not `c.local`: in the folder case the target cannot exist, yet
    // the old keystore must still be untouched.
    EXPECT_EQ(testing::ReadFile(local), "old keystore");
    EXPECT_EQ(ModTime(local).tv_sec, old_time.tv_sec);
    // Nanoseconds count too: rewriting the same content within the same second would pass the
    // checks above.
    EXPECT_EQ(ModTime(local).tv_nsec, old_time.tv_nsec);
    EXPECT_EQ(FilesIn(dir_.path()), (std::vector<std::string>{"keystore.p12", "plain-file"}));
  }
}

// Accepts connections, sends `answer` (possibly a part of one) and then never says more.
class HangingServer {
 public:
  // Port 0 lets the kernel pick a free port, which `getsockname` then reads back. Listening begins
  // before the thread starts, so a client can connect as soon as the constructor returns.
  explicit HangingServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        // The socket stays open on purpose. Closing it would end the client's wait with an end of
        // stream instead of leaving it hanging.
        accepted_.push_back(c);
        accepted_count_ = static_cast<int>(accepted_.size());
      }
    });
  }
  // The order matters: the shutdown makes `accept` fail, which ends the thread, and only after the
  // join may `accepted_` be read and the listening socket closed.
  ~HangingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_count_; }

 private:
  std::string answer_;
  int fd_ = -1, port_ = 0;
  std::vector<int> accepted_;
  // Read by the canceller while the server thread writes it; the vector itself belongs to the
  // server thread until the join.
  std::atomic<int> accepted_count_{0};
  std::thread thread_;
};

// The error's prefix shows where the transfer stopped: before the headers it is a download error,
// after them a saving error. The second answer promises 100 bytes and sends the 4 of "half", so
// the reader waits for 96 more.
TEST(AwsDownloadFileHangTest, CancellingTheContextEndsAHangingTransfer) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want_prefix;
  } cases[] = {
      {"no answer at all", "", "downloading file error: GET "},
      {"answer stalls in the body",
       "HTTP/1.1 200 OK\r\nLast-Modified: Wed, 16 Dec 2026 12:02:27 GMT\r\n"
       "Content-Length: 100\r\n\r\nhalf",
       "saving file error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HangingServer server(c.answer);
    const build::Settings settings = SettingsFor(server.endpoint());
    testing::TempDir dir;
    std::string local = dir / "keystore.p12";
    testing::WriteFile(local, "old keystore");

    // The outer deadline only bounds a broken test; the cancellation below ends the transfer.
    auto [bounded, stop_bound] = Context::WithTimeout(Context(), std::chrono::minutes(2));
    auto [ctx, cancel] = Context::WithCancel(bounded);
    std::thread canceller([&, cancel = cancel] {
      // Cancel once the transfer is under way: connected, and for the stalled body once its
      // first part reached the temporary file.
      for (int i = 0; i < 6000 && !ctx.Done(); ++i) {
        bool connected = server.accepted() > 0;
        // With no answer there is no body to wait for, so the connection alone is enough.
        bool body_started = c.answer.empty();
        std::error_code ec;
        // The error_code forms are used because an exception leaving this thread would terminate
        // the whole test program.
        for (auto it = fs::directory_iterator(dir.path(), ec);
             !ec && it != fs::directory_iterator(); it.increment(ec)) {
          std::error_code size_ec;  // the temporary file may go at any moment
          auto size = fs::file_size(it->path(), size_ec);
          if (it->path().filename() != "keystore.p12" && !size_ec && size > 0) body_started = true;
        }
        if (connected && body_started) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      cancel();
    });
    Status err = DownloadFile(ctx, settings, local, "cert/keystore.p12");
    // Joined before the first ASSERT, since returning with a joinable thread calls
    // `std::terminate`.
    canceller.join();
    stop_bound();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(ErrorOf(err).text().substr(0, c.want_prefix.size()), c.want_prefix)
        << ErrorOf(err).text();
    EXPECT_TRUE(ErrorOf(err).text().ends_with("context canceled")) << ErrorOf(err).text();
    // The cause must survive the wrapping, so callers can recognise a cancellation without
    // comparing text.
    EXPECT_TRUE(err.Is(ContextCanceled())) << ErrorOf(err).text();
    EXPECT_EQ(testing::ReadFile(local), "old keystore");
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"keystore.p12"});
  }
}

}  // namespace
}  // namespace tarvo::awss3
