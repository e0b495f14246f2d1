// The local API of the real daemon, driven over HTTP as the point-of-sale front end drives it:
// the whole life cycle of a sample service (download, install, status, configuration, restart,
// update, remove) with real processes under the launchctl stand-in, and bad input that must
// leave the server serving.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "it/daemon_fixture.h"
#include "lib/core/utils/gojson.h"
#include "test_paths.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Answer;
using testing::ChildProcess;
using testing::TempDir;
using testing::WriteFile;

// SetUp runs before each test, so each one talks to a daemon started for it alone and no test
// relies on what another installed.
class LocalApiTest : public testing::DaemonFixture {
 protected:
  void SetUp() override {
    Configure(std::string(TARVO_BUILD_DIR) + "/sample-repository");
    // The limit is 1 MiB (1048576 bytes). The bad-input test relies on it: its 2 << 20 = 2097152
    // byte body must be over the limit, so raising this value means enlarging that body too.
    StartDaemon({{"TARVO_MaxRequestBodyBytes", "1048576"}});
  }
};

TEST_F(LocalApiTest, TheWholeLifeCycleOfAServiceThroughTheApi) {
  const std::string v110 = R"({"entity":"sample-ms","version":"v1.1.0"})";
  EXPECT_EQ(Message("/api/v1/download", v110), "sample-ms version v1.1.0 was downloaded");
  EXPECT_EQ(Message("/api/v1/install", v110), "sample-ms version v1.1.0 was installed");
  // Fatal on purpose: the status, configuration and update steps below need a running service. The
  // wait allows up to ten seconds for the port to open after the install has been answered.
  ASSERT_TRUE(testing::WaitForPort(18101, 10s));
  EXPECT_EQ(Message("/api/v1/status", R"({"entity":"sample-ms"})"), "StatusRunning");

  auto config = Call("POST", "/api/v1/config/get", v110).Json();
  // The configuration travels as text inside a JSON string, not as a nested object, so the search
  // below depends on the spacing as well: one space after the colon.
  std::string text = config["data"]["config"];
  EXPECT_NE(text.find("\"Port\": 18101"), std::string::npos) << text;

  // Starts from the same entity and version as the install request and adds the two fields that
  // only saving takes.
  gojson::Json save = gojson::Json::parse(v110);
  // The port stays 18101 because the later waits look for the service there; the other values make
  // this text recognisable after the update.
  save["config"] = "{\"Port\": 18101, \"production\": false, \"logSentryDuration\": 45}";
  save["restartService"] = true;
  EXPECT_EQ(Message("/api/v1/config/save", save.dump()),
            "config was changed, and the service was restarted");
  // Compares the file with the exact text that was sent, so parsing and reformatting it on the way
  // to disk would fail here even if the values were the same.
  EXPECT_EQ(testing::ReadFile(root_ / "Library/Tarvo/sample-ms/v1.1.0/config.json"),
            save["config"].get<std::string>());
  ASSERT_TRUE(testing::WaitForPort(18101, 10s));

  // The request names only the new version; the v1.1.0 in the reply has to come from what the
  // daemon knows to be installed.
  EXPECT_EQ(Message("/api/v1/update", R"({"entity":"sample-ms","version":"v1.2.0"})"),
            "version of the sample-ms service was successfully changed from v1.1.0 to v1.2.0");
  EXPECT_FALSE(fs::exists(root_ / "Library/Tarvo/sample-ms/v1.1.0"));
  // The configuration saved for the old version went with the update.
  EXPECT_EQ(testing::ReadFile(root_ / "Library/Tarvo/sample-ms/v1.2.0/config.json"),
            save["config"].get<std::string>());
  ASSERT_TRUE(testing::WaitForPort(18101, 10s));

  auto listed = Call("GET", "/api/v1/service/list").Json();
  // Without this flag a list that lacks the service would pass, since the checks inside the loop
  // would never run.
  bool found = false;
  for (const auto& e : listed["data"]["integrations"]) {
    if (e["name"] == "sample-ms") {
      found = true;
      EXPECT_EQ(e["version"], "v1.2.0");
      EXPECT_EQ(e["status"], "StatusRunning");
    }
  }
  EXPECT_TRUE(found) << listed.dump();

  EXPECT_EQ(Message("/api/v1/remove", R"({"entity":"sample-ms","version":"v1.2.0"})"),
            "sample-ms was removed");
  // The whole service folder must go, not just the v1.2.0 folder inside it, and so must the
  // launchd property list.
  EXPECT_FALSE(fs::exists(root_ / "Library/Tarvo/sample-ms"));
  EXPECT_FALSE(fs::exists(root_ / "Library/LaunchDaemons/com.Tarvo.sample-ms.plist"));
}

TEST_F(LocalApiTest, BadInputIsAnsweredAndTheServerKeepsServing) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int code;
    const char* message;  // the error envelope's message, or "" for no envelope
  };
  for (const Case& c : {
           // This body breaks off before the value, which gives "unexpected EOF"; the empty body
           // of the next case gives plain "EOF". The texts are compared exactly, so the two must
           // stay distinct.
           Case{"POST", "/api/v1/start", "{\"entity\": ", 500, "unexpected EOF"},
           Case{"POST", "/api/v1/status", "", 500, "EOF"},
           Case{"POST", "/api/v1/install", std::string(2 << 20, ' '), 500,
                "http: request body too large"},
           Case{"POST", "/api/v1/nowhere", "{}", 404, ""},
           Case{"PUT", "/api/v1/install", "{}", 405, ""},
       }) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Answer a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.code, c.code) << a.head;
    // An empty expected message has a zero first character, so the 404 and 405 cases skip parsing
    // and are judged by status code alone.
    if (*c.message) {
      auto j = a.Json();
      EXPECT_EQ(j["status"], "FAIL");
      EXPECT_EQ(j["message"], c.message);
    }
  }
  // Asked of the same daemon after all the bad requests, so a crash or a hang caused by one of
  // them shows up here.
  Answer info = Call("GET", "/api/v1/info");
  EXPECT_EQ(info.code, 200);
  EXPECT_EQ(info.Json()["message"], "Installer service is running");
  EXPECT_FALSE(fs::exists(root_ / "Library/Tarvo/sample-ms"));
}

// Every file and folder below `root` with its content ("<dir>" for folders).
std::map<std::string, std::string> Tree(const std::string& root) {
  // Keys are full paths in sorted order, so two snapshots compare equal whatever order the
  // directory walk took. The root itself is not an entry, and times and permissions are not
  // recorded.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // The link test has to come first, because is_regular_file follows links: a link to a file
    // would otherwise be recorded as that file's content and a changed target could go unnoticed.
    out[e.path().string()] = e.is_symlink()        ? "link:" + fs::read_symlink(e.path()).string()
                             : e.is_regular_file() ? testing::ReadFile(e.path().string())
                                                   : "<dir>";
  }
  return out;
}

TEST_F(LocalApiTest, RefusedNamesAndFailedRequestsLeaveEverythingAsItWas) {
  ASSERT_EQ(Message("/api/v1/download", R"({"entity":"sample-ms","version":"v1.1.0"})"),
            "sample-ms version v1.1.0 was downloaded");
  ASSERT_EQ(Message("/api/v1/download", R"({"entity":"companion-ms","version":"v1.0.0"})"),
            "companion-ms version v1.0.0 was downloaded");
  // Lies above the Library/Tarvo folder, outside the snapshot, to catch a removal that climbs too
  // far up.
  WriteFile(root_ / "canary.txt", "canary");
  const auto before = Tree(root_ / "Library/Tarvo");
  // Proves that the snapshot really covers the daemon's own configuration; otherwise the
  // comparisons below could hold without showing that it survived.
  ASSERT_TRUE(before.contains(work_ + "/config.json"));

  struct Case {
    const char* path;
    std::string body;
    std::string message;
  };
  for (const Case& c : {
           // A blank version once made the removal delete the parent of the service folder.
           Case{"/api/v1/remove", R"({"entity":"sample-ms","version":" "})",
                R"(invalid version " ")"},
           Case{"/api/v1/remove", R"({"entity":"sample-ms","version":"v1.1.0/.."})",
                R"(invalid version "v1.1.0/..")"},
           Case{"/api/v1/remove", R"({"entity":" ","version":""})", R"(invalid service name " ")"},
           Case{"/api/v1/remove", R"({"entity":"..","version":""})",
                R"(invalid service name "..")"},
           Case{"/api/v1/remove", R"({"entity":"*"})", R"(invalid service name "*")"},
           Case{"/api/v1/remove", R"({"entity":"installer2","version":" "})",
                R"(invalid version " ")"},
           Case{"/api/v1/download", R"({"entity":"-rf","version":"v1.0.0"})",
                R"(invalid service name "-rf")"},
           Case{"/api/v1/install", R"({"entity":"sample-ms","version":"v1.1.0 "})",
                R"(invalid version "v1.1.0 ")"},
           Case{"/api/v1/update", R"({"entity":"~","version":"v1.2.0"})",
                R"(update request, update operation error: invalid service name "~")"},
           Case{"/api/v1/stop", R"({"entity":"sample-ms\u0000x"})",
                R"(invalid service name "sample-ms\x00x")"},
       }) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    Answer a = Call("POST", c.path, c.body);
    EXPECT_NE(a.code, 0);
    EXPECT_EQ(a.Json().value("message", ""), c.message) << a.body;
  }
  // Compared once after the whole loop, so a difference here does not tell which request caused
  // it.
  EXPECT_EQ(Tree(root_ / "Library/Tarvo"), before);

  // A name of the right form that the repository does not have leaves nothing either.
  for (const auto& [path, failure] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/download",
            "ghost-ms v1.0.0 unable to download zip file: service ghost-ms version: v1.0.0 "
            "download error: build zip was not found"},
           {"/api/v1/install", "ghost-ms v1.0.0 unable to get working dir: "},
           {"/api/v1/update", "update request, update operation error: "},
       }) {
    SCOPED_TRACE(path);
    Answer a = Call("POST", path, R"({"entity":"ghost-ms","version":"v1.0.0"})");
    // Only the start is compared, since the install and update messages go on with details that
    // are not pinned down here.
    EXPECT_TRUE(a.Json().value("message", "").starts_with(failure)) << a.body;
  }
  EXPECT_EQ(Tree(root_ / "Library/Tarvo"), before);
  EXPECT_EQ(testing::ReadFile(root_ / "canary.txt"), "canary");

  // Folders that a failed operation of an older version left, never registered: removing the
  // service clears them.
  fs::create_directories(root_ / "Library/Tarvo/ghost-ms/v1.0.0");
  // Has no version folder at all, which is why its removal below sends no version.
  fs::create_directories(root_ / "Library/Tarvo/empty-ms");
  EXPECT_EQ(Message("/api/v1/remove", R"({"entity":"ghost-ms","version":"v1.0.0"})"),
            "ghost-ms was removed");
  EXPECT_EQ(Message("/api/v1/remove", R"({"entity":"empty-ms"})"), "empty-ms was removed");
  // Snapshots list folders too, so an emptied ghost-ms or empty-ms folder left behind would make
  // this fail.
  EXPECT_EQ(Tree(root_ / "Library/Tarvo"), before);
}

}  // namespace
}  // namespace tarvo
