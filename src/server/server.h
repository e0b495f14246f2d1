// The daemon: the startup sequence of the background tasks and the local HTTP(S) server.
#pragma once

#include <memory>

#include "config/installer_config.h"
#include "lib/core/errors/error.h"
#include "lib/core/runtime/runtime.h"
#include "lib/microservice/server/controller.h"

namespace tarvo::server {

inline constexpr std::chrono::seconds kGracefulTimeout{5};

class Server {
 public:
  Server(std::shared_ptr<config::InstallerConfig> cfg, Runtime& runtime)
      : cfg_(std::move(cfg)), runtime_(runtime) {}

  // Runs the startup sequence and serves until a stop signal; the error of a failed start or
  // of serving.
  Status Run();
  // Reloads TLS, restarts the HTTP server in place and restarts the managed services.
  void Restart();

 private:
  std::shared_ptr<config::InstallerConfig> cfg_;
  Runtime& runtime_;
  std::shared_ptr<Controller> controller_;
};

// Runs the daemon on `runtime` until the HTTP server stops; errors are logged.
void Run(std::shared_ptr<config::InstallerConfig> cfg, Runtime& runtime);

}  // namespace tarvo::server
