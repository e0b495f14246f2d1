// The daemon: the startup sequence of the background tasks and the local HTTP(S) server.
#pragma once

#include <memory>
#include <mutex>

#include "config/installer_config.h"
#include "controllers/installer_controller.h"
#include "core/platform/platform.h"
#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"
#include "lib/core/runtime/runtime.h"
#include "lib/microservice/server/controller.h"
#include "server/keystore_refresh.h"

namespace tarvo::server {

inline constexpr std::chrono::seconds kGracefulTimeout{5};

class Server final : public KeystoreUser {
 public:
  Server(std::shared_ptr<config::InstallerConfig> cfg, Runtime& runtime,
         std::shared_ptr<const platform::Platform> platform)
      : cfg_(std::move(cfg)), runtime_(runtime), platform_(std::move(platform)) {}

  // Runs the startup sequence and serves until a stop signal; the error of a failed start or
  // of serving.
  Status Run();
  // With TLS enabled, rebuilds the TLS settings (a failure is logged and ends the restart);
  // then restarts the HTTP server in place when it serves, and the managed services. Called by
  // the keystore refresh; one restart at a time.
  void Restart() override;

  // (Re)builds the TLS settings from the configuration and the installation's settings and
  // stores them in the HTTP controller and the server controller; on error the settings in use
  // stay. One build at a time, so the settings stored last are built from the newest files.
  Status updateTLS();

 private:
  std::shared_ptr<config::InstallerConfig> cfg_;
  Runtime& runtime_;
  std::shared_ptr<const platform::Platform> platform_;
  Context daemon_ctx_;
  std::shared_ptr<controllers::InstallerController> installer_;
  std::shared_ptr<httpserver::Controller> controller_;
  std::mutex restart_mu_;  // one Restart at a time
  std::mutex tls_mu_;      // one updateTLS at a time
};

// Runs the daemon on `runtime` and `platform` until the HTTP server stops; errors are logged.
void Run(std::shared_ptr<config::InstallerConfig> cfg, Runtime& runtime,
         std::shared_ptr<const platform::Platform> platform);

}  // namespace tarvo::server
