/*
 * Runs StartStopper on small shell scripts and checks what Start and Stop report. Start launches
 * the program and waits for a first tick; a launch that fails, or a program that fails before the
 * tick, is returned as an error. A program that is still running, or has already exited with 0,
 * counts as started.
 */
#include "core/installer/runner.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testutil/tempdir.h"

namespace tarvo::installer {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

// The script is run directly through its "#!" line, so it needs the execute bit as well as its
// content.
std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir / name;
  WriteFile(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(RunnerTest, QuickCleanExitIsASuccessAtTheFirstTick) {
  TempDir dir;
  StartStopper r("ok", Script(dir, "ok.sh", "exit 0"), dir.path());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.Start().ok());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);  // waited for the tick
}

TEST(RunnerTest, LaunchFailureIsReportedAtOnce) {
  TempDir dir;
  StartStopper r("missing", dir / "nope", dir.path());
  Status e = r.Start();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(ErrorOf(e).text().rfind("starting process missing error: ", 0), 0u)
      << ErrorOf(e).text();
  EXPECT_TRUE(r.Stop().ok());  // nothing left to stop
}

TEST(RunnerTest, FailureWithinTheFirstTickIsTheResult) {
  TempDir dir;
  StartStopper r("bad", Script(dir, "bad.sh", "exit 3"), dir.path());
  Status e = r.Start();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(ErrorOf(e).text(), "stopping process bad error: exit status 3");
}

TEST(RunnerTest, StopInterruptsTheProcessInItsWorkingFolder) {
  TempDir dir;
  // Writes its working folder, then waits; SIGINT ends it.
  std::string script = Script(dir, "wait.sh", "pwd > where.txt\nexec sleep 30");
  std::filesystem::create_directories(dir / "work");
  StartStopper r("waiter", script, dir / "work");
  ASSERT_TRUE(r.Start().ok());
  EXPECT_EQ(tarvo::testing::ReadFile(dir / "work/where.txt"), dir / "work\n");
  EXPECT_TRUE(r.Stop().ok());
}

}  // namespace
}  // namespace tarvo::installer
