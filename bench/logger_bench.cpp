// Cost of one log line: a JSON info line written to the rotating file (and to standard error,
// pointed at /dev/null here), a plain key/value line, an error line (written before the call
// returns), and a debug line that the level drops.
//
//   build/logger_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/core/log/log.h"
#include "lib/core/log/standard_logger.h"

namespace {

using namespace tarvo;

// A logger writing into a fresh temporary folder, with standard error sent to /dev/null.
class BenchLogger {
 public:
  explicit BenchLogger(const std::string& level) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "logger-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string("/tmp");
    saved_stderr_ = ::dup(STDERR_FILENO);
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, STDERR_FILENO);
    ::close(null_fd);
    previous_ = log::CurrentShared();
    log::Config cfg;
    cfg.Level = level;
    cfg.Target = "FILE";
    cfg.Format = "JSON";
    cfg.LogDir = dir_;
    cfg.LogFileName = "bench";
    log::AppInfo app;
    app.Name = "logger_bench";
    app.Version = "v0.0.0";
    logger_ = log::SetupStandardLogger(&cfg, &app);
  }
  ~BenchLogger() {
    if (previous_) log::SetLogger(previous_);
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
  int saved_stderr_ = -1;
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

BENCHMARK_MAIN();
