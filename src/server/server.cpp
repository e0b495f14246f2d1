#include "server/server.h"

#include <boost/asio/signal_set.hpp>

#include "app/container.h"
#include "app/router.h"
#include "lib/core/build/settings.h"
#include "lib/core/log/http_log.h"
#include "lib/core/log/log.h"
#include "lib/core/runtime/task.h"
#include "lib/core/utils/scope_exit.h"
#include "lib/microservice/certs/tls.h"
#include "log/log_init.h"
#include "models/secure_channel.h"
#include "server/auto_install.h"
#include "server/auto_update.h"
#include "server/command_channel.h"
#include "server/version_check.h"
#include "services/self_update.h"

namespace tarvo::server {

Status Server::Run() {
  auto [daemon_ctx, cancel] = Context::WithCancel(Context());
  utils::ScopeExit cancel_on_exit(cancel);

  daemon_ctx_ = daemon_ctx;
  auto installer =
      app::ServiceContainer().InjectInstallerController(daemon_ctx, cfg_, cancel, platform_);
  installer_ = installer;
  // A version change that a crash cut short is finished or undone before anything is served.
  installer->Service().RepairInterruptedChanges(daemon_ctx);
  // The cloud command channel: finds the broker, then serves its commands until the end.
  CommandChannel commands(installer->Service());
  commands.Start(daemon_ctx);
  auto router = app::MuxRouter().InitRouter(daemon_ctx, installer);
  if (!router) {
    log::Errorf("{}", router.error());
    return Fail(router.error());
  }
  const std::shared_ptr<const build::Settings>& settings = platform_->settings;
  auto body_limit = build::ParseByteCount("MaxRequestBodyBytes", settings->MaxRequestBodyBytes);
  if (!body_limit) return Fail(body_limit.error());

  // Configuration reload: hourly, or at once after the installer's own file was saved.
  BackgroundTask reload("configuration reload");
  reload.Start(daemon_ctx, [cfg = cfg_](const Context& ctx) {
    cfg->UpdatePeriodically(ctx, config::kRepeatEvery);
  });

  // Update scheduler: hourly checks of the schedule, and at once on a schedule change.
  AutoUpdateServices scheduler(cfg_, UpdateOperations::Of(installer->Service()),
                               config::kRepeatEvery);
  scheduler.Start(daemon_ctx);

  // Maintenance once per start, one step after another.
  BackgroundTask maintenance("start-up maintenance");
  maintenance.Start(daemon_ctx, [installer](const Context& ctx) {
    services::RemoveOldVersions();
    AutoInstallServices(ctx, installer->Service());
    installer->Service().ServicesAwakening(ctx);
  });

  auto sdk = cfg_->GetSdkConfig();
  auto srv = cfg_->SrvCfg();
  const std::string port = srv->Port.String();

  httpserver::ServerOptions options;
  options.addr = httpserver::ListenAddress(settings->ListenHost, port);
  options.read_timeout = std::chrono::seconds(sdk->ReadTimeout);
  options.write_timeout = std::chrono::seconds(sdk->WriteTimeout);
  options.handler = app::AsHandler(*router);
  options.blocks = [mux = *router](const httpserver::Request& r) { return mux->Blocks(r); };
  options.overloaded = controllers::overloadedHandler;
  options.runtime = &runtime_;
  options.max_body_bytes = *body_limit;
  options.body_too_large = [](httpserver::ResponseWriter& w, const httpserver::Request&) {
    controllers::errorHandler(w, Error::New("http: request body too large"));
  };
  options.base_context = [cfg = cfg_, ctx = daemon_ctx] {
    return log::WithProduction(ctx, cfg->SrvCfg()->Production);
  };
  controller_ = std::make_shared<httpserver::Controller>(
      std::make_shared<httpserver::HttpServer>(std::move(options)), kGracefulTimeout);

  // Nothing is served before the keystore refresh has brought a fresh keystore or given up
  // on the cloud (its third failed attempt).
  models::SecureChannel gate;
  AutoUpdateCerts refresh(gate, *this, settings, KeystorePath(srv->KeystoreParentPath));
  refresh.Start(daemon_ctx);
  {
    // The server takes the stop signals once it serves. Before that, a stop signal ends the
    // wait and the daemon, as a graceful stop would, instead of killing the process.
    auto early_stop = std::make_shared<boost::asio::signal_set>(runtime_.Io());
    for (int sig : httpserver::kStopSignals) early_stop->add(sig);
    early_stop->async_wait([early_stop, cancel](boost::system::error_code ec, int) {
      if (!ec) cancel();
    });
    gate.Wait(daemon_ctx);
    boost::system::error_code ignored;
    early_stop->cancel(ignored);
  }
  if (!daemon_ctx.Err().ok()) {
    log::Info("stop signal before serving: the installer ends");
    return {};
  }

  if (srv->SSLEnable) {
    if (auto st = updateTLS(); !st) {
      cancel();  // ends the refresh's work under way before its task is joined
      return Fail(st.error());
    }
  }

  // The daily check of the installer version the vendor wants running.
  VersionCheck version_check(settings, cfg_,
                             [installer](const Context& ctx, const models::InstallerRequest& req) {
                               return installer->Service().Update(ctx, req);
                             });
  version_check.Start(daemon_ctx);

  Status result = controller_->Start();
  // In-flight requests get the graceful time-out to finish; then the daemon's context ends
  // what is left, and every task started from it.
  controller_->WaitDrained();
  cancel();
  return result;
}

Status Server::updateTLS() {
  std::lock_guard lock(tls_mu_);
  auto srv = cfg_->SrvCfg();
  const build::Settings& s = *platform_->settings;
  auto present = [](const std::string& v) { return build::IsPresent(v) ? v : std::string(); };
  auto tls = certs::NewTlsConfig(
      certs::NewTlsConfigParams{.SSLEnable = srv->SSLEnable,
                                .KeystoreParentPath = KeystorePath(srv->KeystoreParentPath),
                                .SecretKey = KeystorePassPhrase(s),
                                .CertFileName = srv->SSLCertPath,
                                .KeyFileName = srv->SSLKeyPath,
                                .CertFS = nullptr,
                                .LocalHostName = s.LocalHostName,
                                .CertContent = present(s.CertContent),
                                .CertPrivateKey = present(s.CertPrivateKey)});
  if (!tls) return Fail(tls.error());
  if (installer_) installer_->SetTlsConfig(*tls);
  if (controller_) controller_->SetTLSConfig(*tls);
  return {};
}

void Server::Restart() {
  std::lock_guard lock(restart_mu_);
  if (cfg_->SrvCfg()->SSLEnable) {
    if (auto st = updateTLS(); !st) {
      log::Error(st.error());
      return;
    }
  }
  if (controller_ && controller_->IsRunning()) controller_->Restart();
  if (installer_) {
    if (Status err = installer_->Service().RestartAllServices(daemon_ctx_); !err.ok()) {
      log::Error{err.error()};
    }
  }
}

void Run(std::shared_ptr<config::InstallerConfig> cfg, Runtime& runtime,
         std::shared_ptr<const platform::Platform> platform) {
  logsetup::Init(*cfg, "server");
  Server server(std::move(cfg), runtime, std::move(platform));
  if (auto st = server.Run(); !st) log::Errorf("{}", st.error());
}

}  // namespace tarvo::server
