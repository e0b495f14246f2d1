// The real daemon binary in a temporary root: modes of the command line, start, serving and
// stop on a signal.
#include <gtest/gtest.h>
#include <signal.h>

#include "lib/core/utils/gojson.h"
#include "test_paths.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Runs the installer binary as a child process in a temporary root and judges it from outside, by
// exit status, output, files and port. The constructor prepares the root, Env points the child at
// it, and Start launches the child in work_ with that environment. Tests that need a serving
// daemon call WriteConfig before Start, then wait for the port before they send a request or a
// signal.
class DaemonTest : public ::testing::Test {
 protected:
  // The hosts file has to exist before a start with -updateHostsFile, which otherwise ends with
  // status 1.
  DaemonTest() {
    WriteFile(root_ / "etc/hosts", "127.0.0.1\tlocalhost\n");
    std::filesystem::create_directories(work_);
  }

  // Returned by value, so a test can change its own copy before it builds a ChildProcess directly.
  std::map<std::string, std::string> Env() const {
    return {{"TARVO_RootDir", root_.path()},
            {"TARVO_LocalHostName", "pos.tarvo.test"},
            {"TARVO_SETTINGS", ""},
            {"TARVO_C", ""}};
  }

  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args = {}) {
    return std::make_unique<ChildProcess>(TARVO_INSTALLER_BIN, args, work_, Env());
  }

  // Port goes in as a JSON string, e.g. "8080", so that a test can see the daemon write it back as
  // the number 8080.
  void WriteConfig(int port) {
    WriteFile(work_ + "/config.json", "{\"SSLEnable\": false, \"production\": false, \"Port\": \"" +
                                          std::to_string(port) + "\", \"logTarget\": \"STDOUT\"}");
  }

  // Declared before work_, whose initializer uses it; members are initialized in declaration
  // order.
  TempDir root_;
  std::string work_ = root_ / "Library/Tarvo/installer2";
};

TEST_F(DaemonTest, VersionBannerAndKeyPresenceLines) {
  // -v wins over the service action: the process prints and ends with 0.
  auto p = Start({"-v", "-service", "start"});
  ASSERT_EQ(p->Wait(10s), 0);
  std::string out = p->Stdout();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(out.rfind("Tarvo microservice\n  Name: installer2\n  Version: v2.4.1\n  Commit: ", 0),
            0u)
      << out;
  EXPECT_NE(
      out.find("\n  OS: darwin\n\nkeystore will not be decoded\ncertificate is not present\n"
               "private key is not present\n\nThis is Tarvo microservice for the deploy Tarvo "
               "products.\n\n"),
      std::string::npos)
      << out;
  EXPECT_FALSE(std::filesystem::exists(work_ + "/config.json"));  // no daemon start
}

TEST_F(DaemonTest, SecretsCountAsPresentUnlessEmptyOrUndefined) {
  auto env = Env();
  env["TARVO_C"] = "undefined";
  env["TARVO_CertContent"] = "-----BEGIN CERTIFICATE-----";
  ChildProcess p(TARVO_INSTALLER_BIN, {"-v"}, work_, env);
  ASSERT_EQ(p.Wait(10s), 0);
  std::string out = p.Stdout();
  EXPECT_NE(
      out.find(
          "keystore will not be decoded\ncertificate is present\nprivate key is not present\n"),
      std::string::npos)
      << out;
  // Presence is reported, but the value itself must not reach the output.
  EXPECT_EQ(out.find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST_F(DaemonTest, UnknownOptionPrintsUsageAndEndsWithTwo) {
  auto p = Start({"-nope"});
  ASSERT_EQ(p->Wait(10s), 2);
  std::string err = p->Stderr();
  EXPECT_EQ(err.rfind("flag provided but not defined: -nope\nUsage of ", 0), 0u) << err;
  EXPECT_NE(err.find("  -updateHostsFile\n    \tadd a pos.tarvo.test entry to your hosts file\n"),
            std::string::npos)
      << err;
  // Help that was asked for ends with 0, unlike the 2 of an unknown option, and its usage text
  // goes to stderr too.
  auto h = Start({"-h"});
  EXPECT_EQ(h->Wait(10s), 0);
  EXPECT_NE(h->Stderr().find("  -v\tversion\n"), std::string::npos);
}

TEST_F(DaemonTest, HostsFileFailureEndsWithOneAndAMessage) {
  std::filesystem::remove(root_ / "etc/hosts");
  auto p = Start({"-updateHostsFile"});
  ASSERT_EQ(p->Wait(10s), 1);
  EXPECT_EQ(p->Stdout().rfind("updating hosts file, error: reading file, error: open ", 0), 0u)
      << p->Stdout();
}

TEST_F(DaemonTest, StartsWritesACompleteConfigServesAndStopsOnEachSignal) {
  // The passes share one root, so WriteConfig replaces the completed file of the previous pass and
  // the defaults are filled in anew for each signal.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    int port = testing::FreeLoopbackPort();
    WriteConfig(port);
    auto p = Start({"-updateHostsFile"});
    ASSERT_TRUE(testing::WaitForPort(port, 10s)) << p->Stdout() << p->Stderr();
    std::string answer = testing::HttpExchange(
        port, "GET /api/v1/anything HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // A 404 for an unknown route shows that an HTTP server answers, which an open port alone does
    // not.
    EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;

    auto cfg = gojson::Parse(ReadFile(work_ + "/config.json"));
    ASSERT_TRUE(cfg);
    EXPECT_EQ((*cfg)["Port"], port);  // a string of digits is written back as a number
    EXPECT_EQ((*cfg)["readTimeout"], 120);
    EXPECT_EQ((*cfg)["installServices"].size(), 2u);
    // An exact count: a key added to or dropped from the written configuration changes it.
    EXPECT_EQ(cfg->size(), 28u);  // every key of the three sections
    EXPECT_NE(ReadFile(root_ / "etc/hosts").find("\n127.0.0.1\tpos.tarvo.test\n"),
              std::string::npos);

    p->Signal(sig);
    EXPECT_EQ(p->Wait(10s), 0);
    EXPECT_FALSE(testing::CanConnect(port));
  }
}

TEST_F(DaemonTest, ListenFailureIsLoggedAndTheProcessEndsWithZero) {
  int port = testing::FreeLoopbackPort();
  WriteConfig(port);
  auto first = Start();
  // The first daemon must hold the port before the second starts, or the second could bind it and
  // not fail.
  ASSERT_TRUE(testing::WaitForPort(port, 10s));
  auto second = Start();
  // The status is 0 despite the failed listen, so only the log line tells this end from a normal
  // stop.
  EXPECT_EQ(second->Wait(10s), 0);
  std::string logs = second->Stdout() + second->Stderr();
  EXPECT_NE(logs.find("HTTP server ListenAndServe: "), std::string::npos) << logs;
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(10s), 0);
}

}  // namespace
}  // namespace tarvo
