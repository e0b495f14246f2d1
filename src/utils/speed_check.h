// The download speed from the build repository, which the connection test reports as
// `NetworkSpeed`.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/core/build/settings.h"
#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"

namespace tarvo::checks {

// The object that is fetched only to be timed, in the `AwsDownloadBucket` bucket.
inline constexpr std::string_view kSpeedTestKey = "production/installer2_windows_amd64.msi";
// How long the download may run; what arrived by then is measured.
inline constexpr std::chrono::seconds kSpeedTestLimit{5};

// `CheckNetworkSpeedLimit`: downloads the speed test object with `awss3::DownloadFile` (the
// bucket and session of `settings`) for at most 5 seconds into a temporary file of the current
// working folder and returns the bytes that arrived per elapsed second as "%.2f KBps" (KiB). A
// download cut short by the 5 seconds is measured; any other failure (a cancelled `ctx` included)
// is returned. The file is removed on every path. The call is bounded by the 5 seconds and the
// transfer's connect time-out.
Result<std::string> CheckNetworkSpeedLimit(const Context& ctx, const build::Settings& settings);

// The same with the temporary file in `folder`.
Result<std::string> CheckNetworkSpeedLimit(const Context& ctx, const build::Settings& settings,
                                           const std::string& folder);

}  // namespace tarvo::checks
