// The keystore refresh against a real S3-compatible server (s3rver) holding the published
// keystore "cert/keystore.p12" and a decoy "cert/old-keystore.p12".
#include "server/keystore_refresh.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/core/awss3/objects.h"
#include "lib/core/build/settings.h"
#include "lib/microservice/certs/certs.h"
#include "lib/microservice/certs/test_keystore.h"
#include "lib/microservice/server/log_capture.h"
#include "lib/microservice/server/test_certs.h"
#include "testutil/s3rver.h"
#include "testutil/tempdir.h"

namespace tarvo::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using httpserver::testing::ScopedLogCapture;

// Shared by the keystores built below and the settings' C. If the two differed, a refresh would
// refuse each downloaded keystore, as in the "other pass phrase" case.
constexpr const char* kPass = "Ab3dE5gH7jK9mN1pQ3sT";

build::Settings SettingsFor(const std::string& endpoint) {
  build::Settings s;
  s.AwsEndpoint = endpoint;
  s.AwsAccessKeyId = tarvo::testing::S3rver::kAccessKeyId;
  s.AwsSecretAccessKey = tarvo::testing::S3rver::kSecretAccessKey;
  s.AwsRegion = tarvo::testing::S3rver::kRegion;
  s.AwsDownloadBucket = "builds";
  s.C = kPass;
  return s;
}

// Keeps the fraction of a second, which the comparisons with offsets of 800 ms depend on. A failed
// stat is reported with EXPECT because ASSERT cannot be used in a function that returns a value.
Clock::time_point ModTime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Splits the time into whole seconds and the rest in nanoseconds, so 1.8 s becomes 1 and
// 800000000. The time must not lie before the epoch: the cast rounds toward zero, and the rest
// would then be negative, which utimensat does not accept.
void SetModTime(const std::string& path, Clock::time_point t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(secs.count());
  times[0].tv_nsec =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before a test compares them.
  std::sort(names.begin(), names.end());
  return names;
}

// The daemon's side of a refresh: counts restarts and notes what keystore was in place then.
class RecordingServer final : public KeystoreUser {
 public:
  explicit RecordingServer(std::string path) : path_(std::move(path)) {}
  // May run on the refresh's own thread while the test reads the counters, hence the lock. The
  // file is read at this moment because a later read could not tell whether the keystore was
  // replaced before or after the restart.
  void Restart() override {
    std::lock_guard lock(mu_);
    ++restarts_;
    content_at_restart_ = tarvo::testing::ReadFile(path_);
  }
  int restarts() const {
    std::lock_guard lock(mu_);
    return restarts_;
  }
  std::string content_at_restart() const {
    std::lock_guard lock(mu_);
    return content_at_restart_;
  }

 private:
  std::string path_;
  mutable std::mutex mu_;
  int restarts_ = 0;
  std::string content_at_restart_;
};

// Members are initialised from top to bottom: the root signs the three certificates, and these go
// into the stores. Moving a member above one it uses would read an object not yet built.
struct Keystores {
  httpserver::testing::TestCert root =
      httpserver::testing::MakeCert("Tarvo Test Root", nullptr, true, 1);
  httpserver::testing::TestCert current =
      httpserver::testing::MakeCert("localhost", &root, false, 2);
  httpserver::testing::TestCert older = httpserver::testing::MakeCert("localhost", &root, false, 3);
  // The validity bounds are offsets in seconds: it began ten days ago and ended one day ago.
  httpserver::testing::TestCert expired = httpserver::testing::MakeCert(
      "localhost", &root, false, 4, {.not_before = -10 * 86400, .not_after = -86400});
  std::string published = certs::testing::MakeKeyStore(current, kPass);
  std::string local = certs::testing::MakeKeyStore(older, kPass);
  std::string decoy = certs::testing::MakeKeyStore(expired, kPass);
};

// Built at the first call and shared by the tests that follow, so certificates are generated once.
// The object is not deleted and its references hold until the program ends.
const Keystores& K() {
  static const Keystores* k = new Keystores();
  return *k;
}

class KeystoreRefreshTest : public tarvo::testing::S3rverTest {
 protected:
  void SetUp() override {
    S3rverTest::SetUp();
    // A skip or an ASSERT in the base SetUp ends just that function, so it has to be asked for
    // here before the server is used.
    if (IsSkipped() || HasFatalFailure()) return;
    *settings_ = SettingsFor(s3_.endpoint());
    ASSERT_TRUE(s3_.Put("builds", "cert/keystore.p12", K().published));
    ASSERT_TRUE(s3_.Put("builds", "cert/old-keystore.p12", K().decoy));
  }

  // The published object's last-modified time as the listing gives it.
  Clock::time_point Published(const std::string& key = "cert/keystore.p12") {
    // Reads the time from the server at each call, since uploading an object again gives it a new
    // one.
    auto page = awss3::ListObjectsPage(Context(), s3_.session(), "builds", "cert/");
    EXPECT_TRUE(page.has_value());
    // A failed listing yields an empty vector, so the loop is passed over and the failure below is
    // recorded instead of an empty page being read.
    for (const auto& o : page ? page->objects : std::vector<awss3::Object>{}) {
      if (o.key == key) return o.last_modified;
    }
    ADD_FAILURE() << key << " is not listed";
    return {};
  }

  // A local keystore whose time is the published one's plus `offset`.
  void WriteLocal(Clock::duration offset, const std::string& key = "cert/keystore.p12") {
    // Write first, then set the time: writing the file moves its modification time to now.
    tarvo::testing::WriteFile(path_, K().local);
    SetModTime(path_, Published(key) + offset);
  }

  // The refresh below receives this pointer before SetUp runs. SetUp therefore fills the object it
  // points to; giving the fixture a new pointer would leave the refresh with empty settings.
  std::shared_ptr<build::Settings> settings_ = std::make_shared<build::Settings>();
  tarvo::testing::TempDir dir_;
  // The keystore has a directory of its own, so a listing shows any temporary file a refresh
  // leaves behind.
  std::string path_ = dir_ / "keystore/keystore.p12";
  models::SecureChannel gate_;
  RecordingServer server_{path_};
  // Declared last because it is built from the members above; it is also destroyed first, while
  // they still exist. The first pause of 1 ms keeps retries short.
  AutoUpdateCerts refresh_{gate_, server_, settings_, path_, RefreshTiming{.first_pause = 1ms}};
};

TEST_F(KeystoreRefreshTest, AKeystoreWithinASecondOfThePublishedOneStays) {
  // Both signs are tried because the distance counts, not which side is newer.
  for (auto offset : {800ms, -800ms}) {
    SCOPED_TRACE(offset.count());
    WriteLocal(offset);
    // Read back from the disk and not computed, as the file system may store the time more
    // coarsely than it was set.
    const auto before = ModTime(path_);
    ScopedLogCapture log;
    ASSERT_TRUE(refresh_.DoUpdate(Context()));
    EXPECT_EQ(server_.restarts(), 0);
    EXPECT_EQ(tarvo::testing::ReadFile(path_), K().local);
    EXPECT_EQ(ModTime(path_), before);
    EXPECT_EQ(log->CountContaining(log::Level::Debug, "there is no new certificate in the cloud"),
              1);
  }
}

TEST_F(KeystoreRefreshTest, ANewerLocalKeystoreIsReplacedAndTheServerRestarted) {
  // The local file is the newer one, yet the published keystore wins: a difference of a second or
  // more in this direction also starts a download.
  WriteLocal(2s);
  ScopedLogCapture log;
  ASSERT_TRUE(refresh_.DoUpdate(Context()));
  EXPECT_EQ(server_.restarts(), 1);
  EXPECT_EQ(server_.content_at_restart(), K().published);  // in place before the restart
  EXPECT_EQ(tarvo::testing::ReadFile(path_), K().published);
  // The downloaded file takes over the published object's time. Without that the second DoUpdate
  // below would see a difference again and restart the server once more.
  auto diff = ModTime(path_) - Published();
  EXPECT_LT(std::chrono::abs(diff), 1s);
  EXPECT_EQ(FilesIn(dir_ / "keystore"), std::vector<std::string>{"keystore.p12"});
  EXPECT_EQ(log->CountContaining(log::Level::Debug, "keystore was successfully downloaded"), 1);
  EXPECT_TRUE(certs::FromStore(path_, kPass).has_value());

  // The downloaded keystore now counts as the published one.
  ASSERT_TRUE(refresh_.DoUpdate(Context()));
  EXPECT_EQ(server_.restarts(), 1);
}

TEST_F(KeystoreRefreshTest, AMissingKeystoreIsDownloaded) {
  ScopedLogCapture log;
  // With no local file there is no time to compare, so the answer is true with a warning and not
  // an error.
  auto available = refresh_.IsUpdateCertAvailable(Context());
  ASSERT_TRUE(available.has_value());
  EXPECT_TRUE(*available);
  // Counted before DoUpdate runs, so the number belongs to the single call above.
  EXPECT_EQ(
      log->CountContaining(log::Level::Warn, "the keystore file was not found (" + path_ +
                                                 "), the keystore will update from the cloud"),
      1);
  ASSERT_TRUE(refresh_.DoUpdate(Context()));
  EXPECT_EQ(tarvo::testing::ReadFile(path_), K().published);
  EXPECT_EQ(server_.restarts(), 1);
}

TEST_F(KeystoreRefreshTest, AnUnusablePublishedKeystoreKeepsTheLocalOne) {
  // Three ways to be unusable: data that cannot be parsed, a store that opens but holds an expired
  // certificate, and a store under another pass phrase. The wanted text is a prefix, because the
  // first error ends with the parser's own words.
  struct Case {
    std::string name, published, want;
  } cases[] = {
      {"not a keystore", "corrupt",
       "the downloaded keystore is not usable: pkcs12: error reading P12 data: "},
      {"expired certificate", K().decoy,
       "the downloaded keystore is not usable: there is no valid certificate"},
      {"other pass phrase", certs::testing::MakeKeyStore(K().current, "another"),
       "the downloaded keystore is not usable: pkcs12: decryption password incorrect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Upload before WriteLocal, which takes its time from the object now published. The local file
    // is then 5 s older, so the refresh does try to download.
    ASSERT_TRUE(s3_.Put("builds", "cert/keystore.p12", c.published));
    WriteLocal(-5s);
    const auto before = ModTime(path_);
    auto st = refresh_.DoUpdate(Context());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text().substr(0, c.want.size()), c.want) << st.error().text();
    EXPECT_EQ(tarvo::testing::ReadFile(path_), K().local);
    // The old time stays along with the old content, so the local file still differs from the
    // published one and does not pass for up to date.
    EXPECT_EQ(ModTime(path_), before);
    EXPECT_EQ(FilesIn(dir_ / "keystore"), std::vector<std::string>{"keystore.p12"});
    // The recorder lives through all three cases, so zero here also covers the earlier ones.
    EXPECT_EQ(server_.restarts(), 0);
  }
}

TEST_F(KeystoreRefreshTest, OnlyTheObjectOfTheKeystoresNameCounts) {
  // A bucket with the decoy alone: its key ends with the name, but it is another keystore.
  auto deleted = awss3::Send(
      Context(), s3_.session(),
      awss3::S3Request{.method = "DELETE", .bucket = "builds", .key = "cert/keystore.p12"});
  ASSERT_TRUE(deleted.has_value());
  // Of the decoy's time: a match on the end of the key would take the decoy for the keystore.
  WriteLocal(0s, "cert/old-keystore.p12");
  // The bucket still holds the decoy, and old-keystore.p12 ends with the name asked for; the
  // lookup has to compare the whole file name.
  auto last = LastModifyKeyStoreFile(Context(), *settings_, "keystore.p12");
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().text(), "file not found (keystore.p12)");
  auto available = refresh_.IsUpdateCertAvailable(Context());
  // A keystore missing from the bucket is an error, unlike a missing local one, which means that
  // an update is available.
  ASSERT_FALSE(available.has_value());
  EXPECT_EQ(
      available.error().text(),
      "getting last modification time from AWS S3 bucket error: file not found (keystore.p12)");

  // Asked for by its own name the decoy is found, which shows that the listing works and the
  // failure above came from the name.
  auto decoy = LastModifyKeyStoreFile(Context(), *settings_, "old-keystore.p12");
  ASSERT_TRUE(decoy.has_value());
  EXPECT_EQ(*decoy, Published("cert/old-keystore.p12"));
}

TEST_F(KeystoreRefreshTest, APathWithoutASlashNamesNoPublishedKeystore) {
  // The name is what follows the last slash; with no slash, or nothing after it, the result is
  // empty. An empty path gives the default path, and any other is kept as it is.
  EXPECT_EQ(KeystoreFileName("../keystore/keystore.p12"), "keystore.p12");
  EXPECT_EQ(KeystoreFileName("keystore.p12"), "");
  EXPECT_EQ(KeystoreFileName("/keystore/"), "");
  EXPECT_EQ(KeystorePath(""), "../keystore/keystore.p12");
  EXPECT_EQ(KeystorePath("/etc/k.p12"), "/etc/k.p12");

  // Same gate, server and settings as the fixture's refresh, so the path alone accounts for the
  // error.
  AutoUpdateCerts refresh(gate_, server_, settings_, "keystore.p12");
  auto st = refresh.DoUpdate(Context());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "the keystore path \"keystore.p12\" names no published keystore: it has no file name "
            "after a \"/\"");
  EXPECT_FALSE(DownloadKeyStoreFile(Context(), *settings_, "keystore.p12").has_value());
  EXPECT_EQ(server_.restarts(), 0);
}

TEST_F(KeystoreRefreshTest, ASuccessfulCycleOpensTheGateAtOnce) {
  WriteLocal(2s);
  ScopedLogCapture log;
  refresh_.Start(Context());
  // The refresh works in the background. The limit of 20 s turns a gate that stays shut into a
  // failed test instead of a hang.
  auto [bounded, cancel] = Context::WithTimeout(Context(), 20s);
  ASSERT_TRUE(gate_.Wait(bounded));
  cancel();
  // Stop comes before the log checks because the line about stopping is written as the loop ends.
  refresh_.Stop();
  EXPECT_EQ(server_.restarts(), 1);
  EXPECT_EQ(log->CountContaining(log::Level::Error, "updating error"), 0);
  EXPECT_EQ(log->CountContaining(log::Level::Debug, "auto update certificates started"), 1);
  EXPECT_EQ(log->CountContaining(log::Level::Info,
                                 "function auto update certificates stopped: context canceled"),
            1);
}

// A log that notes, for each failed attempt, whether the gate was open when it was logged.
class GateWatchingLog final : public httpserver::testing::CapturingLog {
 public:
  explicit GateWatchingLog(const models::SecureChannel& gate) : gate_(gate) {}
  // Called on the refresh's thread while the test polls the list, hence a lock of its own. The
  // prefix is checked before the text is moved on to the base class.
  void Logf(log::Level level, std::string text, const std::source_location& where) override {
    if (text.starts_with("updating error: ")) {
      std::lock_guard lock(mu_);
      // A closed channel is an open gate, so true in the list means that waiters were already let
      // through.
      open_at_failure_.push_back(gate_.IsClosed());
    }
    CapturingLog::Logf(level, std::move(text), where);
  }
  std::vector<bool> open_at_failure() const {
    std::lock_guard lock(mu_);
    return open_at_failure_;
  }

 private:
  const models::SecureChannel& gate_;
  mutable std::mutex mu_;
  std::vector<bool> open_at_failure_;
};

TEST(KeystoreRefreshUnreachableTest, TheGateOpensAfterTheThirdFailureAndCyclesGoOn) {
  tarvo::testing::TempDir dir;
  const std::string path = dir / "keystore.p12";
  // The content need not be a keystore: the cycles fail while asking for the published time, and
  // the file has to come out unchanged.
  tarvo::testing::WriteFile(path, "local");
  // Nobody listens on the port once its listener is closed: every connection is refused.
  int port = tarvo::testing::FreeLoopbackPort();
  auto settings = std::make_shared<const build::Settings>(
      SettingsFor("http://127.0.0.1:" + std::to_string(port)));

  models::SecureChannel gate;
  RecordingServer server(path);
  // A failed cycle is followed by the next after 5 ms. A success would park the loop for an hour,
  // and the nine failures would not be reached.
  AutoUpdateCerts refresh(
      gate, server, settings, path,
      RefreshTiming{.first_pause = 1ms, .after_success = 1h, .after_failure = 5ms});
  auto log = std::make_shared<GateWatchingLog>(gate);
  log::SetLogger(log);
  refresh.Start(Context());
  // Two whole cycles: the second starts 5 ms after the first failed, not a day later.
  for (int i = 0; i < 2000 && log->open_at_failure().size() < 9; ++i) {
    // Up to 2000 rounds of 5 ms give about 10 s, well above the 1 + 3 + 9 + 27 + 81 + 243 + 729 =
    // 1093 ms of pauses in one cycle.
    std::this_thread::sleep_for(5ms);
  }
  // Stop first, then swap the logger: the thread logs until it has stopped, and the logger refers
  // to the local gate, so it must not stay installed after this test.
  refresh.Stop();
  log::SetLogger(std::make_shared<log::StdoutLog>());

  auto open = log->open_at_failure();
  ASSERT_GE(open.size(), 9u);
  // More failures may arrive before Stop takes effect, so the first nine are compared. The third
  // entry is already true: the gate opens before that failure is logged, and it stays open.
  EXPECT_EQ(std::vector<bool>(open.begin(), open.begin() + 9),
            (std::vector<bool>{false, false, true, true, true, true, true, true, true}));
  const char* pauses[] = {"1ms", "3ms", "9ms", "27ms", "81ms", "243ms", "729ms"};
  for (const char* p : pauses) {
    SCOPED_TRACE(p);
    // At least one, since the second cycle may have repeated the short pauses. The words before
    // the number keep "9ms" from matching inside "729ms".
    EXPECT_GE(log->CountContaining(log::Level::Error, std::string(", next attempt after ") + p), 1);
  }
  // Each pause is three times the last, and 729 ms is the final one; a further step would be 3 *
  // 729 = 2187 ms.
  EXPECT_EQ(log->CountContaining(log::Level::Error, "next attempt after 2187ms"), 0);
  EXPECT_EQ(log->CountContaining(
                log::Level::Error,
                "updating of the certificate error: getting last modification time from AWS S3 "
                "bucket error: getting list folder error: getting bucket list error: "),
            1);
  // Exactly one failed cycle: the polling ends soon after the second begins, and that one needs
  // more than a second of pauses to fail too.
  EXPECT_EQ(log->CountContaining(log::Level::Error, ", next attempt after 5ms"), 1);
  EXPECT_EQ(server.restarts(), 0);
  EXPECT_EQ(tarvo::testing::ReadFile(path), "local");
}

}  // namespace
}  // namespace tarvo::server
