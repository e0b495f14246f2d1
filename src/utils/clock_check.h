// Whether the local clock agrees with public time servers: a small SNTP client (RFC 4330) and
// the check that the connection test reports as "time is synchronized".
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"

namespace tarvo::checks {

// The time of one server.
struct TimeAnswer {
  // Server time minus local time, the standard SNTP offset ((t1-t0)+(t2-t3))/2: positive when
  // the local clock is behind.
  std::chrono::nanoseconds offset{0};
  std::chrono::nanoseconds round_trip{0};
  int stratum = 0;
};

// Default bound of one query, resolving the name included.
inline constexpr std::chrono::milliseconds kTimeQueryTimeout{5000};
// A clock within this of a server's time is in sync.
inline constexpr std::chrono::seconds kClockThreshold{1};

// One SNTP request to `server` ("host", "host:port", "[v6]:port"; port 123 by default). Fails
// when no valid reply arrives within `timeout` or `ctx` ends. A reply counts only in server
// mode, with the origin time stamp we sent, a non-zero transmit time, stratum 1 to 15 and a
// synchronised leap indicator.
Result<TimeAnswer> QueryTime(const Context& ctx, const std::string& server,
                             std::chrono::milliseconds timeout = kTimeQueryTimeout);

// `IsLocalTimeSync`: asks every server at the same time and waits for all (each query bounded
// by `timeout`). In list order, the first server that answered with an offset under 1 second
// decides: true. False when no server answered or every answer is 1 second or more away.
bool IsLocalTimeSync(const Context& ctx, const std::vector<std::string>& servers,
                     std::chrono::milliseconds timeout = kTimeQueryTimeout);

}  // namespace tarvo::checks
