// The service container: builds the configuration and the HTTP controller (which owns the
// service manager) once per process.
#pragma once

#include <memory>

#include "config/installer_config.h"
#include "controllers/installer_controller.h"
#include "lib/core/contracts/context.h"

namespace tarvo::platform {
struct Platform;
}  // namespace tarvo::platform

namespace tarvo::app {

class IServiceContainer {
 public:
  // A freshly loaded installer configuration with the defaults of `settings`.
  std::shared_ptr<config::InstallerConfig> InjectConfiguration(const build::Settings& settings);
  // A controller around a new service manager with the daemon context, the configuration, the
  // daemon's cancel function and the platform.
  std::shared_ptr<controllers::InstallerController> InjectInstallerController(
      const Context& ctx, std::shared_ptr<config::InstallerConfig> cfg, Context::CancelFunc cancel,
      std::shared_ptr<const platform::Platform> platform);
};

// The process's container, made on first use.
IServiceContainer& ServiceContainer();

}  // namespace tarvo::app
