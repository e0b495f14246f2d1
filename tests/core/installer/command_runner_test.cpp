#include "core/installer/command_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "testutil/tempdir.h"

namespace tarvo::installer {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::TempDir;

// The pid a script wrote before it turned into `sleep 30`; 0 when the file never came.
pid_t WrittenPid(const std::string& file) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(CommandRunnerTest, TheEndOfTheContextKillsAndReapsTheChild) {
  struct Case {
    const char* name;
    bool deadline;  // the context ends by its deadline instead of a cancel
  } cases[] = {{"cancel", false}, {"deadline", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string pid_file = dir / "pid";
    auto [ctx, cancel] = c.deadline ? Context::WithTimeout(Context::Background(), 300ms)
                                    : Context::WithCancel(Context::Background());
    std::thread canceller;
    if (!c.deadline) {
      canceller = std::thread([&, cancel = cancel] {
        (void)WrittenPid(pid_file);
        std::this_thread::sleep_for(100ms);
        cancel();
      });
    }
    ProcessRunner runner;
    auto started = std::chrono::steady_clock::now();
    auto out = runner.Run(ctx, "/bin/sh", {"-c", "echo $$ > " + pid_file + "; exec sleep 30"}, 60s);
    auto took = std::chrono::steady_clock::now() - started;
    if (canceller.joinable()) canceller.join();
    cancel();

    ASSERT_FALSE(out);
    EXPECT_TRUE(Is(out.error(), c.deadline ? DeadlineExceeded() : ContextCanceled()))
        << out.error().text();
    EXPECT_EQ(
        out.error().text(),
        std::string("/bin/sh: ") + (c.deadline ? "context deadline exceeded" : "context canceled"));
    EXPECT_LT(took, 10s);  // a bound against a hang, far from the 30 s of the child
    pid_t child = WrittenPid(pid_file);
    ASSERT_GT(child, 0);
    // Killed and reaped: no process, not even a zombie, holds the pid.
    EXPECT_NE(::kill(child, 0), 0);
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(CommandRunnerTest, AContextThatEndedAlreadyStartsNothing) {
  TempDir dir;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto out = ProcessRunner().Run(ctx, "/bin/sh", {"-c", "touch " + (dir / "ran")}, 60s);
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ContextCanceled()));
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST(CommandRunnerTest, OutputExitStatusAndTimeOutAsBefore) {
  ProcessRunner runner;
  auto out = runner.Run(Context(), "/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, 60s);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->exit_status, 3);
  EXPECT_EQ(out->out, "out\n");
  EXPECT_EQ(out->err, "err\n");

  auto slow = runner.Run(Context(), "/bin/sleep", {"30"}, 200ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "/bin/sleep: did not end within 200 ms");
  EXPECT_FALSE(Is(slow.error(), ContextCanceled()));

  // A child that closes its streams but keeps running is still waited for, and still killed
  // when the context ends.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto closed = runner.Run(ctx, "/bin/sh", {"-c", "exec sleep 30 >/dev/null 2>&1"}, 60s);
  cancel();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), DeadlineExceeded())) << closed.error().text();
}

}  // namespace
}  // namespace tarvo::installer
