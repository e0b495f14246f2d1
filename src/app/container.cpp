/*
 * Loads the configuration and wires a service and a controller around one shared copy of it, both
 * reached through a single process-wide container.
 */
#include "app/container.h"

#include "services/installer_service.h"

namespace tarvo::app {

std::shared_ptr<config::InstallerConfig> IServiceContainer::InjectConfiguration(
    const build::Settings& settings) {
  return config::InstallerConfig::Init(settings);
}

std::shared_ptr<controllers::InstallerController> IServiceContainer::InjectInstallerController(
    const Context& ctx, std::shared_ptr<config::InstallerConfig> cfg, Context::CancelFunc cancel,
    std::shared_ptr<const platform::Platform> platform) {
  // `cfg` is copied here and moved only in the next statement, because service and controller
  // share it.
  auto service = services::InstallerService::New(ctx, cfg, std::move(cancel), std::move(platform));
  return std::make_shared<controllers::InstallerController>(std::move(service), std::move(cfg));
}

IServiceContainer& ServiceContainer() {
  static IServiceContainer container;
  return container;
}

}  // namespace tarvo::app
