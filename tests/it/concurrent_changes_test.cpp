// Many clients changing one service at once through the real daemon: installs, version changes
// among three versions, stops, starts, configuration saves and removals race each other. Every
// answer is accepted as it comes; what counts is that the service ends in one consistent state:
// not installed at all, or exactly one complete version folder that its launch-daemon file
// names, with nothing of an unfinished change left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "it/daemon_fixture.h"
#include "lib/core/utils/gojson.h"
#include "test_paths.h"
#include "testutil/process.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ConcurrentChangesTest : public testing::DaemonFixture {
 protected:
  void SetUp() override {
    Configure(std::string(TARVO_BUILD_DIR) + "/sample-repository");
    StartDaemon();
  }

  std::string Service() const { return root_ / "Library/Tarvo/sample-ms"; }
  std::string LaunchDaemonFile() const {
    return root_ / "Library/LaunchDaemons/com.Tarvo.sample-ms.plist";
  }

  // One request of the mix: its kind (for the tally) and its path and body.
  struct Request {
    std::string kind, path, body;
  };
  static Request RandomRequest(std::mt19937& random) {
    static const std::vector<std::string> kVersions = {"v1.0.0", "v1.1.0", "v1.2.0"};
    const std::string version = kVersions[random() % kVersions.size()];
    const std::string desc = R"({"entity":"sample-ms","version":")" + version + "\"}";
    // Mostly version changes, which race each other the longest.
    switch (random() % 10) {
      case 0:
      case 1:
      case 2:
        return {"install", "/api/v1/installServices", "[" + desc + "]"};
      case 3:
      case 4:
      case 5:
        return {"update", "/api/v1/update", desc};
      case 6:
        return {"stop", "/api/v1/stop", R"({"entity":"sample-ms"})"};
      case 7:
        return {"start", "/api/v1/start", R"({"entity":"sample-ms"})"};
      case 8: {
        gojson::Json save = gojson::Json::parse(desc);
        save["config"] = "{\"Port\": 18101, \"production\": false}";
        save["restartService"] = random() % 2 == 0;
        return {"config save", "/api/v1/config/save", save.dump()};
      }
      default:
        return {"remove", "/api/v1/remove", desc};
    }
  }

  // "OK", "FAIL", an HTTP code, or "no answer" (the client's 5 s receive time-out); for an
  // install, the result of its one entry ("OK" when installed).
  static std::string Outcome(const testing::Answer& a) {
    if (a.code == 0) return "no answer";
    auto j = gojson::Parse(a.body);
    if (!j || !j->is_object()) return "HTTP " + std::to_string(a.code);
    if (j->contains("serviceList") && (*j)["serviceList"].is_array() &&
        (*j)["serviceList"].size() == 1 && (*j)["serviceList"][0].value("status", "") != "") {
      return (*j)["serviceList"][0].value("status", "") == "service installed" ? "OK" : "FAIL";
    }
    if (j->contains("status") && (*j)["status"].is_string()) {
      return (*j)["status"].get<std::string>();
    }
    return "HTTP " + std::to_string(a.code);
  }

  // The names in `folder`, hidden ones included, in name order.
  static std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // What the launchctl stand-in reports of the service's job; nullopt when it has none.
  std::optional<std::string> Job() const {
    std::string cmd = "TARVO_RootDir=" + root_.path() + " " + launchctl_ +
                      " list com.Tarvo.sample-ms 2>/dev/null";
    FILE* out = ::popen(cmd.c_str(), "r");
    if (out == nullptr) return std::nullopt;
    std::string text;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
    int status = ::pclose(out);
    if (status != 0) return std::nullopt;
    return text;
  }

  // The program the job runs, when it runs one.
  std::optional<std::string> RunningProgram() const {
    auto job = Job();
    if (!job) return std::nullopt;
    auto at = job->find("\"PID\" = ");
    if (at == std::string::npos) return std::nullopt;
    std::string pid = job->substr(at + 8, job->find(';', at) - at - 8);
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/" + pid + "/exe", ec);
    return ec ? std::nullopt : std::optional<std::string>(exe.string());
  }

  // Checks the end state; returns the installed version, or "" when nothing is installed.
  std::string CheckConsistent() {
    EXPECT_FALSE(fs::exists(root_ / "Library/Tarvo/.changes/sample-ms.json"));
    if (!fs::exists(Service())) {
      EXPECT_FALSE(fs::exists(LaunchDaemonFile())) << testing::ReadFile(LaunchDaemonFile());
      EXPECT_FALSE(Job().has_value()) << *Job();
      return "";
    }
    auto entries = Entries(Service());
    EXPECT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
    if (entries.size() != 1 || !entries[0].starts_with("v")) return "?";
    const std::string version = entries[0];
    const std::string folder = Service() + "/" + version;
    EXPECT_TRUE(fs::exists(folder + "/sample-ms_" + version + "_darwin_amd64")) << version;
    EXPECT_TRUE(fs::exists(folder + "/config.json")) << version;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      EXPECT_NE(e.path().extension(), ".zip") << e.path();
    }
    EXPECT_TRUE(fs::exists(LaunchDaemonFile())) << version;
    std::string plist = testing::ReadFile(LaunchDaemonFile());
    EXPECT_NE(plist.find(folder + "/"), std::string::npos) << plist;
    // The job is loaded, and a program it runs is that folder's binary (not one of a version
    // deleted under it).
    EXPECT_TRUE(Job().has_value()) << version;
    if (auto program = RunningProgram()) {
      ++programs_checked_;
      EXPECT_EQ(*program, fs::weakly_canonical(folder + "/sample-ms_" + version + "_darwin_amd64"))
          << version;
    }
    return version;
  }

  int programs_checked_ = 0;
};

TEST_F(ConcurrentChangesTest, ChangesOfOneServiceFromManyClientsEndInOneConsistentState) {
  constexpr int kRounds = 6, kClients = 4, kRequests = 8;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Installed first, so that the early requests of the mix have something to change.
  ASSERT_EQ(
      Call("POST", "/api/v1/installServices", R"([{"entity":"sample-ms","version":"v1.0.0"}])")
          .code,
      200);

  std::mutex mu;
  std::map<std::string, std::map<std::string, int>> tally;  // kind -> outcome -> count
  std::map<std::string, int> states;
  int drains = 0;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::latch ready(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        std::mt19937 random(seed + static_cast<unsigned>(round * kClients + c));
        ready.arrive_and_wait();
        for (int i = 0; i < kRequests; ++i) {
          Request r = RandomRequest(random);
          std::string outcome = Outcome(Call("POST", r.path, r.body));
          std::lock_guard lock(mu);
          ++tally[r.kind][outcome];
        }
      });
    }
    for (auto& t : clients) t.join();

    // A client that gave up after 5 s leaves its request queued in the daemon. Changes of one
    // service are served in their order of arrival, so a start answered in time comes after
    // every request sent before it; a start turned away by a full pool (503) proves nothing.
    auto end = std::chrono::steady_clock::now() + 180s;
    while (true) {
      const int code = Call("POST", "/api/v1/start", R"({"entity":"sample-ms"})").code;
      if (code != 0 && code != 503) break;
      if (code == 503) std::this_thread::sleep_for(100ms);
      ++drains;
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the daemon never became quiet";
    }
    std::string state = CheckConsistent();
    ++states[state.empty() ? "not installed" : state];
  }

  for (const auto& [kind, outcomes] : tally) {
    std::string line = kind + ":";
    for (const auto& [outcome, count] : outcomes)
      line += " " + outcome + " " + std::to_string(count);
    std::printf("  %s\n", line.c_str());
  }
  std::string line = "end states:";
  for (const auto& [state, count] : states) line += " " + state + " " + std::to_string(count);
  std::printf("%s (running programs checked: %d; starts sent before the daemon was quiet: %d)\n",
              line.c_str(), programs_checked_, drains);
  if (HasFailure()) {
    std::this_thread::sleep_for(2s);  // the log is written in batches
    std::printf("%s\n", daemon_->Stdout().c_str());
  }

  // The daemon still serves, and the service can still be changed from the last state.
  EXPECT_EQ(Call("GET", "/api/v1/service/info").code, 200);
  EXPECT_EQ(Message("/api/v1/remove", R"({"entity":"sample-ms","version":"v1.0.0"})"),
            "sample-ms was removed");
  EXPECT_FALSE(fs::exists(Service()));
  EXPECT_FALSE(fs::exists(LaunchDaemonFile()));
}

}  // namespace
}  // namespace tarvo
