// Control of the installer's own system service from the command line.
#pragma once

#include <string>

namespace tarvo::server {

// Runs the control action named by `action` ("start", "stop", "install", "uninstall",
// "restart") on the installer's own service and prints the outcome.
void ControlService(const std::string& action);

}  // namespace tarvo::server
