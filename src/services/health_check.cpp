/*
 * Judges a freshly started service by looking at it repeatedly until a deadline. Each look first
 * asks launchctl for the job's process and then, until it has succeeded once, tries the port. A
 * missing or changed process ends the watch at once, whereas a silent port is only a failure when
 * the time is up. Waiting goes through the context, so cancellation cuts it short.
 */
#include "services/health_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "core/buildinst/files.h"
#include "core/installer/launchd.h"
#include "lib/core/build/settings.h"

namespace tarvo::services {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Between two looks at the job; each look runs launchctl once.
constexpr milliseconds kPollInterval{200};
// One connection attempt: a loopback listener answers at once, so this only bounds a peer
// that drops the handshake.
constexpr milliseconds kConnectBound{250};

milliseconds Remaining(Clock::time_point deadline) {
  // Rounds up, so 0.3 ms left counts as 1 ms and zero means the deadline has really passed.
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(deadline - Clock::now()));
}

Error Cancelled(const Context& ctx) {
  Error err = ctx.Err();
  return WrapErrorf(err, "health check cancelled: {}", err);
}

}  // namespace

Result<std::chrono::milliseconds> HealthSettlePeriod(const std::string& health_settle_millis) {
  auto ms = build::ParseByteCount("HealthSettleMillis", health_settle_millis);
  if (!ms) return Fail(ms.error());
  // Capped at 86400000 ms, which is 24 hours. The cap is applied before the cast, so a huge
  // unsigned value can't turn negative.
  return milliseconds(static_cast<milliseconds::rep>(std::min<std::uint64_t>(*ms, 86400000)));
}

bool AcceptsConnections(int port, milliseconds bound) {
  if (port < 1 || port > 65535) return false;
  buildinst::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  // On a non-blocking socket this error means the handshake is still under way; others are final.
  if (errno != EINPROGRESS) return false;
  pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
  int ready = ::poll(&p, 1, static_cast<int>(bound.count()));
  if (ready != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // A refused connection also makes the socket ready, so readiness alone proves nothing; SO_ERROR
  // holds the real outcome.
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

Status WatchStartedService(const Context& ctx, const installer::CommandRunner& commands,
                           const std::string& launchctl, const std::string& label, int port,
                           milliseconds settle) {
  const Clock::time_point deadline = Clock::now() + settle;
  std::optional<long> first_pid;
  // Without a port there is nothing to probe, so that condition counts as met from the start.
  bool listened = port <= 0;
  for (;;) {
    if (ctx.Done()) return Cancelled(ctx);
    auto jobs = installer::ListJobs(ctx, commands, launchctl);
    if (!jobs) {
      // Cancellation can itself make the launchctl run fail; it is then reported as cancelled, not
      // as a launchctl error.
      if (ctx.Done()) return Cancelled(ctx);
      return WrapErrorf(jobs.error(), "launch daemon status: {}", jobs.error());
    }
    auto job = jobs->find(label);
    // An unknown label and a job without a process both end up as a value of 0 or less, and so as
    // not running.
    long pid = job == jobs->end() ? 0 : job->second;
    if (pid <= 0) return Errorf("not running under the launch daemon");
    if (first_pid && *first_pid != pid) {
      return Errorf("ended and was started again (pid {}, then {})", *first_pid, pid);
    }
    first_pid = pid;
    // The probe gets the time left, within 20 to 250 ms: 3000 ms left gives 250, 90 gives 90, and
    // 0 still gives 20 for the last look.
    if (!listened)
      listened = AcceptsConnections(
          port, std::clamp(Remaining(deadline), milliseconds(20), kConnectBound));
    milliseconds left = Remaining(deadline);
    // Tested after the look, so one look always follows the final wait. With a settle period of
    // 500 ms and instant looks, they fall at 0, 200, 400 and 500 ms.
    if (left.count() == 0) break;
    if (ctx.WaitFor(std::min(kPollInterval, left))) return Cancelled(ctx);
  }
  if (!listened) {
    return Errorf("not accepting connections on 127.0.0.1:{} after {} ms", port, settle.count());
  }
  return {};
}

}  // namespace tarvo::services
