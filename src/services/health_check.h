// The watch over a version that a version change has just started: it must stay up under the
// launch daemon and, when its configuration names a port, start accepting connections there,
// within a settle period. A version that fails this is undone like one that did not start.
#pragma once

#include <chrono>
#include <string>

#include "core/installer/command_runner.h"
#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"

namespace tarvo::services {

// The settle period of the HealthSettleMillis setting (its decimal text); zero switches the
// watch off. Error: "invalid HealthSettleMillis setting: %q".
Result<std::chrono::milliseconds> HealthSettlePeriod(const std::string& health_settle_millis);

// True when a TCP connection to 127.0.0.1:`port` is accepted within `bound` (it is closed at
// once).
bool AcceptsConnections(int port, std::chrono::milliseconds bound);

// Watches the launch-daemon job `label` for `settle`, polling `launchctl list` (the program
// `launchctl`, through `commands`) a few times a second: the job must have a process at every look
// and the same one throughout (another PID means it ended and was started again), and when `port` >
// 0 that process must accept a connection on 127.0.0.1:`port` at least once before the period ends.
// Returns as soon as a failure is seen; a healthy service takes the whole period (plus one last
// look). The wait ends early when `ctx` ends (the error wraps ctx.Err()). Errors: "not running
// under the launch daemon", "ended and was started again (pid A, then B)", "not accepting
// connections on 127.0.0.1:PORT after N ms", "launch daemon status: ...".
Status WatchStartedService(const Context& ctx, const installer::CommandRunner& commands,
                           const std::string& launchctl, const std::string& label, int port,
                           std::chrono::milliseconds settle);

}  // namespace tarvo::services
