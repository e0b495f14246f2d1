// `Info` and `LocalServiceList` of the service manager with 50 installed services, each a
// real sample service registered through the launchctl stand-in.
//
//   build/bench/service_listing_bench --benchmark_repetitions=5
//   --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/buildinst/catalogue.h"
#include "lib/core/build/build.h"
#include "lib/core/build/settings.h"
#include "services/installer_service.h"
#include "testutil/process.h"

namespace {

using namespace tarvo;

constexpr int kServices = 50;

struct Fixture {
  std::string root;
  std::shared_ptr<config::InstallerConfig> cfg;
  std::unique_ptr<services::InstallerService> svc;
  std::vector<std::unique_ptr<installer::Service>> controls;

  Fixture() {
    root = (std::filesystem::temp_directory_path() /
            ("tarvo-listing-bench-" + std::to_string(::getpid())))
               .string();
    ::setenv("TARVO_RootDir", root.c_str(), 1);
    build::Settings s;
    s.RootDir = root;
    s.LaunchctlPath = std::string(TARVO_BUILD_DIR) + "/launchctl";
    build::SetSettings(s);
    std::string repo = root + "/repository";
    for (int i = 0; i < kServices; ++i) {
      std::string name = "bench" + std::to_string(i) + "-ms";
      std::string key =
          "test/builds/" + name + "/v1.0.0/darwin/amd64/" + name + "_v1.0.0_darwin_amd64.zip";
      std::filesystem::create_directories(std::filesystem::path(repo + "/" + key).parent_path());
      std::ofstream(repo + "/" + key) << "zip";
      std::string work = root + "/Library/Tarvo/" + name + "/v1.0.0";
      std::filesystem::create_directories(work);
      std::string bin = work + "/" + name + "_v1.0.0_darwin_amd64";
      std::filesystem::copy_file(std::string(TARVO_BUILD_DIR) + "/sample-service", bin);
      std::ofstream(work + "/config.json")
          << "{\"Port\": " << tarvo::testing::FreeLoopbackPort() << "}";
      auto control =
          services::NewControl(name, services::kServiceDescription, work, bin, build::Version);
      if (control && (*control)->Install().ok()) controls.push_back(std::move(*control));
    }
    cfg = config::InstallerConfig::GetDefaults();
    cfg->GetSdkConfig()->Source = repo;
    cfg->SrvCfg()->Production = false;
    svc = services::InstallerService::New(Context::Background(), cfg, [] {});
  }
  ~Fixture() {
    svc.reset();
    for (auto& c : controls) (void)c->Uninstall();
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
    listed =
        reply && reply->Data && reply->Data->Intgrs.items ? reply->Data->Intgrs.items->size() : 0;
  }
  state.counters["listed"] = static_cast<double>(listed);
}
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
  delete g_fixture;  // unregister the services before exit
  return 0;
}
