#include "middleware/middleware.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <latch>
#include <utility>

#include "lib/core/contracts/context.h"
#include "lib/core/contracts/task_pool.h"
#include "lib/core/log/http_log.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/timefmt.h"

namespace tarvo::middleware {
namespace {

// Longer waits are clamped so that adding them to the clock cannot overflow; ten years is
// forever for one request.
constexpr std::int64_t kLongestWatchSeconds = 10LL * 365 * 24 * 3600;

// Stops the watcher and waits for it, also when the handler throws.
class Watcher {
 public:
  Watcher(Context::CancelFunc stop, std::shared_ptr<std::latch> finished)
      : stop_(std::move(stop)), finished_(std::move(finished)) {}
  ~Watcher() {
    stop_();
    if (finished_) finished_->wait();
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  Context::CancelFunc stop_;
  std::shared_ptr<std::latch> finished_;
};

}  // namespace

MwOptions New(const config::InstallerConfig& cfg) {
  MwOptions o;
  const auto section = cfg.GetCopyCurrentSdkConfig();
  o.timeout = section ? section->ReadTimeout : 0;
  if (o.timeout <= 0) o.timeout = kDefaultReadTimeout;
  return o;
}

server::Handler Cover(server::Handler f, const std::vector<server::Middleware>& m) {
  for (auto it = m.rbegin(); it != m.rend(); ++it) f = (*it)(std::move(f));
  return f;
}

server::Handler Logging(server::Handler next) {
  return [next = std::move(next)](server::ResponseWriter& w, const server::Request& r) {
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

server::Handler MwOptions::Abort(server::Handler next) const {
  return [next = std::move(next), timeout = timeout](server::ResponseWriter& w,
                                                     const server::Request& r) {
    // The request's context ends only after the handler returns, so the watcher waits on a
    // child that is also ended when `next` returns: the layer can then wait for the watcher.
    auto [watch_ctx, stop] = Context::WithCancel(r.ctx());
    auto finished = std::make_shared<std::latch>(1);
    try {
      // A pooled thread: starting a thread for every request would cost more than the request.
      SharedTaskPool().Run([watch_ctx, body = r.body, timeout, finished] {
        struct DoneOnExit {
          std::latch& done;
          ~DoneOnExit() { done.count_down(); }
        } done_on_exit{*finished};
        const auto wait =
            std::chrono::seconds(std::clamp<std::int64_t>(timeout, 0, kLongestWatchSeconds));
        if (!watch_ctx.WaitFor(wait)) {
          log::Infof("Connection timeout of {} seconds exceeded. Cleaning up.", timeout);
        }
        body->Close();
      });
    } catch (const std::system_error& e) {
      log::Errorf("request watchdog, starting the watcher, error: {}", e.what());
      finished.reset();
    }
    Watcher watcher(std::move(stop), std::move(finished));
    next(w, r);
  };
}

}  // namespace tarvo::middleware
