// The installer's own version change while it runs from its old-style folder: the new build's
// binary replaces the running one's file, the downloaded version folder goes, and the process
// is ended so that the launch daemon starts the new binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "it/manager_fixture.h"
#include "lib/core/build/build.h"
#include "lib/core/build/settings.h"
#include "lib/core/runtime/runtime.h"
#include "services/installer_service.h"
#include "testutil/tempdir.h"
#include "testutil/zip_builder.h"

namespace tarvo::services {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::ReadFile;
using tarvo::testing::WriteFile;

// The new build: a program that answers its trial run with -v.
constexpr char kNewInstaller[] = "#!/bin/sh\necho v2.5.0\n";

class InstallerSelfUpdateTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    const std::string key = "test/builds/installer2/v2.5.0/darwin/amd64/";
    ASSERT_NO_FATAL_FAILURE(testing::MakeZip(
        repo_ / (key + "installer2_v2.5.0_darwin_amd64.zip"),
        {{.name = "installer2_v2.5.0_darwin_amd64", .content = kNewInstaller, .unix_mode = 0700},
         {.name = "config.json", .content = R"({"Port": 7777})"}}));
    cfg_->GetSdkConfig()->Source = repo_.path();
    folder_ = root_.path() + "/Library/Tarvo/installer2";
    WriteFile(folder_ + "/installer2_darwin", "running installer");
    fs::permissions(folder_ + "/installer2_darwin", fs::perms(0755));
    WriteFile(folder_ + "/config.json", R"({"Port": 7777, "production": false})");
    saved_cwd_ = fs::current_path();
    fs::current_path(folder_);  // the old-installer mode
  }
  void TearDown() override { fs::current_path(saved_cwd_); }

  testing::TempDir repo_;
  std::string folder_;
  fs::path saved_cwd_;
};

TEST_F(InstallerSelfUpdateTest, ListsTheRunningInstallerFromItsFolder) {
  auto local = svc_->LocalServiceList(Context());
  ASSERT_TRUE(local) << local.error().text();
  ASSERT_TRUE(local->Data);
  ASSERT_EQ(local->Data->Intgrs.items->size(), 1u);
  const auto& entry = *(*local->Data->Intgrs.items)[0];
  EXPECT_EQ(entry.Name, "installer2");
  EXPECT_EQ(entry.Filename, "installer2_darwin");
  EXPECT_EQ(entry.Status, "StatusRunning");
  EXPECT_EQ(entry.Version, build::Version);
  EXPECT_EQ(entry.WorkingDir, folder_);
  EXPECT_EQ(entry.Port, 7777);
  EXPECT_EQ(entry.Config, R"({"Port": 7777, "production": false})");

  // The information route leaves the installer's own entry out.
  auto info = svc_->Info(Context(), false);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->Data->Intgrs.items->empty());
}

TEST_F(InstallerSelfUpdateTest, ReplacesTheBinaryRemovesTheDownloadAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child works on this test's folders
  const std::string answer = root_.path() + "/answer.txt";
  EXPECT_EXIT(
      {
        ::alarm(30);  // a restart that never comes ends the child with SIGALRM, not a hang
        // The forked child has none of the parent's threads: its restart timer needs a
        // runtime of its own, as the daemon has.
        Runtime child_runtime(Runtime::Options{.io_threads = 1, .process_wide = true});
        auto reply = svc_->SelfUpdate(Context());
        auto update_message = reply ? reply->Message : reply.error().text();
        WriteFile(answer, update_message);
        for (int i = 0; i < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(ReadFile(answer), "installer was updated successfully. Please reboot the computer.");
  EXPECT_EQ(ReadFile(folder_ + "/installer2_darwin"), kNewInstaller);
  struct stat st {};
  ASSERT_EQ(::stat((folder_ + "/installer2_darwin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(folder_ + "/v2.5.0"));
  EXPECT_EQ(ReadFile(folder_ + "/config.json"), R"({"Port": 7777, "production": false})");
}

TEST_F(InstallerSelfUpdateTest, AStagedBinaryThatDoesNotRunIsRefusedAndNothingIsReplaced) {
  build::Settings s = settings_;
  s.SelfUpdateTrialMillis = "1000";
  UseSettings(s);
  const std::string staged = folder_ + "/v2.5.0/installer2_v2.5.0_darwin_amd64";
  struct Case {
    const char* what;
    std::string content;
    std::string why;  // what follows "refused: "; empty: only the beginning is checked
  } cases[] = {
      {"not a program", "new installer", ""},
      {"fails", "#!/bin/sh\necho broken >&2\nexit 3\n", "-v ended with exit status 3"},
      {"hangs", "#!/bin/sh\nexec sleep 30\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(testing::MakeZip(
        repo_ / "test/builds/installer2/v2.5.0/darwin/amd64/installer2_v2.5.0_darwin_amd64.zip",
        {{.name = "installer2_v2.5.0_darwin_amd64", .content = c.content, .unix_mode = 0700},
         {.name = "config.json", .content = R"({"Port": 7777})"}}));
    auto reply = svc_->SelfUpdate(Context());
    ASSERT_FALSE(reply);
    const std::string prefix = "staged installer binary " + staged + " refused: ";
    EXPECT_TRUE(reply.error().text().starts_with(prefix)) << reply.error().text();
    if (!c.why.empty()) {
      EXPECT_EQ(reply.error().text(), prefix + c.why);
    }
    // Nothing replaced, and the download is gone again.
    EXPECT_EQ(ReadFile(folder_ + "/installer2_darwin"), "running installer");
    EXPECT_FALSE(fs::exists(folder_ + "/v2.5.0"));
  }
}

TEST_F(InstallerSelfUpdateTest, TheNewestVersionAlreadyRunningIsAnOkAnswerAndNoRestart) {
  fs::remove_all(repo_ / "test/builds/installer2/v2.5.0");
  const std::string key = std::string("test/builds/installer2/") + build::Version +
                          "/darwin/amd64/installer2_" + build::Version + "_darwin_amd64.zip";
  ASSERT_NO_FATAL_FAILURE(testing::MakeZip(
      repo_ / key, {{.name = std::string("installer2_") + build::Version + "_darwin_amd64",
                     .content = "same installer"}}));
  auto reply = svc_->SelfUpdate(Context());
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->Status, "OK");
  EXPECT_EQ(reply->Message, "installer was updated successfully. Please reboot the computer.");
  EXPECT_EQ(ReadFile(folder_ + "/installer2_darwin"), "running installer");
  // No restart was requested: this process is still here well after the restart delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  SUCCEED();
}

}  // namespace
}  // namespace tarvo::services
