#include "server/server.h"


#include "app/container.h"
#include "app/router.h"

#include "lib/core/build/settings.h"
#include "lib/core/log/http_log.h"
#include "lib/core/log/log.h"
#include "lib/core/runtime/task.h"
#include "log/log_init.h"
#include "models/secure_channel.h"

namespace tarvo::server {

Status Server::Run() {
  auto [daemon_ctx, cancel] = Context::WithCancel(Context());
  struct CancelOnExit {
    Context::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  auto installer = app::ServiceContainer().InjectInstallerController(daemon_ctx, cfg_, cancel);
  // A version change that a crash cut short is finished or undone before anything is served.
  installer->Service().RepairInterruptedChanges(daemon_ctx);
  auto router = app::MuxRouter().InitRouter(daemon_ctx, installer);
  if (!router) {
    log::Errorf("{}", router.error());
    return Fail(router.error());
  }
  auto body_limit =
      build::ParseByteCount("MaxRequestBodyBytes", build::GetSettings().MaxRequestBodyBytes);
  if (!body_limit) return Fail(body_limit.error());

  // Configuration reload: hourly, or at once after the installer's own file was saved.
  BackgroundTask reload("configuration reload");
  reload.Start(daemon_ctx, [cfg = cfg_](const Context& ctx) {
    cfg->UpdatePeriodically(ctx, config::kRepeatEvery);
  });

  auto sdk = cfg_->GetSdkConfig();
  auto srv = cfg_->SrvCfg();
  const std::string port = srv->Port.String();

  ServerOptions options;
  options.addr = ListenAddress(port);
  options.read_timeout = std::chrono::seconds(sdk->ReadTimeout);
  options.write_timeout = std::chrono::seconds(sdk->WriteTimeout);
  options.handler = app::AsHandler(*router);
  options.blocks = [mux = *router](const Request& r) { return mux->Blocks(r); };
  options.overloaded = controllers::overloadedHandler;
  options.runtime = &runtime_;
  options.max_body_bytes = *body_limit;
  options.body_too_large = [](ResponseWriter& w, const Request&) {
    controllers::errorHandler(w, Error::New("http: request body too large"));
  };
  options.base_context = [cfg = cfg_, ctx = daemon_ctx] {
    return log::WithProduction(ctx, cfg->SrvCfg()->Production);
  };
  controller_ = std::make_shared<Controller>(std::make_shared<HttpServer>(std::move(options)),
                                             kGracefulTimeout);

  // The start-up gate: the keystore refresh opens it after its first update. Until that task
  // exists the gate opens here, so the server starts at once.
  models::SecureChannel gate;
  gate.Close();
  gate.Wait();

  if (srv->SSLEnable) {
    return Fail(Error::New("build TLS config: TLS certificates are not available in this build"));
  }

  Status result = controller_->Start();
  // In-flight requests get the graceful time-out to finish; then the daemon's context ends
  // what is left, and every task started from it.
  controller_->WaitDrained();
  cancel();
  return result;
}

void Server::Restart() {
  if (controller_ && controller_->IsRunning()) controller_->Restart();
}

void Run(std::shared_ptr<config::InstallerConfig> cfg, Runtime& runtime) {
  logsetup::Init(*cfg, "server");
  Server server(std::move(cfg), runtime);
  if (auto st = server.Run(); !st) log::Errorf("{}", st.error());
}

}  // namespace tarvo::server
