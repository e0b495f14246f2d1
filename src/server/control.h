// Control of the installer's own system service from the command line.
#pragma once

#include <memory>
#include <string>

#include "core/installer/service.h"
#include "core/platform/platform.h"

namespace tarvo::server {

// Runs one action on a control object; "control, failed to %s %v: %v" on failure.
Status Control(installer::Service& s, const std::string& action);

// Runs the control action named by `action` ("start", "stop", "install", "uninstall",
// "restart") on the installer's own service of `platform` and prints the outcome.
void ControlService(const std::string& action, const platform::Platform& platform);

}  // namespace tarvo::server
