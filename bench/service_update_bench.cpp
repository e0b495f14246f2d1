// A full version change of a running service whose build is about 50 MiB (download,
// verification, unpacking, stop, configuration and logs carried over, uninstall, install,
// start, deletion of the old folder), beside the download and unpacking of the same build alone,
// both from a loopback HTTP mirror in the same run.
//
//   build/bench/service_update_bench [size_mb=50] [runs=5]
//
// The service is the real sample service under the launchctl stand-in; its builds hold the
// sample binary, a config.json and a random payload file that brings the archive to the size.
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/buildinst/catalogue.h"
#include "core/buildinst/handle.h"
#include "core/platform/platform.h"
#include "lib/core/build/settings.h"
#include "services/installer_service.h"
#include "test_paths.h"
#include "testutil/mirror_server.h"
#include "testutil/process.h"

namespace {

using namespace tarvo;
using Clock = std::chrono::steady_clock;

// Builds two versions of one service as zip archives, serves them from a loopback mirror and
// installs the first. Each run then times a bare download with unpacking, deletes the result, and
// times a full update to the other version. The medians of both series and their ratio are printed
// at the end. A failed install, download or update call ends the program with code 1.
constexpr const char* kName = "big-ms";

// Path of an archive below the mirror's root, for example
// test/builds/big-ms/v1.0.0/darwin/amd64/big-ms_v1.0.0_darwin_amd64.zip.
std::string Key(const std::string& version) {
  return std::string("test/builds/") + kName + "/" + version + "/darwin/amd64/" + kName + "_" +
         version + "_darwin_amd64.zip";
}

// Writes the random payload to `scratch`, then packs it with the binary and the configuration.
// libzip reads its sources only in zip_close, so the scratch file and the `config` string must
// last until then.
void MakeBuild(const std::string& zip_path, const std::string& scratch, const std::string& version,
               std::size_t mib, int port) {
  {
    std::ofstream out(scratch, std::ios::binary);
    // Seeded from the version, so the two builds carry different payloads.
    std::mt19937_64 rng(std::hash<std::string>{}(version));
    std::vector<std::uint64_t> block(8192);  // 64 KiB
    // 16 blocks of 64 KiB make 1 MiB, so 50 MiB takes 800 rounds.
    for (std::size_t i = 0; i < mib * 16; ++i) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
    }
  }
  std::filesystem::create_directories(std::filesystem::path(zip_path).parent_path());
  int err = 0;
  zip_t* za = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  std::string bin = std::string(TARVO_BUILD_DIR) + "/sample-service";
  std::string entry = std::string(kName) + "_" + version + "_darwin_amd64";
  zip_int64_t idx = zip_file_add(za, entry.c_str(), zip_source_file(za, bin.c_str(), 0, -1), 0);
  // The upper 16 bits hold the Unix mode, here a regular file with 0755, which marks the binary as
  // executable for the unpacker.
  zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, (0100755u) << 16);
  idx = zip_file_add(za, "assets.bin", zip_source_file(za, scratch.c_str(), 0, -1), 0);
  // Random data hardly shrinks, so the archive stays near the requested size, and level 1 keeps
  // packing quick.
  zip_set_file_compression(za, idx, ZIP_CM_DEFLATE, 1);
  std::string config = "{\"Port\": " + std::to_string(port) + "}";
  zip_file_add(za, "config.json", zip_source_buffer(za, config.data(), config.size(), 0), 0);
  if (zip_close(za) != 0) {
    std::fprintf(stderr, "zip: %s\n", zip_strerror(za));
    std::exit(1);
  }
  std::filesystem::remove(scratch);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Sorts its own copy, so the caller's run order is kept. With an even count it takes the upper
// middle value: 1, 2, 3, 4 gives 3. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 50;
  int runs = argc > 2 ? std::stoi(argv[2]) : 5;
  auto tmp =
      std::filesystem::temp_directory_path() / ("tarvo-update-bench-" + std::to_string(::getpid()));
  std::string root = (tmp / "root").string();
  std::string repo = (tmp / "repo").string();
  const std::vector<std::string> versions = {"v1.0.0", "v1.1.0"};
  std::filesystem::create_directories(tmp);
  // Both versions get the same port in their config.json.
  int port = tarvo::testing::FreeLoopbackPort();
  for (const auto& v : versions) {
    MakeBuild(repo + "/" + Key(v), (tmp / "payload").string(), v, mib, port);
  }
  std::printf(
      "archive: %.1f MiB\n",
      static_cast<double>(std::filesystem::file_size(repo + "/" + Key(versions[0]))) / (1 << 20));

  build::Settings s;
  s.RootDir = root;
  s.LaunchctlPath = std::string(TARVO_BUILD_DIR) + "/launchctl";
  tarvo::testing::MirrorServer mirror(repo);
  auto cfg = config::InstallerConfig::GetDefaults(s);
  cfg->GetSdkConfig()->Source = mirror.url();
  cfg->SrvCfg()->Production = false;
  auto svc = services::InstallerService::New(
      Context::Background(), cfg, [] {}, platform::Real(s));

  (void)svc->Download(Context::Background(), models::NewInstallerRequest(kName, versions[0]));
  auto installed =
      svc->Install(Context::Background(), models::NewInstallerRequest(kName, versions[0]));
  // A reply alone does not mean success; its Status must be "OK" too.
  if (!installed || installed->Status != "OK") {
    std::fprintf(stderr, "install: %s\n",
                 installed ? installed->Message.c_str() : installed.error().text().c_str());
    return 1;
  }
  std::vector<double> update, download;
  for (int i = 0; i < runs; ++i) {
    // Run 0 goes to v1.1.0, run 1 back to v1.0.0 and so on, so each update targets the version not
    // installed. The last run ends on versions[runs % 2], which the final Remove names: 5 runs end
    // on v1.1.0.
    const std::string& next = versions[(i + 1) % 2];
    // The download and unpacking alone, into the folder the update will use, then removed.
    buildinst::Handle handle(std::make_shared<const build::Settings>(s), kName, next, false,
                             mirror.url());
    auto t0 = Clock::now();
    if (Status err = handle.Download(); !err.ok()) {
      std::fprintf(stderr, "download: %s\n", err.error().text().c_str());
      return 1;
    }
    download.push_back(Seconds(Clock::now() - t0));
    (void)handle.Delete(true);

    t0 = Clock::now();
    auto reply = svc->Update(Context::Background(), models::NewInstallerRequest(kName, next));
    update.push_back(Seconds(Clock::now() - t0));
    // Only a missing reply stops the benchmark; otherwise the reply's message is printed beside
    // the time, so check it before relying on the numbers.
    if (!reply) {
      std::fprintf(stderr, "update: %s\n", reply.error().text().c_str());
      return 1;
    }
    std::printf("run %d: update to %s %.3f s (%s), download+unpack %.3f s\n", i + 1, next.c_str(),
                update.back(), reply->Message.c_str(), download.back());
  }
  std::printf("median: full update %.3f s, download+unpack %.3f s, ratio %.2f\n", Median(update),
              Median(download), Median(update) / Median(download));
  (void)svc->Remove(Context::Background(), models::NewInstallerRequest(kName, versions[runs % 2]));
  // The manager is released before the folders it works in are deleted.
  svc.reset();
  std::filesystem::remove_all(tmp);
  return 0;
}
