// The control object of one managed service (or of the installer's own system service): made
// from a descriptor for one operation, it issues launch-daemon commands and reports status.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/installer/launchd.h"
#include "core/installer/runner.h"
#include "core/installer/service_info.h"

namespace tarvo::installer {

class Service {
 public:
  virtual ~Service() = default;
  virtual const ServiceInfo& Info() const = 0;
  virtual Error Install() = 0;
  virtual Result<std::vector<std::string>> Logs() = 0;
  virtual Error Restart() = 0;
  virtual Error Run() = 0;
  virtual Error Start() = 0;
  virtual Result<ServiceStatus> Status() = 0;
  virtual Error Stop() = 0;
  virtual std::string String() const = 0;
  virtual Error Uninstall() = 0;
  virtual Error Update(const ServiceInfo& next) = 0;
};

// The control object for `info`; "create service: %s" when it cannot be made.
Result<std::unique_ptr<Service>> NewInstaller(const ServiceInfo& info);

}  // namespace tarvo::installer
