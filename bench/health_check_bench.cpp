// The health check's cost on a version change: the same change of a running sample service
// (small builds from a local-folder repository) with the check off and with a settle period,
// alternating; the overhead is the difference of the medians minus the settle period.
//
//   build/bench/health_check_bench [settle_ms=1000] [runs=7]
//
// The service is the real sample service under the launchctl stand-in.
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/platform/platform.h"
#include "lib/core/build/settings.h"
#include "services/installer_service.h"
#include "test_paths.h"
#include "testutil/process.h"

namespace {

using namespace tarvo;
using Clock = std::chrono::steady_clock;

// The repository path, the zip entry and every request are built from this one name, so they agree
// with each other.
constexpr const char* kName = "health-ms";

// Packs the same binary and the same config under each version, so the two builds differ only in
// their version. For v1.0.0 the archive is
// test/builds/health-ms/v1.0.0/darwin/amd64/health-ms_v1.0.0_darwin_amd64.zip below `repo`.
void MakeBuild(const std::string& repo, const std::string& version, int port) {
  const std::string file = std::string(kName) + "_" + version + "_darwin_amd64";
  const std::string path =
      repo + "/test/builds/" + kName + "/" + version + "/darwin/amd64/" + file + ".zip";
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  std::string bin = std::string(TARVO_BUILD_DIR) + "/sample-service";
  zip_int64_t idx = zip_file_add(za, file.c_str(), zip_source_file(za, bin.c_str(), 0, -1), 0);
  // Unix zip entries keep the file mode in the upper 16 bits of the attributes: a regular file,
  // rwxr-xr-x, which marks the service binary as executable.
  zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, (0100755u) << 16);
  std::string config = "{\"Port\": " + std::to_string(port) + "}";
  // The last argument 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
  // `config` has to live until then.
  zip_file_add(za, "config.json", zip_source_buffer(za, config.data(), config.size(), 0), 0);
  if (zip_close(za) != 0) {
    std::fprintf(stderr, "zip: %s\n", zip_strerror(za));
    std::exit(1);
  }
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's order stays. `v` must not be empty; with an even count the
// upper of the two middle values is taken, for 4 values index 2.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long settle_ms = argc > 1 ? std::stol(argv[1]) : 1000;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 7;
  auto tmp =
      std::filesystem::temp_directory_path() / ("tarvo-health-bench-" + std::to_string(::getpid()));
  const std::string root = (tmp / "root").string();
  const std::string repo = (tmp / "repo").string();
  const std::vector<std::string> versions = {"v1.0.0", "v1.1.0"};
  const int port = tarvo::testing::FreeLoopbackPort();
  for (const auto& v : versions) MakeBuild(repo, v, port);

  build::Settings s;
  s.RootDir = root;
  s.LaunchctlPath = std::string(TARVO_BUILD_DIR) + "/launchctl";
  auto cfg = config::InstallerConfig::GetDefaults(s);
  cfg->GetSdkConfig()->Source = repo;
  cfg->SrvCfg()->Production = false;
  // The settle period is a setting of the manager, so each run gets a manager of its own.
  auto manager = [&](const std::string& settle_millis) {
    // `s` is captured by reference and changed before platform::Real(s) reads it; `cfg` was made
    // earlier and is handed to each manager alike.
    s.HealthSettleMillis = settle_millis;
    return services::InstallerService::New(
        Context::Background(), cfg, [] {}, platform::Real(s));
  };
  auto svc = manager("0");
  (void)svc->Download(Context::Background(), models::NewInstallerRequest(kName, versions[0]));
  auto installed =
      svc->Install(Context::Background(), models::NewInstallerRequest(kName, versions[0]));
  if (!installed || installed->Status != "OK" ||
      !tarvo::testing::WaitForPort(port, std::chrono::seconds(15))) {
    std::fprintf(stderr, "install failed\n");
    return 1;
  }

  std::vector<double> off, on;
  // Parity picks both the check and the target: i = 0 goes to v1.1.0 with the check off, i = 1
  // back to v1.0.0 with it on. Each update therefore leaves the version installed before it, and
  // the last one ends on v1.0.0, the version removed below.
  for (int i = 0; i < 2 * runs; ++i) {
    const bool check = i % 2 == 1;
    // Assignment alone would build the new manager while the old one still lives. Both steps stay
    // outside the timed span.
    svc.reset();
    svc = manager(check ? std::to_string(settle_ms) : "0");
    const std::string& next = versions[(i + 1) % 2];
    auto t0 = Clock::now();
    auto reply = svc->Update(Context::Background(), models::NewInstallerRequest(kName, next));
    double ms = Millis(Clock::now() - t0);
    if (!reply) {
      std::fprintf(stderr, "update: %s\n", reply.error().text().c_str());
      return 1;
    }
    (check ? on : off).push_back(ms);
    std::printf("run %d: update to %s, check %s: %.1f ms\n", i + 1, next.c_str(),
                check ? "on" : "off", ms);
  }
  // With medians of 1350 ms and 300 ms and a settle period of 1000 ms, the overhead is 50 ms.
  const double overhead = Median(on) - Median(off) - static_cast<double>(settle_ms);
  std::printf(
      "median: without check %.1f ms, with a %ld ms settle period %.1f ms; overhead beyond the "
      "settle period %.1f ms\n",
      Median(off), settle_ms, Median(on), overhead);
  (void)svc->Remove(Context::Background(),
                    models::NewInstallerRequest(kName, versions[(2 * runs) % 2]));
  // The manager goes before the folder tree it works in is deleted.
  svc.reset();
  std::filesystem::remove_all(tmp);
  return 0;
}
