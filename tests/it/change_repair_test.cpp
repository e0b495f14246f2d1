// Repair of a version change cut short, step by step: the disk and the launch daemon are put
// in the state a crash leaves when a step has begun (before it ran, or after it ran and before
// the next record), with its change record; the repair must leave exactly one version, the
// new one only when it was already running, registered and running with the configuration and
// logs of before, and nothing of the change behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/buildinst/files.h"
#include "core/installer/launchd.h"
#include "it/manager_fixture.h"
#include "lib/core/build/build.h"
#include "services/change_journal.h"
#include "services/file_steps.h"
#include "services/installer_service.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace tarvo::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvo::testing::ReadFile;
using tarvo::testing::WriteFile;

constexpr const char* kConfig = "{\"Port\": 18101, \"production\": false, \"marker\": 7}";

struct Row {
  ChangeStep step;
  bool step_ran;  // the step itself completed before the crash
  bool undoing;
};

std::string Describe(const Row& r) {
  return StepName(r.step) + (r.step_ran ? " (ran)" : " (began)") + (r.undoing ? " undoing" : "");
}

class ChangeRepairTest : public testing::ManagerFixture, public ::testing::WithParamInterface<Row> {
 protected:
  Result<std::unique_ptr<installer::Service>> Control(const std::string& version) {
    return svc_->NewControl("sample-ms", kServiceDescription, Dir("sample-ms", version),
                            Dir("sample-ms", version) + "/sample-ms_" + version + "_darwin_amd64",
                            build::Version);
  }
  // Runs the forward step as the version change does.
  void Run(ChangeStep step) {
    const std::string old_dir = Dir("sample-ms", "v1.0.0"), new_dir = Dir("sample-ms", "v1.1.0");
    auto old_ctl = Control("v1.0.0");
    auto new_ctl = Control("v1.1.0");
    ASSERT_TRUE(old_ctl && new_ctl);
    switch (step) {
      case ChangeStep::kDownload:
        ASSERT_TRUE(svc_->downloadService(Context(), "sample-ms", "v1.1.0", nullptr).ok());
        break;
      case ChangeStep::kStop:
        ASSERT_TRUE(((*old_ctl)->Stop()).ok());
        break;
      case ChangeStep::kCarryOver:
        ASSERT_TRUE(CopyConfig(new_dir + "/config.json", old_dir + "/config.json").ok());
        ASSERT_TRUE(MoveFiles(new_dir + "/logs", old_dir + "/logs").ok());
        break;
      case ChangeStep::kUninstall:
        ASSERT_TRUE(((*old_ctl)->Uninstall()).ok());
        break;
      case ChangeStep::kInstallNew:
        ASSERT_TRUE(((*new_ctl)->Install()).ok());
        break;
      case ChangeStep::kStartNew:
        ASSERT_TRUE(testing::WaitForPort(18101, 10s));
        break;
      case ChangeStep::kDeleteOld:
        // Part of the folder goes first, as a deletion cut short leaves it.
        fs::remove(old_dir + "/sample-ms_v1.0.0_darwin_amd64");
        fs::remove(old_dir + "/config.json");
        break;
    }
  }
};

TEST_P(ChangeRepairTest, LeavesOneRunningVersionWithItsConfigurationAndLogs) {
  const Row row = GetParam();
  SCOPED_TRACE(Describe(row));
  auto v100 = Request("sample-ms", "v1.0.0");
  ASSERT_EQ(svc_->Download(Context(), v100)->Status, "OK");
  ASSERT_EQ(svc_->Install(Context(), v100)->Status, "OK");
  ASSERT_TRUE(testing::WaitForPort(18101, 10s));
  WriteFile(Dir("sample-ms", "v1.0.0") + "/config.json", kConfig);
  WriteFile(Dir("sample-ms", "v1.0.0") + "/logs/kept.log", "a line of the old version\n");

  for (int s = 0; s < static_cast<int>(row.step) + (row.step_ran ? 1 : 0); ++s) {
    Run(static_cast<ChangeStep>(s));
    ASSERT_FALSE(HasFatalFailure()) << StepName(static_cast<ChangeStep>(s));
  }
  ASSERT_TRUE(WriteChangeRecord(root_.path(), {.name = "sample-ms",
                                               .from = "v1.0.0",
                                               .to = "v1.1.0",
                                               .downloaded = true,
                                               .step = row.step,
                                               .undoing = row.undoing})
                  .ok());
  fs::create_directories(Dir("sample-ms", ".incoming/v1.1.0"));  // an unpacking cut short

  svc_->RepairInterruptedChanges(Context::Background());

  const bool finished = row.step == ChangeStep::kDeleteOld && !row.undoing;
  const std::string kept = finished ? "v1.1.0" : "v1.0.0";
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(root_.path() + "/Library/Tarvo/sample-ms")) {
    entries.push_back(e.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{kept});
  EXPECT_FALSE(fs::exists(ChangesDir(root_.path()) + "/sample-ms.json"));
  EXPECT_EQ(ReadFile(Dir("sample-ms", kept) + "/config.json"), kConfig);
  EXPECT_EQ(ReadFile(Dir("sample-ms", kept) + "/logs/kept.log"), "a line of the old version\n");
  std::string plist = ReadFile(root_.path() + "/Library/LaunchDaemons/com.Tarvo.sample-ms.plist");
  EXPECT_NE(plist.find(Dir("sample-ms", kept) + "/"), std::string::npos) << plist;
  auto status = Control(kept).value()->Status();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, installer::ServiceStatus::kRunning);
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (int s = 0; s <= static_cast<int>(ChangeStep::kDeleteOld); ++s) {
    for (bool ran : {false, true}) rows.push_back({static_cast<ChangeStep>(s), ran, false});
  }
  // A failed change whose undo run was cut short, at the start-up of the new version and
  // while the old version's folder was being deleted (it is downloaded again).
  rows.push_back({ChangeStep::kStartNew, true, true});
  rows.push_back({ChangeStep::kDeleteOld, true, true});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Steps, ChangeRepairTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& row) {
                           std::string n = Describe(row.param);
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace tarvo::services
