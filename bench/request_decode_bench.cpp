// Decoding request bodies of many members: the Go-style decoder alone, one install request
// through the controller's decoding (case-insensitive member matching included) and a list of
// requests as the installServices route reads it. Time per body grows linearly with its
// members. The first repetition includes the first touch of the memory it needs, which costs
// much more on a virtual machine than the later ones.
//
//   build/bench/request_decode_bench --benchmark_repetitions=5
//   --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "controllers/installer_controller.h"
#include "lib/core/utils/gojson.h"
#include "lib/microservice/server/http.h"

namespace {

using namespace tarvo;

// An install request with `members` extra members that no field takes ("k0":0, ...): 100,000
// of them make a body of about 1.5 MB.
std::string InstallBody(std::int64_t members) {
  std::string body = R"({"entity":"sample-ms","version":"v1.0.0")";
  for (std::int64_t i = 0; i < members; ++i) body += fmt::format(R"(,"k{}":{})", i, i);
  return body + "}";
}

void BM_DecodeFirstValue(benchmark::State& state) {
  const std::string body = InstallBody(state.range(0));
  for (auto _ : state) {
    auto value = gojson::DecodeFirstValue(body);
    if (!value) state.SkipWithError(value.error().text().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeFirstValue)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(300000)
    ->Unit(benchmark::kMillisecond);

void BM_GetInstallerRequest(benchmark::State& state) {
  const std::string body = InstallBody(state.range(0));
  const std::string pass_phrase = build::Settings().C;  // the default settings have none
  for (auto _ : state) {
    auto req = controllers::getInstallerRequest(
        httpserver::NewRequest("POST", "/api/v1/install", body), pass_phrase);
    if (!req || req->Desc.Entity != "sample-ms") state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_GetInstallerRequest)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Ten requests of range(0) / 10 extra members each.
void BM_DecodeInstallerRequestList(benchmark::State& state) {
  std::string body = "[";
  for (int i = 0; i < 10; ++i) body += (i ? "," : "") + InstallBody(state.range(0) / 10);
  body += "]";
  for (auto _ : state) {
    auto list = controllers::decodeInstallerRequestList(
        httpserver::NewRequest("POST", "/api/v1/installServices", body));
    if (!list || list->size() != 10) state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeInstallerRequestList)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
