// The local API: the route table bound to the HTTP controller, every route wrapped in the
// middleware chain, and the API document viewer under "/documentation/".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/mux.h"
#include "controllers/installer_controller.h"
#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"

namespace tarvo::app {

// One row of the route table.
struct RouteRow {
  const char* method;
  const char* path;
  const char* name;
  void (controllers::InstallerController::*handler)(httpserver::ResponseWriter&,
                                                    const httpserver::Request&);
  bool blocks = true;  // false: answered on the I/O thread (see `Route::blocks`)
};

// The 27 routes, in table order (row 21, the withdrawn log route, has no controller method).
const std::vector<RouteRow>& RouteTable();

class IMuxRouter {
 public:
  // The router for `controller`, which must outlive it. Never fails in practice.
  Result<std::shared_ptr<const Mux>> InitRouter(
      const Context& ctx, const std::shared_ptr<controllers::InstallerController>& controller);
};

// The process's router builder, made on first use.
IMuxRouter& MuxRouter();

}  // namespace tarvo::app
