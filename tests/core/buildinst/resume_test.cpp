// Build downloads whose connection breaks half way: from the HTTP mirror and from the object
// store (behind a relay that cuts), resumed with a range request guarded by the entity tag,
// started again from zero when the file changed meanwhile, and verified whole either way. Also
// the proxy of both sources, and the progress entry of a download.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "core/buildinst/download.h"
#include "core/buildinst/handle.h"
#include "lib/core/progress/progress.h"
#include "testutil/connect_proxy.h"
#include "testutil/mirror_server.h"
#include "testutil/s3rver.h"
#include "testutil/tcp_relay.h"
#include "testutil/tempdir.h"

namespace tarvo::buildinst {
namespace {

using tarvo::testing::ConnectProxy;
using tarvo::testing::MirrorServer;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

// The standard fixes the output of mt19937 for a seed, so the same arguments give the same bytes
// in every run. Irregular content also makes a part written at the wrong offset show up in a
// comparison, which a repeated character would hide.
std::string Content(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Builds what a listing would say about the content: the entity tag inside double quotes and the
// size as decimal text. The content goes through a temporary file because the tag helper takes a
// path.
Expectation ExpectationOf(const std::string& content) {
  TempDir dir;
  WriteFile(dir / "f", content);
  auto tag = tarvo::testing::ObjectEtag(dir / "f");
  return {.etag = "\"" + tag.value_or("") + "\"", .size = std::to_string(content.size())};
}

// Serves repo_ through a local mirror and downloads f.bin into out_. The constructor body writes
// the file after all members are initialised, so using first_ there is fine although it is
// declared further down. Settings is static and touches no member, which lets the initialiser list
// call it early.
class ResumeMirrorTest : public ::testing::Test {
 protected:
  ResumeMirrorTest() : settings_(Settings("5")) { WriteFile(repo_ / "f.bin", first_); }
  static build::Settings Settings(const std::string& attempts) {
    build::Settings s;
    s.DownloadResumeAttempts = attempts;
    return s;
  }
  std::string Url() const { return mirror_.url() + "/f.bin"; }
  std::string Out() const { return out_ / "f.bin"; }

  TempDir repo_, out_;
  build::Settings settings_;
  const std::string first_ = Content(3 << 20, 1);
  const std::string second_ = Content((3 << 20) + 4096, 2);  // another size: another tag
  // The request path under which the mirror keeps its counts, ranges, cuts and forced statuses; it
  // has to match what Url() asks for.
  const std::string path_ = "/bucket/f.bin";
  MirrorServer mirror_{repo_.path()};
};

TEST_F(ResumeMirrorTest, ACutDownloadResumesWhereItBrokeAndVerifies) {
  mirror_.CutAfter(path_, first_.size() / 2);
  Status st = DownloadFile(Context(), settings_, Out(), Url(), ExpectationOf(first_));
  ASSERT_TRUE(st.ok()) << ErrorOf(st).text();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing 3 MiB of binary data twice.
  EXPECT_TRUE(ReadFile(Out()) == first_);
  ASSERT_EQ(mirror_.RequestCount(path_), 2);
  auto ranges = mirror_.Ranges(path_);
  EXPECT_EQ(ranges[0], "");
  ASSERT_TRUE(ranges[1].starts_with("bytes=")) << ranges[1];
  // Skips the six characters of "bytes=", and stoull stops at the dash, so "bytes=1500000-" gives
  // 1500000.
  const auto offset = std::stoull(ranges[1].substr(6));
  EXPECT_GT(offset, 0u);
  // The client cannot hold more than the 1572864 bytes sent before the cut, but it may hold fewer,
  // as bytes in flight can be lost. Hence a range for the offset and not an exact value.
  EXPECT_LE(offset, first_.size() / 2);
  // Nothing but what the client may not have received is sent again.
  EXPECT_LE(mirror_.BytesSent(path_), first_.size() + first_.size() / 20);
}

TEST_F(ResumeMirrorTest, AFileChangedMeanwhileIsDownloadedAgainFromZero) {
  struct Case {
    const char* what;
    std::string listed;  // the content the listing describes
    bool ok;
  } cases[] = {
      {"the listing names the new file", second_, true},
      {"the listing names the old file: the whole-file check refuses it", first_, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the old content back, because the callback of the previous case left the new one in the
    // repository.
    WriteFile(repo_ / "f.bin", first_);
    // The mirror's count runs on across the cases, so each case compares the difference.
    const int before = mirror_.RequestCount(path_);
    // The file is swapped as part of the cut, after the first half of the old content was sent and
    // before the client can ask for the rest.
    mirror_.CutAfter(path_, first_.size() / 2, [&] { WriteFile(repo_ / "f.bin", second_); });
    Status st = DownloadFile(Context(), settings_, Out(), Url(), ExpectationOf(c.listed));
    // The resumed request's If-Range no longer matches: the whole new file came back.
    EXPECT_EQ(mirror_.RequestCount(path_) - before, 2);
    EXPECT_TRUE(mirror_.Ranges(path_).back().starts_with("bytes="));
    if (c.ok) {
      ASSERT_TRUE(st.ok()) << ErrorOf(st).text();
      EXPECT_TRUE(ReadFile(Out()) == second_);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_NE(ErrorOf(st).text().find("build verification failed"), std::string::npos)
          << ErrorOf(st).text();
      // The first case left a good download at this same path, so the refused one must not leave
      // that older file behind either.
      EXPECT_FALSE(std::filesystem::exists(Out()));
    }
  }
}

// The request count includes the original download: with 2 attempts and a mirror that answers 503
// it is 1 + 2 = 3. A 404 is final, so that case stops at 1 + 1 = 2 although 3 attempts were
// allowed. An empty text in the last column matches any error, since find returns 0 for it.
TEST_F(ResumeMirrorTest, EveryBrokenDownloadEndsWithSuccessOrAFinalError) {
  struct Case {
    const char* what;
    std::string attempts;
    std::function<void()> after_cut;  // runs before the connection is cut
    int requests;
    const char* says;  // in the final error
  } cases[] = {
      {"resuming switched off", "0", nullptr, 1, ""},
      {"the mirror keeps failing", "2", [&] { mirror_.SetStatus(path_, 503); }, 3,
       "gave up after 2 attempts to resume"},
      {"the file is gone", "3", [&] { mirror_.SetStatus(path_, 404); }, 2, "no such build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const build::Settings attempts = Settings(c.attempts);
    // Clears the status forced by the previous case; otherwise the first request would fail before
    // there was anything to cut.
    mirror_.SetStatus(path_, 0);
    const int before = mirror_.RequestCount(path_);
    mirror_.CutAfter(path_, first_.size() / 2, c.after_cut);
    Status st = DownloadFile(Context(), attempts, Out(), Url(), ExpectationOf(first_));
    ASSERT_FALSE(st.ok());
    EXPECT_NE(ErrorOf(st).text().find(c.says), std::string::npos) << ErrorOf(st).text();
    EXPECT_EQ(mirror_.RequestCount(path_) - before, c.requests);
  }
  mirror_.SetStatus(path_, 0);
}

// The cancel comes before the connection drops, so the download finds its context ended when it
// would resume. Five attempts are configured, yet the count must stay at one request.
TEST_F(ResumeMirrorTest, TheContextEndsTheWaitBeforeAResume) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  mirror_.CutAfter(path_, first_.size() / 2, [cancel = cancel] { cancel(); });
  Status st = DownloadFile(ctx, settings_, Out(), Url(), ExpectationOf(first_));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(ErrorOf(st).Is(ContextCanceled())) << ErrorOf(st).text();
  EXPECT_EQ(mirror_.RequestCount(path_), 1);
}

TEST_F(ResumeMirrorTest, TheMirrorIsReachedThroughTheConfiguredProxy) {
  ConnectProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  build::Settings s = Settings("5");
  s.Proxy = proxy.url();
  mirror_.CutAfter(path_, first_.size() / 2);  // the resumed request goes through it too
  Status st = DownloadFile(Context(), s, Out(), Url(), ExpectationOf(first_));
  ASSERT_TRUE(st.ok()) << ErrorOf(st).text();
  EXPECT_TRUE(ReadFile(Out()) == first_);
  const std::string authority = "127.0.0.1:" + std::to_string(mirror_.port());
  // Two entries, one for the cut download and one for its resume. Both are plain GET requests
  // naming the mirror, as its address is http and needs no CONNECT tunnel.
  EXPECT_EQ(proxy.Seen(),
            (std::vector<ConnectProxy::Passage>{{"GET", authority}, {"GET", authority}}));
}

// A slow download shows its bytes in its service's progress entry, which goes when the
// download ends, whether it succeeded or failed.
TEST_F(ResumeMirrorTest, ADownloadHasAProgressEntryUntilItEnds) {
  // Progress entries are visible across threads, and the polling below expects exactly one, so a
  // leftover from elsewhere would spoil it.
  ASSERT_TRUE(progress::Snapshot().empty());
  // At 64 KiB a piece the 3 MiB make 48 pieces, 20 ms apart, so the transfer lasts about a second
  // and the 10 ms polling can catch it half way.
  mirror_.SetPace(path_, 64 * 1024, std::chrono::milliseconds(20));
  Status st;
  std::thread download([&] {
    // The entry lives as long as this scope, and the context below carries the same service name
    // so that the received bytes are credited to it.
    progress::Scope entry("a-ms", "download");
    st = DownloadFile(progress::WithService(Context(), "a-ms", std::chrono::seconds(5)), settings_,
                      Out(), Url(), ExpectationOf(first_));
  });
  std::optional<progress::Entry> seen;
  for (int i = 0; i < 1000 && !seen; ++i) {  // at most ~10 s
    auto entries = progress::Snapshot();
    // An entry without bytes is not enough: the checks below need one taken while the transfer is
    // under way.
    if (entries.size() == 1 && entries[0].bytes_received > 0) seen = entries[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Joined before the first assertion, because a failing ASSERT returns from the test and
  // destroying a joinable thread ends the process. The join also makes reading st free of a race.
  download.join();
  ASSERT_TRUE(st.ok()) << ErrorOf(st).text();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->service, "a-ms");
  EXPECT_EQ(seen->step, "download");
  EXPECT_EQ(seen->bytes_total, static_cast<std::int64_t>(first_.size()));
  EXPECT_LT(seen->bytes_received, seen->bytes_total);
  EXPECT_TRUE(progress::Snapshot().empty());
}

// Downloads from a local object store through a relay, which can cut a connection and counts
// connections and bytes. The settings name the relay as the endpoint, while the object is uploaded
// through s3_ itself, so the counts cover the downloads alone.
class ResumeS3Test : public tarvo::testing::S3rverTest {
 protected:
  std::vector<std::string> Buckets() const override { return {"tarvo-builds"}; }
  void SetUp() override {
    S3rverTest::SetUp();
    // A skip or fatal failure in the base SetUp just returns from that function, so this one has
    // to stop as well before it uses the store.
    if (IsSkipped() || HasFatalFailure()) return;
    relay_ = std::make_unique<tarvo::testing::TcpRelay>(s3_.port());
    ASSERT_GT(relay_->port(), 0);
    settings_ = SettingsWith("");
    ASSERT_TRUE(s3_.Put("tarvo-builds", kKey, first_));
  }
  build::Settings SettingsWith(const std::string& proxy) const {
    build::Settings s;
    s.AwsEndpoint = "http://" + relay_->address();
    s.AwsAccessKeyId = tarvo::testing::S3rver::kAccessKeyId;
    s.AwsSecretAccessKey = tarvo::testing::S3rver::kSecretAccessKey;
    s.Proxy = proxy;
    return s;
  }
  std::string Out() const { return out_ / "f.zip"; }

  static constexpr const char* kKey = "test/builds/a-ms/v1.0.0/darwin/amd64/a.zip";
  const std::string url_ = std::string("s3://tarvo-builds/") + kKey;
  const std::string first_ = Content(3 << 20, 3);
  const std::string second_ = Content((3 << 20) + 4096, 4);
  TempDir out_;
  std::unique_ptr<tarvo::testing::TcpRelay> relay_;
  build::Settings settings_;
};

TEST_F(ResumeS3Test, ACutDownloadResumesWhereItBrokeAndVerifies) {
  relay_->CutNextAfter(first_.size() / 2);
  Status st = DownloadFile(Context(), settings_, Out(), url_, ExpectationOf(first_));
  ASSERT_TRUE(st.ok()) << ErrorOf(st).text();
  EXPECT_TRUE(ReadFile(Out()) == first_);
  EXPECT_EQ(relay_->connections(), 2u);
  // The answers' headers and nothing of the content a second time.
  EXPECT_LE(relay_->BytesToClients(), first_.size() + 4096);
}

// Here a changed object costs three connections where the mirror needs two requests: the cut
// download, the request for the remaining part, and a new download of the whole.
TEST_F(ResumeS3Test, AnObjectChangedMeanwhileIsDownloadedAgainFromZero) {
  relay_->CutNextAfter(first_.size() / 2,
                       [&] { EXPECT_TRUE(s3_.Put("tarvo-builds", kKey, second_)); });
  Status st = DownloadFile(Context(), settings_, Out(), url_, ExpectationOf(second_));
  ASSERT_TRUE(st.ok()) << ErrorOf(st).text();
  EXPECT_TRUE(ReadFile(Out()) == second_);
  // The part asked for came with another tag (or was refused with 412): the whole object again.
  EXPECT_EQ(relay_->connections(), 3u);
}

TEST_F(ResumeS3Test, TheObjectStoreIsReachedThroughTheConfiguredProxy) {
  ConnectProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  const build::Settings with_proxy = SettingsWith(proxy.url());
  Status st = DownloadFile(Context(), with_proxy, Out(), url_, ExpectationOf(first_));
  ASSERT_TRUE(st.ok()) << ErrorOf(st).text();
  EXPECT_TRUE(ReadFile(Out()) == first_);
  // The proxy sees the relay's address, since that is the configured endpoint, and a single
  // request because nothing is cut here.
  EXPECT_EQ(proxy.Seen(), (std::vector<ConnectProxy::Passage>{{"GET", relay_->address()}}));
}

}  // namespace
}  // namespace tarvo::buildinst
