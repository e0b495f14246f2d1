// Parsing and filtering a large mirror listing: the XML decoding, the key parsing and the
// selection of one service's builds, as `List` does them. The first repetition includes the
// first touch of the memory it needs, which costs much more on a virtual machine than the
// later ones.
//
//   build/bench/catalogue_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "core/buildinst/catalogue.h"

namespace {

using namespace tarvo;

// `keys` objects: 100 services × versions × environments, with some keys the catalogue drops.
std::string MakeListing(int keys) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name>";
  for (int i = 0; i < keys; ++i) {
    int service = i % 100;
    int version = i / 100;
    const char* env = (i / 7) % 2 ? "production" : "test";
    const char* os = i % 5 == 0 ? "linux" : "darwin";
    std::string key = fmt::format(
        "{}/builds/svc{}-ms/v1.{}.{}/{}/amd64/svc{}-ms_v1.{}.{}_{}_amd64.zip", env, service,
        version / 10, version % 10, os, service, version / 10, version % 10, os);
    xml += fmt::format(
        "<Contents><Key>{}</Key><LastModified>2026-01-02T03:04:05.000Z</LastModified>"
        "<ETag>&quot;0cc175b9c0f1b6a831c399e269772661&quot;</ETag><Size>{}</Size>"
        "<StorageClass>STANDARD</StorageClass></Contents>",
        key, 1000000 + i);
  }
  return xml + "</ListBucketResult>";
}

void BM_ParseAndFilterListing(benchmark::State& state) {
  const std::string xml = MakeListing(static_cast<int>(state.range(0)));
  std::size_t kept = 0;
  for (auto _ : state) {
    // The body as it arrives from the mirror, handed over to the parser.
    state.PauseTiming();
    std::string body = xml;
    state.ResumeTiming();
    auto list = buildinst::ParseBucketListing(std::move(body));
    if (!list) {
      state.SkipWithError(list.error().text().c_str());
      return;
    }
    std::vector<std::string> keys;
    keys.reserve(list->size());
    for (auto& c : *list) keys.push_back(std::move(c.Key));
    kept = 0;
    for (const auto& b : buildinst::GetBuilds("http://mirror/bucket", keys)) {
      if (b.Name == "svc42-ms" && b.SatisfyConditions(false)) ++kept;
    }
    benchmark::DoNotOptimize(kept);
  }
  state.counters["listing_MiB"] = static_cast<double>(xml.size()) / (1 << 20);
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_ParseAndFilterListing)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
