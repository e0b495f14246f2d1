#include "utils/speed_check.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "lib/core/awss3/download_file.h"
#include "lib/core/build/settings.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/scope_exit.h"

namespace tarvo::checks {

Result<std::string> CheckNetworkSpeedLimit(const Context& ctx, const build::Settings& settings) {
  return CheckNetworkSpeedLimit(ctx, settings, ".");
}

Result<std::string> CheckNetworkSpeedLimit(const Context& ctx, const build::Settings& settings,
                                           const std::string& folder) {
  const auto start = std::chrono::steady_clock::now();
  auto [limited, release] = Context::WithTimeout(ctx, kSpeedTestLimit);
  utils::ScopeExit release_limit([&release] { release(); });

  // A name of its own for each check, so that two checks at once never share a file. The
  // download renames its complete file over this one.
  std::string local = folder + "/testspeed-XXXXXX.bin";
  const int fd = ::mkstemps(local.data(), 4);
  if (fd < 0) return Fail(ErrnoError("open " + local, errno));
  ::close(fd);
  utils::ScopeExit remove_file([&local] { ::unlink(local.c_str()); });

  // The download removes its partial file when the limit cuts it short, so the bytes are
  // counted as they arrive rather than read from the file afterwards.
  std::uint64_t received = 0;
  const std::string key(kSpeedTestKey);
  Status st = awss3::DownloadFile(limited, settings, local, key, {},
                                  [&received](std::size_t n) { received += n; });
  if (!st) {
    log::Debugf("test speed, downloading file, error: {} ({})", st.error().text(),
                fmt::format("s3://{}/{}", settings.AwsDownloadBucket, key));
    if (!st.Is(DeadlineExceeded())) return Fail(st.error());
  }

  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double seconds = std::max(elapsed.count(), 1e-9);
  return fmt::format("{:.2f} KBps", static_cast<double>(received) / seconds / 1024.0);
}

}  // namespace tarvo::checks
