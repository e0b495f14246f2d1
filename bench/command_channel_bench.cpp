// The command channel end to end on loopback: a broker (tests/testutil/grpc_broker.h) sends
// `FuncSrvInfo` commands with `waitResponse` over a plaintext gRPC stream to the real
// `CommandReceiver`, whose `InstallerCommander` answers them from the service manager's cache
// (a temporary root with installed sample services under the launchctl stand-in).
//
//   build/bench/command_channel_bench [commands=2000] [services=5]
//
// Round trip: from the broker's send to the answer in the broker's hands, one command at a
// time, `commands` times after a warm-up; median, p90, p99. Throughput: `commands` commands on
// the one stream while the broker keeps a window of 1, 4, 16, 64 of them in flight, then all
// sent at once; commands per second. The receiver serves commands that wait for an answer one
// at a time, so a window only hides the trips between them. Every answer is checked (its
// request id, in order, and a successful status). For comparison, the handler alone
// (`InstallerCommander::SrvInfo`, no channel) is timed the same way: the cache holds the
// catalogue, but each listing still asks `launchctl list` for the jobs' states. Then the whole
// set again with the channel alone: the same answer, computed once and handed back at once.
//
// The log level is info, the daemon's default: at debug the receiver renders every command
// and answer into the log, which is not what a workstation pays.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/platform.h"
#include "lib/core/build/settings.h"
#include "lib/core/log/standard_logger.h"
#include "lib/core/utils/scope_exit.h"
#include "sample_services.h"
#include "server/command_channel.h"
#include "services/installer_service.h"
#include "test_paths.h"
#include "testutil/grpc_broker.h"
#include "testutil/tempdir.h"

namespace {

using namespace tarvo;
using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kAnswerTimeout{10};

gmod::SRequest SrvInfoCommand(std::size_t n) {
  gmod::SRequest r;
  r.set_requestid("cmd-" + std::to_string(n));
  r.mutable_client()->set_clientcode("bench");
  r.set_func(gmod::FuncSrvInfo);
  r.set_waitresponse(true);  // no service named: the whole list
  return r;
}

// The installer's commander, whose `SrvInfo` can be switched to hand back a fixed answer, so the
// channel's own cost shows.
class SwitchableCommander : public cmdproc::Commander {
 public:
  explicit SwitchableCommander(std::shared_ptr<cmdproc::Commander> inner)
      : inner_(std::move(inner)) {}

  // From now on `SrvInfo` answers `answer` without calling the service manager.
  void AnswerWith(gojson::Json answer) {
    fixed_ = std::move(answer);
    use_fixed_.store(true);
  }

  Result<gojson::Json> SrvInfo(const Context& ctx, const std::string& service,
                               const std::string& version) override {
    if (use_fixed_.load()) return fixed_;
    return inner_->SrvInfo(ctx, service, version);
  }
  Result<std::string> CfgLoad(const Context& ctx, const std::string& service,
                              const std::string& version) override {
    return inner_->CfgLoad(ctx, service, version);
  }
  Status CfgSave(const Context& ctx, const std::string& service, const std::string& version,
                 const std::string& config_json) override {
    return inner_->CfgSave(ctx, service, version, config_json);
  }
  Result<cmdproc::TransferFile> DataTransfer(const Context& ctx, int kind) override {
    return inner_->DataTransfer(ctx, kind);
  }
  Status Install(const Context& ctx, const std::string& service,
                 const std::string& version) override {
    return inner_->Install(ctx, service, version);
  }
  Result<gojson::Json> MakeHTTPRequest(const Context& ctx, const std::string& service,
                                       const std::string& request_json) override {
    return inner_->MakeHTTPRequest(ctx, service, request_json);
  }
  Status Remove(const Context& ctx, const std::string& service,
                const std::string& version) override {
    return inner_->Remove(ctx, service, version);
  }
  Status Start(const Context& ctx, const std::string& service,
               const std::string& version) override {
    return inner_->Start(ctx, service, version);
  }
  Status Stop(const Context& ctx, const std::string& service, const std::string& version) override {
    return inner_->Stop(ctx, service, version);
  }
  Status Update(const Context& ctx, const std::string& service,
                const std::string& version) override {
    return inner_->Update(ctx, service, version);
  }
  Result<gojson::Json> VersionsList(const Context& ctx, const std::string& service,
                                    const std::string& version) override {
    return inner_->VersionsList(ctx, service, version);
  }

 private:
  std::shared_ptr<cmdproc::Commander> inner_;
  std::atomic<bool> use_fixed_{false};
  gojson::Json fixed_;  // written once, before `use_fixed_` is set
};

// Issues numbered commands and checks that their answers come back in order and successful.
class Driver {
 public:
  explicit Driver(testing::GrpcBroker& broker) : broker_(broker) {}

  bool Send() {
    if (!broker_.Send(SrvInfoCommand(sent_))) {
      std::fprintf(stderr, "the broker has no open stream\n");
      return false;
    }
    ++sent_;
    return true;
  }

  // The next answer; false when none came in time or it is not the expected one.
  bool Receive() {
    auto answer = broker_.NextAnswer(kAnswerTimeout);
    if (!answer) {
      std::fprintf(stderr, "no answer to cmd-%zu within %lld s\n", received_,
                   static_cast<long long>(kAnswerTimeout.count()));
      return false;
    }
    const std::string want = "cmd-" + std::to_string(received_++);
    if (answer->requestid() != want || answer->status() != gmod::StatusSuccessful) {
      std::fprintf(stderr, "answer %s (status %d, \"%s\") where %s was due\n",
                   answer->requestid().c_str(), static_cast<int>(answer->status()),
                   answer->message().c_str(), want.c_str());
      return false;
    }
    last_bytes_ = answer->ByteSizeLong();
    return true;
  }

  std::size_t last_bytes() const { return last_bytes_; }

 private:
  testing::GrpcBroker& broker_;
  std::size_t sent_ = 0;
  std::size_t received_ = 0;
  std::size_t last_bytes_ = 0;
};

// Nearest-rank percentile of sorted values.
double Percentile(const std::vector<double>& sorted, double p) {
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

double Median(const std::vector<double>& sorted) {
  std::size_t n = sorted.size();
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

void PrintDistribution(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%s: median %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms\n", what, Median(ms),
              Percentile(ms, 0.90), Percentile(ms, 0.99), ms.back());
}

// `commands` commands with at most `window` unanswered at a time; seconds for all, or a
// negative value on a failure.
double RunWindow(Driver& driver, std::size_t commands, std::size_t window) {
  auto t0 = Clock::now();
  std::size_t sent = 0;
  for (; sent < std::min(window, commands); ++sent) {
    if (!driver.Send()) return -1;
  }
  for (std::size_t answered = 0; answered < commands; ++answered) {
    if (!driver.Receive()) return -1;
    if (sent < commands) {
      if (!driver.Send()) return -1;
      ++sent;
    }
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The round trips one at a time, then the throughput with each window; false on a failure.
bool Measure(Driver& driver, std::size_t commands) {
  std::vector<double> trips_ms;
  trips_ms.reserve(commands);
  for (std::size_t i = 0; i < commands; ++i) {
    auto t0 = Clock::now();
    if (!driver.Send() || !driver.Receive()) return false;
    trips_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  PrintDistribution("round trip", trips_ms);
  for (std::size_t window :
       {std::size_t(1), std::size_t(4), std::size_t(16), std::size_t(64), commands}) {
    double seconds = RunWindow(driver, commands, window);
    if (seconds < 0) return false;
    std::string label = window == commands ? "all " + std::to_string(commands) + " at once"
                                           : "window " + std::to_string(window);
    std::printf("throughput, %-16s %8.0f commands/s (%.3f s)\n", label.c_str(),
                static_cast<double>(commands) / seconds, seconds);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t commands = argc > 1 ? std::stoul(argv[1]) : 2000;
  const int service_count = argc > 2 ? std::stoi(argv[2]) : 5;
  if (commands == 0) return 1;
  const std::string build_dir = TARVO_BUILD_DIR;
  // Log lines go to standard error only, apart from the figures on standard output.
  log::Config log_cfg;
  log_cfg.Level = "INFO";
  log_cfg.Format = "TEXT";
  log_cfg.Target = "STDOUT";
  log::SetLogger(std::make_shared<log::StandardLogger>(
      &log_cfg, log::SystemContextFields({}),
      log::LogStreams{.err_fd = STDERR_FILENO, .out_fd = STDERR_FILENO}));

  testing::TempDir tmp;  // last to go: the root and the repository live in it
  const std::string root = tmp / "root";
  const std::string repo = tmp / "repository";
  build::Settings s;
  s.RootDir = root;
  s.LaunchctlPath = build_dir + "/launchctl";
  bench::SampleServices samples(s, service_count, repo);

  auto cfg = config::InstallerConfig::GetDefaults(s);
  cfg->GetSdkConfig()->Source = repo;
  cfg->SrvCfg()->Production = false;
  auto svc = services::InstallerService::New(
      Context::Background(), cfg, [] {}, platform::Real(s));
  auto installer = std::make_shared<server::InstallerCommander>(*svc);
  auto commander = std::make_shared<SwitchableCommander>(installer);

  testing::GrpcBroker broker;
  cmdproc::Config rc;
  rc.ClientCode = "bench";
  rc.DeviceID = "bench-device";
  rc.Address = broker.address();
  rc.PingTimeout = std::chrono::seconds(30);  // as the daemon's: no ping during the runs
  rc.ReconnectTimeout = std::chrono::seconds(1);
  auto made = cmdproc::CommandReceiver::New(rc, commander);
  if (!made) {
    std::fprintf(stderr, "receiver: %s\n", made.error().text().c_str());
    return 1;
  }
  std::unique_ptr<cmdproc::CommandReceiver> receiver = std::move(*made);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread receiving([&receiver, ctx = ctx] { receiver->Start(ctx); });
  utils::ScopeExit stop([&] {
    cancel();
    receiving.join();
  });
  if (!broker.WaitStreams(1, std::chrono::seconds(10))) {
    std::fprintf(stderr, "the receiver did not open its stream\n");
    return 1;
  }

  Driver driver(broker);
  // Warm-up: the catalogue reaches the service manager's cache, the connection its steady
  // state.
  const std::size_t warm_up = std::max<std::size_t>(commands / 10, 50);
  for (std::size_t i = 0; i < warm_up; ++i) {
    if (!driver.Send() || !driver.Receive()) return 1;
  }
  std::printf("%zu sample services; answer %zu bytes; %zu commands after %zu of warm-up\n",
              samples.size(), driver.last_bytes(), commands, warm_up);

  std::printf("-- answered by the service manager\n");
  if (!Measure(driver, commands)) return 1;

  std::vector<double> handler_ms;
  handler_ms.reserve(commands);
  gojson::Json answer;
  for (std::size_t i = 0; i < commands; ++i) {
    auto t0 = Clock::now();
    auto info = installer->SrvInfo(ctx, "", "");
    handler_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!info) {
      std::fprintf(stderr, "SrvInfo: %s\n", info.error().text().c_str());
      return 1;
    }
    answer = std::move(*info);
  }
  PrintDistribution("handler alone", handler_ms);

  std::printf("-- the channel alone (the same answer, made once)\n");
  commander->AnswerWith(std::move(answer));
  if (!Measure(driver, commands)) return 1;
  return 0;
}
