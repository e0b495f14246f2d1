// The daemon killed (SIGKILL) at random moments of a version change, then started again: the
// change must be finished or undone before the daemon serves, leaving exactly one version
// folder, registered with the launch daemon and running, with the configuration saved before the
// change, and no archive, unpacking folder or change record behind. TARVO_CRASH_TRIALS sets the
// number of trials (a few by default; run a hundred by hand); TARVO_CRASH_BUILD_MB adds a file of
// that many MiB to every sample-ms build, for the trials with a large build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "it/daemon_fixture.h"
#include "lib/core/utils/gojson.h"
#include "test_paths.h"
#include "testutil/process.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kServicePort = 18101;  // the sample build's configured port

class UpdateCrashTest : public testing::DaemonFixture {
 protected:
  void SetUp() override {
    const char* mb = std::getenv("TARVO_CRASH_BUILD_MB");
    Configure(mb != nullptr ? LargeBuilds(std::atoi(mb))
                            : std::string(TARVO_BUILD_DIR) + "/sample-repository");
    StartDaemon();
  }

  // A copy of the sample repository whose sample-ms builds each carry `mb` MiB more.
  std::string LargeBuilds(int mb) {
    std::string repository = root_ / "repository";
    fs::copy(std::string(TARVO_BUILD_DIR) + "/sample-repository", repository,
             fs::copy_options::recursive);
    std::string payload = root_ / "payload.bin";
    std::string make = "head -c " + std::to_string(mb) + "M /dev/urandom > " + payload;
    EXPECT_EQ(std::system(make.c_str()), 0);
    for (const auto& e : fs::recursive_directory_iterator(repository + "/test/builds/sample-ms")) {
      if (e.path().extension() != ".zip") continue;
      std::string add = "zip -0 -q -j " + e.path().string() + " " + payload;
      EXPECT_EQ(std::system(add.c_str()), 0);
    }
    fs::remove(payload);
    return repository;
  }

  // The answer's message; empty when the daemon was killed before it answered.
  std::string Post(const std::string& path, const std::string& body) {
    auto j = gojson::Parse(Call("POST", path, body).body);
    return j && j->is_object() ? j->value("message", "") : "";
  }

  std::string Service() const { return root_ / "Library/Tarvo/sample-ms"; }

  // The entries of the service folder, in name order.
  std::vector<std::string> VersionFolders() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Service(), ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Checks the state a repaired workstation must be in and returns the running version.
  std::string CheckConsistent(const std::string& saved_config) {
    auto entries = VersionFolders();
    EXPECT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
    if (entries.size() != 1 || !entries[0].starts_with("v")) return "";
    const std::string version = entries[0];
    const std::string folder = Service() + "/" + version;
    EXPECT_FALSE(fs::exists(root_ / "Library/Tarvo/.changes/sample-ms.json"));
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      EXPECT_NE(e.path().extension(), ".zip") << e.path();
    }
    EXPECT_TRUE(fs::exists(folder + "/sample-ms_" + version + "_darwin_amd64"));
    EXPECT_EQ(testing::ReadFile(folder + "/config.json"), saved_config) << version;
    std::string plist =
        testing::ReadFile(root_ / "Library/LaunchDaemons/com.Tarvo.sample-ms.plist");
    EXPECT_NE(plist.find(folder + "/"), std::string::npos) << plist;
    EXPECT_TRUE(testing::WaitForPort(kServicePort, 15s)) << version;
    std::string status;
    for (int i = 0; i < 50 && status != "StatusRunning"; ++i) {
      status = Post("/api/v1/status", R"({"entity":"sample-ms"})");
      if (status != "StatusRunning") std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, "StatusRunning") << version;
    return version;
  }
};

TEST_F(UpdateCrashTest, AnUpdateCutShortBySigkillIsRepairedAtTheNextStart) {
  const char* env = std::getenv("TARVO_CRASH_TRIALS");
  const int trials = env != nullptr ? std::max(1, std::atoi(env)) : 6;
  const std::vector<std::string> versions = {"v1.0.0", "v1.1.0", "v1.2.0"};

  ASSERT_EQ(Post("/api/v1/download", R"({"entity":"sample-ms","version":"v1.0.0"})"),
            "sample-ms version v1.0.0 was downloaded");
  ASSERT_EQ(Post("/api/v1/install", R"({"entity":"sample-ms","version":"v1.0.0"})"),
            "sample-ms version v1.0.0 was installed");
  ASSERT_TRUE(testing::WaitForPort(kServicePort, 15s));
  const std::string saved = "{\"Port\": 18101, \"production\": false, \"logSentryDuration\": 45}";
  gojson::Json save = gojson::Json::parse(R"({"entity":"sample-ms","version":"v1.0.0"})");
  save["config"] = saved;
  ASSERT_EQ(Post("/api/v1/config/save", save.dump()), "config was changed");

  // One whole update gives the length of the window in which the kills fall.
  auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(Post("/api/v1/update", R"({"entity":"sample-ms","version":"v1.1.0"})"),
            "version of the sample-ms service was successfully changed from v1.0.0 to v1.1.0");
  auto window = std::chrono::duration_cast<std::chrono::microseconds>(
      (std::chrono::steady_clock::now() - began) * 1.2);
  std::string current = CheckConsistent(saved);
  ASSERT_EQ(current, "v1.1.0");

  std::mt19937 random(std::random_device{}());
  int finished = 0, undone = 0, repaired = 0;
  for (int trial = 0; trial < trials && !HasFailure(); ++trial) {
    std::string next = versions[(std::find(versions.begin(), versions.end(), current) -
                                 versions.begin() + 1 + random() % 2) %
                                3];
    auto delay = std::chrono::microseconds(random() % (window.count() + 1));
    SCOPED_TRACE("trial " + std::to_string(trial) + ": " + current + " to " + next +
                 ", killed after " + std::to_string(delay.count()) + " us");
    std::thread request(
        [&] { Post("/api/v1/update", R"({"entity":"sample-ms","version":")" + next + "\"}"); });
    std::this_thread::sleep_for(delay);
    daemon_->Signal(SIGKILL);
    request.join();
    daemon_->Wait(10s);
    StartDaemon();
    std::string now = CheckConsistent(saved);
    if (daemon_->Stdout().find("repair: ") != std::string::npos) ++repaired;
    if (HasFailure()) {
      std::this_thread::sleep_for(2s);  // the log is written in batches
      std::printf("%s\n", daemon_->Stdout().c_str());
    }
    (now == next ? finished : undone)++;
    current = now;
  }
  std::printf(
      "crash trials: %d (window %lld us), finished: %d, undone: %d, repaired at start: %d\n",
      trials, static_cast<long long>(window.count()), finished, undone, repaired);
}

// A configuration save (the file replaced, the service restarted) cut short by SIGKILL: after
// the next start the service's configuration is the old or the new text, whole, and the service
// runs with it; the next save and update succeed.
TEST_F(UpdateCrashTest, AConfigurationSaveCutShortBySigkillLeavesTheOldOrTheNewFile) {
  const char* env = std::getenv("TARVO_CRASH_TRIALS");
  const int trials = env != nullptr ? std::max(1, std::atoi(env)) : 6;
  ASSERT_EQ(Post("/api/v1/download", R"({"entity":"sample-ms","version":"v1.0.0"})"),
            "sample-ms version v1.0.0 was downloaded");
  ASSERT_EQ(Post("/api/v1/install", R"({"entity":"sample-ms","version":"v1.0.0"})"),
            "sample-ms version v1.0.0 was installed");
  ASSERT_TRUE(testing::WaitForPort(kServicePort, 15s));
  // A few KiB (the answer echoes it, and stays unchunked).
  auto config_text = [](int n) {
    return "{\"Port\": 18101, \"production\": false, \"logSentryDuration\": " + std::to_string(n) +
           ", \"padding\": \"" + std::string(4096, 'p') + "\"}";
  };
  auto save_body = [](const std::string& text) {
    gojson::Json save = gojson::Json::parse(R"({"entity":"sample-ms","version":"v1.0.0"})");
    save["config"] = text;
    return save.dump();
  };
  std::string current = config_text(0);
  auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(Post("/api/v1/config/save", save_body(current)), "config was changed");
  // Wider than the save itself: a kill lands before, during, or after it.
  auto window = std::chrono::duration_cast<std::chrono::microseconds>(
      (std::chrono::steady_clock::now() - began) * 3);
  ASSERT_EQ(CheckConsistent(current), "v1.0.0");

  std::mt19937 random(std::random_device{}());
  int saved = 0, kept = 0;
  for (int trial = 1; trial <= trials && !HasFailure(); ++trial) {
    const std::string next = config_text(trial);
    auto delay = std::chrono::microseconds(random() % (window.count() + 1));
    SCOPED_TRACE("trial " + std::to_string(trial) + ", killed after " +
                 std::to_string(delay.count()) + " us");
    std::thread request([&] { Post("/api/v1/config/save", save_body(next)); });
    std::this_thread::sleep_for(delay);
    daemon_->Signal(SIGKILL);
    request.join();
    daemon_->Wait(10s);
    StartDaemon();
    const std::string on_disk = testing::ReadFile(Service() + "/v1.0.0/config.json");
    ASSERT_TRUE(on_disk == current || on_disk == next)
        << "neither the old nor the new text: " << on_disk.size() << " bytes";
    (on_disk == next ? saved : kept)++;
    current = on_disk;
    EXPECT_EQ(CheckConsistent(current), "v1.0.0");
  }
  // The workstation still takes changes.
  const std::string last = config_text(1000);
  EXPECT_EQ(Post("/api/v1/config/save", save_body(last)), "config was changed");
  EXPECT_EQ(Post("/api/v1/update", R"({"entity":"sample-ms","version":"v1.1.0"})"),
            "version of the sample-ms service was successfully changed from v1.0.0 to v1.1.0");
  EXPECT_EQ(CheckConsistent(last), "v1.1.0");
  std::printf("configuration save crash trials: %d (window %lld us), saved: %d, kept: %d\n", trials,
              static_cast<long long>(window.count()), saved, kept);
}

}  // namespace
}  // namespace tarvo
