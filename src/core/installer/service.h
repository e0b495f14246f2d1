// The control object of one managed service (or of the installer's own system service): made
// from a descriptor for one operation, it issues launch-daemon commands and reports status.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/installer/command_runner.h"
#include "core/installer/launchd.h"
#include "core/installer/runner.h"
#include "core/installer/service_info.h"
#include "lib/core/contracts/context.h"

namespace tarvo::installer {

// The operations that run launchctl take the caller's context: when it ends, launchctl is
// killed and the operation fails with an error wrapping ctx.Err(). The forms without a context
// run unbounded by any caller (the one-shot command-line modes and tests).
class Service {
 public:
  virtual ~Service() = default;
  virtual const ServiceInfo& Info() const = 0;
  virtual tarvo::Status Install(const Context& ctx) = 0;
  virtual Result<std::vector<std::string>> Logs() = 0;
  // The installer's own service is restarted by ending this process shortly after the call
  // (the launch daemon starts it again); needs the daemon's runtime for the delay, without one
  // nothing is scheduled.
  virtual tarvo::Status Restart(const Context& ctx) = 0;
  virtual tarvo::Status Run() = 0;
  virtual tarvo::Status Start(const Context& ctx) = 0;
  virtual Result<ServiceStatus> Status(const Context& ctx) = 0;
  virtual tarvo::Status Stop(const Context& ctx) = 0;
  virtual std::string String() const = 0;
  virtual tarvo::Status Uninstall(const Context& ctx) = 0;
  virtual tarvo::Status Update(const ServiceInfo& next) = 0;

  tarvo::Status Install() { return Install(Context::Background()); }
  tarvo::Status Restart() { return Restart(Context::Background()); }
  tarvo::Status Start() { return Start(Context::Background()); }
  Result<ServiceStatus> Status() { return Status(Context::Background()); }
  tarvo::Status Stop() { return Stop(Context::Background()); }
  tarvo::Status Uninstall() { return Uninstall(Context::Background()); }
};

// The control object for `info`, running `launchctl` (the LaunchctlPath setting) through
// `commands`; "create service: %s" when it cannot be made.
Result<std::unique_ptr<Service>> NewInstaller(const ServiceInfo& info,
                                              std::shared_ptr<const CommandRunner> commands,
                                              std::string launchctl);

}  // namespace tarvo::installer
