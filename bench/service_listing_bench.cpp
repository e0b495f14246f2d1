// `Info` and `LocalServiceList` of the service manager with 50 installed services, each a
// real sample service registered through the launchctl stand-in.
//
//   build/bench/service_listing_bench --benchmark_repetitions=5
//   --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "core/buildinst/catalogue.h"
#include "core/platform/platform.h"
#include "lib/core/build/settings.h"
#include "sample_services.h"
#include "services/installer_service.h"
#include "test_paths.h"

namespace {

using namespace tarvo;

// Times the two listing calls against one shared fixture, which the first benchmark to run creates
// through TheFixture(). The sample services write their archive entries into a local folder that
// the manager then uses as its build source, so both sides must name the same path. Because the
// fixture sits behind a plain pointer, main deletes it once the benchmarks have run.
constexpr int kServices = 50;

struct Fixture {
  std::string root;
  std::shared_ptr<config::InstallerConfig> cfg;
  std::unique_ptr<services::InstallerService> svc;
  std::unique_ptr<bench::SampleServices> samples;

  Fixture() {
    root = (std::filesystem::temp_directory_path() /
            ("tarvo-listing-bench-" + std::to_string(::getpid())))
               .string();
    build::Settings s;
    s.RootDir = root;
    s.LaunchctlPath = std::string(TARVO_BUILD_DIR) + "/launchctl";
    std::string repo = root + "/repository";
    // Comes before the manager is created, so the services and the repository folder are already
    // in place when it starts.
    samples = std::make_unique<bench::SampleServices>(s, kServices, repo);
    cfg = config::InstallerConfig::GetDefaults(s);
    cfg->GetSdkConfig()->Source = repo;
    cfg->SrvCfg()->Production = false;
    svc = services::InstallerService::New(
        Context::Background(), cfg, [] {}, platform::Real(s));
  }
  // The order matters: the manager goes first, then the services are unregistered, and only then
  // are their files deleted.
  ~Fixture() {
    svc.reset();
    samples.reset();
    std::filesystem::remove_all(root);
  }
};

Fixture* g_fixture = nullptr;

Fixture& TheFixture() {
  if (g_fixture == nullptr) g_fixture = new Fixture;
  return *g_fixture;
}

void BM_Info(benchmark::State& state) {
  auto& f = TheFixture();
  std::size_t listed = 0;
  for (auto _ : state) {
    auto reply = f.svc->Info(Context::Background(), false);
    // A failed call or an absent list counts as 0, so the reported counter shows whether the
    // timing covered a real listing. Only the last iteration's count is kept.
    listed =
        reply && reply->Data && reply->Data->Intgrs.items ? reply->Data->Intgrs.items->size() : 0;
  }
  state.counters["listed"] = static_cast<double>(listed);
}
// Wall time, because work done in child processes or other threads is missing from this thread's
// CPU time.
BENCHMARK(BM_Info)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalServiceList(benchmark::State& state) {
  auto& f = TheFixture();
  std::size_t listed = 0;
  for (auto _ : state) {
    auto reply = f.svc->LocalServiceList(Context::Background());
    listed =
        reply && reply->Data && reply->Data->Intgrs.items ? reply->Data->Intgrs.items->size() : 0;
  }
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_LocalServiceList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Still null when a filter selected neither benchmark, and deleting null does nothing.
  delete g_fixture;  // unregister the services before exit
  return 0;
}
