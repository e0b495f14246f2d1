#include "middleware/middleware.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "lib/core/contracts/context.h"
#include "lib/core/log/http_log.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/timefmt.h"

namespace tarvo::middleware {
namespace {

// Longer waits are clamped so that adding them to the clock cannot overflow; ten years is
// forever for one request.
constexpr std::int64_t kLongestWatchSeconds = 10LL * 365 * 24 * 3600;

// Ends the watch when the layer returns, also when the handler throws.
struct StopOnExit {
  Context::CancelFunc stop;
  ~StopOnExit() { stop(); }
};

}  // namespace

MwOptions New(const config::InstallerConfig& cfg) {
  MwOptions o;
  const auto section = cfg.GetCopyCurrentSdkConfig();
  o.timeout = section ? section->ReadTimeout : 0;
  if (o.timeout <= 0) o.timeout = kDefaultReadTimeout;
  return o;
}

httpserver::Handler Cover(httpserver::Handler f, const std::vector<httpserver::Middleware>& m) {
  for (auto it = m.rbegin(); it != m.rend(); ++it) f = (*it)(std::move(f));
  return f;
}

httpserver::Handler Logging(httpserver::Handler next) {
  return [next = std::move(next)](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    const bool logged = r.method != "OPTIONS";
    // The target is the client's text, up to the header limit: only its head is logged.
    const std::string target = logged ? log::Capped(r.target) : std::string();
    if (logged) log::Infof("SERVER request: {}", target);
    const auto start = std::chrono::steady_clock::now();
    next(w, r);
    if (logged) {
      log::Infof("SERVER response: {} request, elapsed: {}", target,
                 utils::GoDuration(std::chrono::steady_clock::now() - start));
    }
  };
}

httpserver::Handler MwOptions::Abort(httpserver::Handler next) const {
  return [next = std::move(next), timeout = timeout](httpserver::ResponseWriter& w,
                                                     const httpserver::Request& r) {
    // A timer, not a thread: the watch is a context that ends at the time-out, when the
    // request's context ends, or when `next` returns, whichever comes first.
    const auto wait =
        std::chrono::seconds(std::clamp<std::int64_t>(timeout, 0, kLongestWatchSeconds));
    auto [watch_ctx, stop] = Context::WithTimeout(r.ctx(), wait);
    auto on_end =
        watch_ctx.OnCancel([watch = watch_ctx, request = r.ctx(), body = r.body, timeout] {
          if (Is(watch.Err(), DeadlineExceeded()) && !request.Done()) {
            log::Infof("Connection timeout of {} seconds exceeded. Cleaning up.", timeout);
          }
          body->Close();
        });
    StopOnExit stop_on_exit{stop};
    next(w, r);
  };
}

}  // namespace tarvo::middleware
