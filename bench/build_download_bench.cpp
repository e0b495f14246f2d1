// Download + verification + unpacking of one large build from a loopback HTTP mirror, beside
// `curl -o` then `unzip` of the same file in the same run; and the peak resident memory of the
// process that does it, per run and the largest over the runs.
//
//   build/bench/build_download_bench [size_mb=200] [runs=3]
//
// The build is an archive of about `size_mb` MiB: one binary (mostly random bytes, deflated)
// plus a config.json. Our side runs in a child process (this program with --download), so its peak
// resident memory is its own. The temporary folder goes on every way out.
#include <sys/resource.h>
#include <sys/wait.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/buildinst/handle.h"
#include "lib/core/build/settings.h"
#include "testutil/mirror_server.h"
#include "testutil/tempdir.h"

namespace {

using namespace tarvo;
using Clock = std::chrono::steady_clock;

constexpr const char* kName = "big-ms";
constexpr const char* kVersion = "v1.0.0";

std::string EntryName() { return std::string(kName) + "_" + kVersion + "_darwin_amd64"; }

// Writes the payload to a file first, so libzip streams it from disk.
bool MakeBuild(const std::string& zip_path, const std::string& scratch, std::size_t mib) {
  std::filesystem::create_directories(std::filesystem::path(scratch).parent_path());
  {
    std::ofstream out(scratch, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(8192);  // 64 KiB
    // Seven random blocks in eight: the archive comes out about `mib` MiB.
    for (std::size_t i = 0; i < mib * 16 * 8 / 7; ++i) {
      if (i % 8 != 7) {
        for (auto& w : block) w = rng();
      } else {
        std::fill(block.begin(), block.end(), 0x2020202074786574ULL * (i % 7 + 1));
      }
      out.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
    }
  }
  std::filesystem::create_directories(std::filesystem::path(zip_path).parent_path());
  int err = 0;
  zip_t* za = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  zip_source_t* bin = zip_source_file(za, scratch.c_str(), 0, -1);
  zip_int64_t idx = zip_file_add(za, EntryName().c_str(), bin, ZIP_FL_OVERWRITE);
  zip_set_file_compression(za, idx, ZIP_CM_DEFLATE, 1);
  zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, (0100755u) << 16);
  static const char kConfig[] = "{\"Port\": 18199}";
  zip_source_t* cfg = zip_source_buffer(za, kConfig, sizeof(kConfig) - 1, 0);
  zip_file_add(za, "config.json", cfg, ZIP_FL_OVERWRITE);
  if (zip_close(za) != 0) {
    std::fprintf(stderr, "zip: %s\n", zip_strerror(za));
    zip_discard(za);
    return false;
  }
  std::filesystem::remove(scratch);
  return true;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int Run(const std::string& command) { return std::system(command.c_str()); }

// The child: one Download into `root`, then its peak resident memory (KiB) into `peak_file`.
int DownloadMain(const std::string& root, const std::string& source, const std::string& peak_file) {
  build::Settings s;
  s.RootDir = root;
  buildinst::Handle handle(std::make_shared<const build::Settings>(s), kName, kVersion, false,
                           source);
  if (Status err = handle.Download(); !err.ok()) {
    std::fprintf(stderr, "download: %s\n", err.error().text().c_str());
    return 1;
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::ofstream(peak_file) << ru.ru_maxrss;
  return 0;
}

// The middle value; the mean of the two middle values for an even count.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--download") {
    return DownloadMain(argv[2], argv[3], argv[4]);
  }
  std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 200;
  int runs = argc > 2 ? std::stoi(argv[2]) : 3;
  if (runs < 1) runs = 1;

  tarvo::testing::TempDir tmp_dir;  // removed with everything in it when main returns
  const std::filesystem::path tmp = tmp_dir.path();
  std::string repo = (tmp / "repo").string();
  std::string key = std::string("test/builds/") + kName + "/" + kVersion + "/darwin/amd64/" +
                    kName + "_" + kVersion + "_darwin_amd64.zip";
  std::printf("making a %zu MiB build...\n", mib);
  if (!MakeBuild(repo + "/" + key, (tmp / "payload").string(), mib)) return 1;
  std::printf("archive: %.1f MiB\n",
              static_cast<double>(std::filesystem::file_size(repo + "/" + key)) / (1 << 20));

  tarvo::testing::MirrorServer mirror(repo);
  std::string url = mirror.url() + "/" + key;
  Run("curl -s -o /dev/null '" + mirror.url() + "'");  // the listing's tags are computed once

  std::vector<double> ours, theirs, peaks_mib;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (int i = 0; i < runs; ++i) {
    std::string ref = (tmp / "ref").string();
    std::filesystem::create_directories(ref);
    auto t0 = Clock::now();
    if (Run("curl -s -o '" + ref + "/b.zip' '" + url + "' && unzip -q -o '" + ref + "/b.zip' -d '" +
            ref + "/out'") != 0) {
      std::fprintf(stderr, "curl/unzip failed\n");
      return 1;
    }
    theirs.push_back(Seconds(Clock::now() - t0));
    std::filesystem::remove_all(ref);

    std::string root = (tmp / "root").string();
    std::string out_file = (tmp / "peak").string();
    t0 = Clock::now();
    if (Run("'" + self + "' --download '" + root + "' '" + mirror.url() + "' '" + out_file +
            "' > /dev/null") != 0) {
      std::fprintf(stderr, "our download failed\n");
      return 1;
    }
    ours.push_back(Seconds(Clock::now() - t0));
    long peak_kib = 0;
    if (!(std::ifstream(out_file) >> peak_kib)) {
      std::fprintf(stderr, "the download did not report its peak memory\n");
      return 1;
    }
    std::filesystem::remove(out_file);
    peaks_mib.push_back(peak_kib / 1024.0);
    std::filesystem::remove_all(root);
    std::printf("run %d: ours %.3f s, curl+unzip %.3f s, peak resident %.1f MiB\n", i + 1,
                ours.back(), theirs.back(), peaks_mib.back());
  }
  std::printf("median of %d runs: ours %.3f s, curl -o + unzip %.3f s, ratio %.2f\n", runs,
              Median(ours), Median(theirs), Median(ours) / Median(theirs));
  std::printf("peak resident memory of our download: largest %.1f MiB, median %.1f MiB\n",
              *std::max_element(peaks_mib.begin(), peaks_mib.end()), Median(peaks_mib));
  return 0;
}
