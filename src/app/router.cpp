/*
 * Turns a fixed table of API rows into a finished Mux. InitRouter takes the options from the
 * controller's configuration, wraps each row's handler in the same middleware layers and adds the
 * rows in table order, followed by the documentation route, which gets no layers. The controller,
 * its configuration and its platform settings must exist before the call, as they are dereferenced
 * right away.
 */
#include "app/router.h"

#include "docs/viewer.h"
#include "lib/microservice/middleware/cors.h"
#include "lib/microservice/middleware/recovery.h"
#include "middleware/middleware.h"

namespace tarvo::app {
namespace {

using C = controllers::InstallerController;

}  // namespace

const std::vector<RouteRow>& RouteTable() {
  // Handlers are stored as pointers to member functions, so the table needs no controller and can
  // be built once. A null handler marks the row served by a free function, and a final false marks
  // a handler that may run on the I/O thread.
  static const std::vector<RouteRow> kTable = {
      {"POST", "/api/v1/install", "Install, start and verify that it's running", &C::PostInstall},
      {"POST", "/api/v1/installServices", "Download, install, start and verify services",
       &C::PostInstallServices},
      {"POST", "/api/v1/remove", "Remove", &C::PostRemove},
      {"POST", "/api/v1/download", "Update by downloading from Amazon S3", &C::PostDownload},
      {"POST", "/api/v1/start", "Start", &C::PostStart},
      {"POST", "/api/v1/restart", "Restart", &C::PostRestart},
      {"POST", "/api/v1/stop", "Stop", &C::PostStop},
      {"POST", "/api/v1/status", "Status", &C::PostStatus},
      {"POST", "/api/v1/list", "List available builds versions", &C::PostList},
      {"GET", "/api/v1/list", "List available builds name", &C::GetList},
      {"POST", "/api/v1/config/get", "Config", &C::GetConfig},
      {"POST", "/api/v1/config/save", "Save config", &C::PostConfig},
      {"POST", "/api/v1/readme", "Config", &C::GetReadme},
      {"POST", "/api/v1/description", "Description", &C::GetDescription},
      {"GET", "/api/v1/info", "Info about installer and installed integrations", &C::GetInfo},
      {"POST", "/api/v1/logs", "Get today logs of the service", &C::GetLogs},
      {"GET", "/api/v1/update", "Self update", &C::GetUpdate},
      {"POST", "/api/v1/update", "Service update", &C::PostUpdate},
      {"POST", "/api/v1/sendlog", "Service send logs", &C::SendLogs},
      {"GET", "/api/v1/service/info", "Service info", &C::ServiceInfo, false},
      {"GET", "/api/v1/service/testConnection", "Test connection", &C::ServiceTestConnection},
      {"GET", "/api/v1/service/sendlog", "Installer send logs", nullptr},
      {"GET", "/api/v1/service/list", "List of running services", &C::GetServicesList},
      {"POST", "/api/v1/request", "Perform HTTP request", &C::PostMakeHttpRequest},
      {"POST", "/api/v1/createSession", "Perform Login request to Tarvo API", &C::PostLogin},
      {"POST", "/api/v1/registerDevice", "Perform register device in PAVO", &C::PostRegisterDevice},
      {"GET", "/api/v1/credentials", "Get current credentials", &C::GetCredentials},
      {"GET", "/api/v1/progress", "Progress of long operations", &C::GetProgress, false},
  };
  return kTable;
}

Result<std::shared_ptr<const Mux>> IMuxRouter::InitRouter(
    const Context& ctx, const std::shared_ptr<controllers::InstallerController>& controller) {
  middleware::MwOptions options = middleware::New(*controller->Cfg());
  // The same layers serve every row. The lambda holds its own copy of `options`, because the local
  // variable is gone once this function returns.
  std::vector<httpserver::Middleware> layers = {
      middleware::Logging,
      httpserver::middleware::RouteCORSMiddleware(
          controller->Service().Platform().settings->VendorWebDomain),
      httpserver::middleware::RouteRecoveryMiddleware,
      [options](httpserver::Handler next) { return options.Abort(std::move(next)); },
  };
  auto mux = std::make_shared<Mux>();
  for (const RouteRow& row : RouteTable()) {
    // This default stays in place for a row with a null handler, such as
    // "/api/v1/service/sendlog".
    httpserver::Handler handler = controllers::InstallerSendLogs;
    if (row.handler != nullptr) {
      // Each handler holds a shared pointer to the controller, which therefore lives at least as
      // long as the router.
      handler = [controller, method = row.handler](httpserver::ResponseWriter& w,
                                                   const httpserver::Request& r) {
        ((*controller).*method)(w, r);
      };
    }
    // OPTIONS is added to every row so that a preflight reaches the CORS layer instead of ending
    // in a 405. Where two rows share a path, as with "/api/v1/list", the first one takes the
    // preflight; both have the same layers.
    mux->Handle(Route{.name = row.name,
                      .methods = {row.method, "OPTIONS"},
                      .path = row.path,
                      .prefix = false,
                      .handler = middleware::Cover(std::move(handler), layers),
                      .blocks = row.blocks});
  }
  // The empty method list accepts any method. As a prefix route it covers everything below
  // "/documentation/", but "/documentation" itself is not redirected and gets a 404.
  mux->Handle(Route{.name = "documentation",
                    .methods = {},
                    .path = "/documentation/",
                    .prefix = true,
                    .handler = docs::ViewerHandler(),
                    .blocks = false});  // served from memory
  // From here on the router is const, so request tasks can share it without a lock.
  return std::shared_ptr<const Mux>(std::move(mux));
}

IMuxRouter& MuxRouter() {
  static IMuxRouter router;
  return router;
}

}  // namespace tarvo::app
