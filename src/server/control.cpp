#include "server/control.h"

#include <cstdio>

#include "lib/core/utils/quote.h"

namespace tarvo::server {

void ControlService(const std::string& action) {
  // The service-control object arrives with the launch-daemon integration; until then every
  // action reports that it cannot be carried out.
  std::printf("control, failed to %s: system-service control is not available in this build, "
              "valid actions: %s",
              action.c_str(),
              utils::QuoteList({"start", "stop", "install", "uninstall", "restart"}).c_str());
  std::fflush(stdout);
}

}  // namespace tarvo::server
