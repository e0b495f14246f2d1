/*
 * Performs one command-line action on the installer's own system service. ControlService creates
 * the control object, Control runs the action through RunAction, and a failure is printed to
 * standard output while a success is only logged. Failing to create the object exits the process
 * with code 1, but a failed action returns normally to the caller.
 */
#include "server/control.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lib/core/log/log.h"
#include "lib/core/utils/quote.h"
#include "services/installer_service.h"

namespace tarvo::server {
namespace {

// Serves only the hint printed after a failure; RunAction compares the names itself, so a new
// action has to be added in both places.
const std::vector<std::string>& ControlActions() {
  static const std::vector<std::string> actions = {"start", "stop", "install", "uninstall",
                                                   "restart"};
  return actions;
}

Status RunAction(installer::Service& s, const std::string& action) {
  if (action == "start") return s.Start();
  if (action == "stop") return s.Stop();
  if (action == "install") return s.Install();
  if (action == "uninstall") return s.Uninstall();
  if (action == "restart") return s.Restart();
  return Errorf("control, unknown action {}", action);
}

}  // namespace

Status Control(installer::Service& s, const std::string& action) {
  // The stop before an uninstall is the one failure returned as it is, not wrapped.
  if (action == "uninstall") {
    // If the stop fails, the action ends here and the service stays installed.
    if (Status e = s.Stop(); !e.ok()) return e;
  }
  if (Status e = RunAction(s, action); !e.ok()) {
    return WrapErrorf(e, "control, failed to {} {}: {}", action, s.String(), e);
  }
  log::Infof("control, success: {}", action);
  return {};
}

void ControlService(const std::string& action, const platform::Platform& platform) {
  auto service = services::CreateInstallerService(*platform.settings, platform.commands);
  if (!service) {
    std::printf("selfService, create new installer service, error: %s",
                service.error().text().c_str());
    std::fflush(stdout);
    std::exit(1);
  }
  if (Status e = Control(**service, action); !e.ok()) {
    std::printf("%s, valid actions: %s", e.error().text().c_str(),
                utils::QuoteList(ControlActions()).c_str());
    std::fflush(stdout);
  }
}

}  // namespace tarvo::server
