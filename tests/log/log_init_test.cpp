/*
 * Checks how the log folder is derived from the configured value and the program path, then runs
 * the real setup and reads back what it wrote. The second test points the log section at a
 * temporary folder, diverts standard error to a file and calls Init for two process names in turn.
 * The diversion and the logger guard are in place before the first Init.
 */
#include "log/log_init.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "../lib/core/log/capture.h"
#include "lib/core/log/standard_logger.h"
#include "testutil/tempdir.h"

namespace tarvo::logsetup {
namespace {

using gojson::Json;

TEST(ProcessWorkDirTest, FolderNextToTheExecutableUnlessConfigured) {
  struct Case {
    std::string log_dir;
    std::string program;
    std::string want;
  };
  // An empty setting and plain "logs" both mean a logs folder beside the program; other values are
  // returned unchanged, even relative ones. A program name without a slash gives no folder to
  // build on, so the result is empty.
  std::vector<Case> cases = {
      {"/var/log/tarvo", "/opt/tarvo/installer2", "/var/log/tarvo"},
      {"relative/dir", "/opt/tarvo/installer2", "relative/dir"},
      {"logs", "/opt/tarvo/installer2", "/opt/tarvo/logs"},
      {"", "/opt/tarvo/installer2", "/opt/tarvo/logs"},
      {"", "./installer2", "./logs"},
      {"logs", "installer2", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_dir + " | " + c.program);
    EXPECT_EQ(ProcessWorkDir(c.log_dir, c.program), c.want);
  }
}

TEST(InitTest, WritesTheProcessFileAndLogsTheConfiguration) {
  tarvo::testing::TempDir dir;
  tarvo::testing::TempDir err_dir;
  log::testing::StderrToFile err(err_dir / "stderr.txt");
  log::testing::LoggerGuard guard;
  auto shared = config::InstallerConfig::GetDefaults(build::Settings{});
  config::InstallerConfig& cfg = *shared;
  auto section = cfg.LogCfg();
  ASSERT_NE(section, nullptr);
  section->LogDir = dir.path();
  // Init builds the file name from the process name, "start" giving "startinstaller2.log", so this
  // value must neither name a file nor be overwritten.
  section->LogFileName = "ignored";
  section->Level = "INFO";
  cfg.SetAppInfo(config::InstallerAppInfo());

  for (const std::string process : {"start", "server"}) {
    SCOPED_TRACE(process);
    Init(cfg, process);
    log::Flush();
    std::string file = dir / (process + "installer2.log");
    ASSERT_TRUE(std::filesystem::exists(file));
    auto lines = log::testing::Lines(log::testing::FlushedFile(file));
    ASSERT_EQ(lines.size(), 1u);
    Json line = Json::parse(lines[0]);
    // String() is taken after Init has run, so the match also shows that Init left the printed
    // configuration as it was logged.
    EXPECT_EQ(line["message"]["text"], "current config: " + cfg.String());
    EXPECT_EQ(line["app_name"], "installer2");
    EXPECT_EQ(line["meta"]["os"], "darwin");
    EXPECT_TRUE(
        line["source"].get<std::string>().starts_with("tarvo::logsetup::Init at log_init.cpp:"));
  }
  // Standard error got the same lines as the two files.
  EXPECT_EQ(err.text(), log::testing::FlushedFile(dir / "startinstaller2.log") +
                            log::testing::FlushedFile(dir / "serverinstaller2.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "ignored.log"));
  EXPECT_EQ(section->LogFileName, "ignored");  // the configuration itself is unchanged
}

}  // namespace
}  // namespace tarvo::logsetup
