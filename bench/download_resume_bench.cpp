// A build download broken at 50 %: how much of the file is sent a second time before it is
// complete and verified. From the loopback HTTP mirror (cut by the mirror itself) and, when
// s3rver is installed, from the object store behind a relay that cuts the connection.
//
//   build/bench/download_resume_bench [size_mb=100] [runs=3]
//
// Reports, per run and source, the bytes sent again as a share of the file (target: at most
// 55 %; starting again from zero would send the first half again, 50 %, plus nothing gained)
// and the time of the whole download. Exits 1 above the target.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "core/buildinst/download.h"
#include "lib/core/build/settings.h"
#include "testutil/mirror_server.h"
#include "testutil/s3rver.h"
#include "testutil/tcp_relay.h"
#include "testutil/tempdir.h"

namespace {

using namespace tarvo;
using Clock = std::chrono::steady_clock;

std::string Content(std::size_t n) {
  std::mt19937_64 gen(7);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

buildinst::Expectation ExpectationOf(const std::string& file, std::size_t size) {
  auto tag = tarvo::testing::ObjectEtag(file);
  return {.etag = "\"" + tag.value_or("") + "\"", .size = std::to_string(size)};
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 100;
  const int runs = std::max(1, argc > 2 ? std::stoi(argv[2]) : 3);
  const std::size_t size = mib << 20;
  tarvo::testing::TempDir tmp;
  tarvo::testing::WriteFile(tmp / "repo/f.bin", Content(size));
  const auto expect = ExpectationOf(tmp / "repo/f.bin", size);
  const build::Settings mirror_settings;

  double worst = 0;
  tarvo::testing::MirrorServer mirror(tmp / "repo");
  const std::string path = "/bucket/f.bin";
  for (int i = 0; i < runs; ++i) {
    const std::uint64_t before = mirror.BytesSent(path);
    mirror.CutAfter(path, size / 2);
    auto t0 = Clock::now();
    Status st = buildinst::DownloadFile(Context(), mirror_settings, tmp / "out.bin",
                                        mirror.url() + "/f.bin", expect);
    const double secs = Seconds(Clock::now() - t0);
    if (!st.ok()) {
      std::fprintf(stderr, "mirror download failed: %s\n", st.error().text().c_str());
      return 1;
    }
    const double again = static_cast<double>(mirror.BytesSent(path) - before - size) / size;
    worst = std::max(worst, again);
    std::printf("mirror run %d: %zu MiB cut at 50%%, sent again %.3f%% of the file, %.3f s\n",
                i + 1, mib, 100 * again, secs);
  }

  const std::string program = tarvo::testing::S3rverProgram();
  if (program.empty()) {
    std::printf("object store: s3rver is not installed, skipped\n");
  } else {
    tarvo::testing::S3rver s3;
    if (!s3.Start(program, {"tarvo-builds"})) return 1;
    const std::string key = "test/f.bin";
    if (!s3.Put("tarvo-builds", key, tarvo::testing::ReadFile(tmp / "repo/f.bin"))) return 1;
    tarvo::testing::TcpRelay relay(s3.port());
    build::Settings s;
    s.AwsEndpoint = "http://" + relay.address();
    s.AwsAccessKeyId = tarvo::testing::S3rver::kAccessKeyId;
    s.AwsSecretAccessKey = tarvo::testing::S3rver::kSecretAccessKey;
    for (int i = 0; i < runs; ++i) {
      const std::size_t before = relay.BytesToClients();
      relay.CutNextAfter(size / 2);
      auto t0 = Clock::now();
      Status st = buildinst::DownloadFile(Context(), s, tmp / "out.bin", "s3://tarvo-builds/" + key,
                                          expect);
      const double secs = Seconds(Clock::now() - t0);
      if (!st.ok()) {
        std::fprintf(stderr, "object-store download failed: %s\n", st.error().text().c_str());
        return 1;
      }
      // Header bytes of both answers count as sent again here.
      const double again =
          static_cast<double>(relay.BytesToClients() - before - size) / static_cast<double>(size);
      worst = std::max(worst, again);
      std::printf(
          "object store run %d: %zu MiB cut at 50%%, sent again %.3f%% of the file, %.3f s\n",
          i + 1, mib, 100 * again, secs);
    }
  }
  std::printf("largest share sent again: %.3f%% (target: at most 55%%)\n", 100 * worst);
  return worst <= 0.55 ? 0 : 1;
}
