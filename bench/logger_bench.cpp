// Cost of one log line: a JSON info line written to the rotating file (and to the output
// stream), a plain key/value line, an error line (written before the call returns), and a debug
// line that the level drops.
//
// The measured loggers' output stream is /dev/null, not this process's standard error: the
// write system calls are made, but nothing reaches the terminal. Their files live in one
// temporary folder, removed when the program ends.
//
//   build/bench/logger_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "lib/core/log/log.h"
#include "lib/core/log/standard_logger.h"
#include "testutil/tempdir.h"

namespace {

using namespace tarvo;

// The folder of every logger's file; set by main for the whole run.
std::string g_log_root;

// The output stream of the measured loggers. Every logger stays registered until the process
// ends (the log registry keeps them), so this descriptor is never closed.
int NullStream() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// The process-wide logger while it lives: JSON lines to a file in a folder of its own, its
// output stream /dev/null. It gives the previous logger back and writes out what it holds
// before it goes, so nothing is written after the run.
class BenchLogger {
 public:
  explicit BenchLogger(const std::string& level) {
    static int made = 0;
    previous_ = log::CurrentShared();
    log::Config cfg;
    cfg.Level = level;
    cfg.Target = "FILE";
    cfg.Format = "JSON";
    cfg.LogDir = g_log_root + "/" + std::to_string(++made);
    cfg.LogFileName = "bench";
    log::AppInfo app;
    app.Name = "logger_bench";
    app.Version = "v0.0.0";
    logger_ = std::make_shared<log::StandardLogger>(
        &cfg, log::SystemContextFields(app),
        log::LogStreams{.err_fd = NullStream(), .out_fd = NullStream()});
    log::SetLogger(logger_);
  }
  ~BenchLogger() {
    if (previous_) log::SetLogger(previous_);
    logger_->Flush();
  }
  BenchLogger(const BenchLogger&) = delete;
  BenchLogger& operator=(const BenchLogger&) = delete;

 private:
  std::shared_ptr<log::LoggingService> previous_;
  std::shared_ptr<log::StandardLogger> logger_;
};

void BM_JsonInfoLineToFile(benchmark::State& state) {
  BenchLogger logger("INFO");
  int i = 0;
  for (auto _ : state) {
    log::Infof("service {} started on port {}", "logger-ms", 7000 + (i++ & 255));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonInfoLineToFile);

void BM_PlainInfoLineToFile(benchmark::State& state) {
  BenchLogger logger("INFO");
  int i = 0;
  for (auto _ : state) {
    log::Info("service", "logger-ms", "port", 7000 + (i++ & 255), "ok", true);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainInfoLineToFile);

// An error line is on disk before the call returns: the price of the hand-over and the writes.
void BM_JsonErrorLineToFile(benchmark::State& state) {
  BenchLogger logger("INFO");
  int i = 0;
  for (auto _ : state) {
    log::Errorf("service {} failed on port {}", "logger-ms", 7000 + (i++ & 255));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonErrorLineToFile);

void BM_SuppressedDebugLine(benchmark::State& state) {
  BenchLogger logger("INFO");
  int i = 0;
  for (auto _ : state) {
    log::Debugf("checking service {} on port {}", "logger-ms", 7000 + (i++ & 255));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SuppressedDebugLine);

void BM_SuppressedPlainDebugLine(benchmark::State& state) {
  BenchLogger logger("INFO");
  int i = 0;
  for (auto _ : state) {
    log::Debug("service", "logger-ms", "port", 7000 + (i++ & 255));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SuppressedPlainDebugLine);

}  // namespace

int main(int argc, char** argv) {
  tarvo::testing::TempDir logs;  // removed with every logger's file when main returns
  g_log_root = logs.path();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
