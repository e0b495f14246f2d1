// The installer's own layers of the local API: request logging and the per-request watchdog,
// and `Cover`, which wraps a handler in a list of layers.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "config/installer_config.h"
#include "lib/microservice/server/http.h"

namespace tarvo::middleware {

// The watchdog period when the configuration gives none, in seconds.
inline constexpr std::int64_t kDefaultReadTimeout = 180;

struct MwOptions {
  std::int64_t timeout = kDefaultReadTimeout;  // seconds

  std::chrono::seconds getTimeoutInSec() const { return std::chrono::seconds(timeout); }

  // The watchdog layer: runs `next` on the calling thread under a timer that waits for the
  // first of the request's context ending (or `next` returning) and `timeout` seconds. On the
  // time-out it logs "Connection timeout of N seconds exceeded. Cleaning up."; either way it
  // closes the request body, so a handler still reading it gets an error. The handler itself
  // is not stopped (it sees its request's context), and the timer is gone when the layer
  // returns.
  httpserver::Handler Abort(httpserver::Handler next) const;
};

// The options for `cfg`: the read time-out of a copy of its service section, or
// `kDefaultReadTimeout` when that is 0 or less.
MwOptions New(const config::InstallerConfig& cfg);

// `f` wrapped in `m`, the first layer outermost; `f` itself for an empty list.
httpserver::Handler Cover(httpserver::Handler f, const std::vector<httpserver::Middleware>& m);

// Logs "SERVER request: URI" before and "SERVER response: URI request, elapsed: D" after the
// inner handler, at information level, the URI capped by `log::Capped`; preflights (OPTIONS)
// are not logged.
httpserver::Handler Logging(httpserver::Handler next);

}  // namespace tarvo::middleware
