// Auto-install at start: every service that the installer configuration names
// (`InstallServices`) and that is not present is downloaded, installed and started in its
// newest version.
#pragma once

#include "config/service_config.h"
#include "lib/core/contracts/context.h"
#include "models/installer_request.h"
#include "services/installer_service.h"

namespace tarvo::server {

// `autoInstallServices`: checks the configured services of the current configuration.
void AutoInstallServices(const Context& ctx, services::InstallerService& service);

// `checkServices`: checks each configured entry in order; an ended context stops before the
// next entry.
void CheckServices(const Context& ctx, services::InstallerService& service,
                   const config::ServiceConfig& section);

// `performingAction`: a present service (its status answers "OK", running or stopped) is left
// as it is; otherwise the newest version of the repository is downloaded, installed and
// started. Every failure is logged and ends the handling of this one service.
void PerformingAction(const Context& ctx, services::InstallerService& service,
                      models::InstallerRequest req);

}  // namespace tarvo::server
