// The real daemon in a temporary root, driven over HTTP: plain HTTP on a free loopback port,
// the launchctl stand-in, the sample repository (or another) as its build source. Every job
// still loaded at the end is unloaded.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "lib/core/utils/gojson.h"
#include "test_paths.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace tarvo::testing {

struct Answer {
  int code = 0;
  std::string head;
  std::string body;
  gojson::Json Json() const {
    auto j = gojson::Parse(body);
    EXPECT_TRUE(j) << body;
    return j ? *j : gojson::Json();
  }
};

class DaemonFixture : public ::testing::Test {
 protected:
  // Writes the installer's configuration with `source` as the build repository, and the
  // members `extra` ("\"key\": value, ...") when given.
  void Configure(const std::string& source, const std::string& extra = "") {
    WriteFile(root_ / "etc/hosts", "127.0.0.1\tlocalhost\n");
    port_ = FreeLoopbackPort();
    WriteFile(work_ + "/config.json", "{\"SSLEnable\": false, \"production\": false, \"Port\": \"" +
                                          std::to_string(port_) +
                                          "\", \"logTarget\": \"STDOUT\", \"source\": \"" + source +
                                          "\"" + (extra.empty() ? "" : ", " + extra) + "}");
  }
  // Starts the daemon (again) with `settings` added to its environment and waits until it serves.
  void StartDaemon(const std::map<std::string, std::string>& settings = {}) {
    std::map<std::string, std::string> env = {{"TARVO_RootDir", root_.path()},
                                              {"TARVO_LaunchctlPath", launchctl_},
                                              {"TARVO_SETTINGS", ""}};
    env.insert(settings.begin(), settings.end());
    // A short health check keeps every version change of the tests short (unless a test sets
    // its own).
    env.insert({"TARVO_HealthSettleMillis", "500"});
    daemon_ =
        std::make_unique<ChildProcess>(TARVO_INSTALLER_BIN, std::vector<std::string>{}, work_, env);
    // A connection alone proves nothing: the port is an ephemeral one, and a connect to a port
    // nobody listens on can meet itself. The daemon serves when it answers.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Call("GET", "/api/v1/service/info").code != 200) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << daemon_->Stdout();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void TearDown() override {
    daemon_.reset();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_ / "Library/LaunchDaemons", ec)) {
      std::string cmd = "TARVO_RootDir=" + root_.path() + " " + launchctl_ + " unload " +
                        e.path().string() + " >/dev/null 2>&1";
      (void)std::system(cmd.c_str());
    }
  }

  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string raw = HttpExchange(
        port_, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    Answer a;
    auto end = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.") || raw.size() < 12 || end == std::string::npos) return a;
    a.code = std::stoi(raw.substr(9, 3));
    a.head = raw.substr(0, end);
    a.body = raw.substr(end + 4);
    return a;
  }
  // The message of a POST's answer, which must be 200.
  std::string Message(const std::string& path, const std::string& body) {
    Answer a = Call("POST", path, body);
    EXPECT_EQ(a.code, 200) << a.body;
    return a.Json().value("message", "");
  }

  TempDir root_;
  std::string work_ = root_ / "Library/Tarvo/installer2";
  std::string launchctl_ = std::string(TARVO_BUILD_DIR) + "/launchctl";
  int port_ = 0;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace tarvo::testing
