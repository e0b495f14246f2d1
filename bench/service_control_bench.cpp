// Cost of the status query of a managed service (one `launchctl list` run and the file check)
// and of a stop + start cycle, against the launchctl stand-in and the sample service.
//
//   build/bench/service_control_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/installer/service.h"
#include "core/platform/platform.h"
#include "lib/core/build/settings.h"
#include "test_paths.h"
#include "testutil/process.h"

namespace {

using namespace tarvo;

// Both benchmarks share one installed sample service, built on the first call of F() and torn down
// at process exit. The constructor lays out the version folder, registers the service and waits
// for its port, so setup stays outside the timed loops. BM_StopStart ends each successful cycle
// with the service up again, the state BM_StatusQuery expects.
struct Fixture {
  std::string root;
  installer::ServiceInfo info;
  std::unique_ptr<installer::Service> svc;
  // Written into config.json and probed by CanConnect, so both sides must use this one value.
  int port = 47123;

  Fixture() {
    root =
        (std::filesystem::temp_directory_path() / ("tarvo-svc-bench-" + std::to_string(::getpid())))
            .string();
    build::Settings s;
    s.RootDir = root;
    s.LaunchctlPath = std::string(TARVO_BUILD_DIR) + "/launchctl";
    std::string work = root + "/Library/Tarvo/bench-ms/v1.0.0";
    std::filesystem::create_directories(work);
    std::string bin = work + "/bench-ms_v1.0.0_darwin_amd64";
    std::filesystem::copy_file(std::string(TARVO_BUILD_DIR) + "/sample-service", bin);
    std::ofstream(work + "/config.json") << "{\"Port\": " << port << "}";
    info = installer::NewServiceInfo(root, "bench-ms", "", "", work, bin, "v2.4.1");
    svc = std::move(*installer::NewInstaller(info, platform::Real(s)->commands, s.LaunchctlPath));
    (void)svc->Install();
    // At most 300 tries 20 ms apart, about 6 seconds, after which construction ends either way.
    for (int i = 0; i < 300 && !tarvo::testing::CanConnect(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Unregister first, while the service's folder still exists.
  ~Fixture() {
    (void)svc->Uninstall();
    std::filesystem::remove_all(root);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_StatusQuery(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto st = f.svc->Status();
    if (!st || *st != installer::ServiceStatus::kRunning) state.SkipWithError("not running");
  }
}
BENCHMARK(BM_StatusQuery)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_StopStart(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    if (!f.svc->Stop().ok() || !f.svc->Start().ok()) state.SkipWithError("stop/start failed");
    // A cycle counts as done only when the port accepts connections, so the time includes the
    // service's own startup.
    while (!tarvo::testing::CanConnect(f.port))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
BENCHMARK(BM_StopStart)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
