// Handlers of the service life cycle, listings, documents and configuration.
#include <fmt/format.h>

#include "controllers/installer_controller.h"
#include "lib/core/log/log.h"

namespace tarvo::controllers {
namespace {

using Reply = services::Reply;

// An operation without input.
template <typename Op>
void ServeNoInput(const char* name, ResponseWriter& w, Op op) {
  // The request body is never read here, so whatever a client sends to such a route is ignored,
  // and the only error answer comes from the operation itself.
  log::Infof("{} request", name);
  Reply reply = op();
  if (!reply) return errorHandler(w, reply.error());
  respond(w, std::move(*reply));
}

}  // namespace

// Decodes the body, hands the request to `op` and turns the reply into an envelope. A body that
// does not decode is answered with 500, the same as a failed operation, and `op` is then not
// called. The definition sits in this source file, so only handlers defined here can use it.
template <typename Op>
void InstallerController::Serve(const char* name, ResponseWriter& w, const Request& r, Op op) {
  log::Infof("{} request", name);
  auto req = getInstallerRequest(r, PassPhrase());
  if (!req) return errorHandler(w, req.error());
  // `req` is passed as a modifiable lvalue: an `op` may take it by const reference or, as
  // GetConfig does, change it in place.
  services::Reply reply = op(*req);
  if (!reply) return errorHandler(w, reply.error());
  // respond overwrites the status code, status and time, so an operation's own values for these
  // three are lost; the rest of its reply, such as Message, is kept.
  respond(w, std::move(*reply));
}

InstallerController::InstallerController(std::unique_ptr<services::InstallerService> service,
                                         std::shared_ptr<config::InstallerConfig> cfg)
    : service_(std::move(service)), cfg_(std::move(cfg)) {}

// Hands out a shared pointer copied under the lock, so a caller keeps the settings it got alive
// even when SetTlsConfig replaces them meanwhile.
std::shared_ptr<const httpserver::TlsConfig> InstallerController::TlsConfig() const {
  std::lock_guard lock(mu_);
  return tls_;
}

void InstallerController::SetTlsConfig(std::shared_ptr<const httpserver::TlsConfig> tls) {
  std::lock_guard lock(mu_);
  tls_ = std::move(tls);
}

void InstallerController::PostInstall(ResponseWriter& w, const Request& r) {
  // Capturing by reference works because Serve runs the lambda before it returns.
  Serve("PostInstall", w, r, [&](const auto& req) { return service_->Install(r.ctx(), req); });
}

void InstallerController::PostInstallServices(ResponseWriter& w, const Request& r) {
  log::Info("PostInstallServices request");
  // The destructor closes the body on every way out, the early error returns included, and only
  // after the answer has been written.
  struct CloseBody {
    const Request& r;
    ~CloseBody() { r.body->Close(); }
  } close_body{r};
  // One item of the wrong type refuses the whole list before anything is installed. A body of null
  // gives an empty list, which is still passed to InstallServices.
  auto list = decodeInstallerRequestList(r);
  if (!list) return errorHandler(w, list.error());
  Reply reply = service_->InstallServices(r.ctx(), *list);
  if (!reply) return errorHandler(w, reply.error());
  respond(w, std::move(*reply));
}

void InstallerController::PostRemove(ResponseWriter& w, const Request& r) {
  Serve("PostRemove", w, r, [&](const auto& req) { return service_->Remove(r.ctx(), req); });
}

void InstallerController::PostDownload(ResponseWriter& w, const Request& r) {
  Serve("PostDownload", w, r, [&](const auto& req) { return service_->Download(r.ctx(), req); });
}

void InstallerController::PostStart(ResponseWriter& w, const Request& r) {
  log::Info("PostStart request");
  // Unlike the handlers that go through Serve, this one decodes into a request without the
  // prepared credentials record.
  auto req = decodeInstallerRequest(r);
  if (!req) return errorHandler(w, req.error());
  Reply reply = service_->Start(r.ctx(), *req);
  if (!reply) return errorHandler(w, reply.error());
  respond(w, std::move(*reply));
}

void InstallerController::PostRestart(ResponseWriter& w, const Request& r) {
  Serve("PostRestart", w, r, [&](const auto& req) { return service_->Restart(r.ctx(), req); });
}

void InstallerController::PostStop(ResponseWriter& w, const Request& r) {
  Serve("PostStop", w, r, [&](const auto& req) { return service_->Stop(r.ctx(), req); });
}

void InstallerController::PostStatus(ResponseWriter& w, const Request& r) {
  Serve("PostStatus", w, r, [&](const auto& req) { return service_->Status(r.ctx(), req); });
}

void InstallerController::PostList(ResponseWriter& w, const Request& r) {
  Serve("PostList", w, r, [&](const auto& req) { return service_->List(r.ctx(), req); });
}

void InstallerController::GetList(ResponseWriter& w, const Request& r) {
  // Without an entity, List already answers every name once.
  ServeNoInput("GetList", w, [&] { return service_->List(r.ctx(), models::InstallerRequest{}); });
}

void InstallerController::GetConfig(ResponseWriter& w, const Request& r) {
  Serve("GetConfig", w, r, [&](models::InstallerRequest& req) -> Reply {
    // Both names are cleaned before either is stored: "./web" becomes "web", ".././x" becomes
    // ".x", while "a/b" and ".." end in an error. An empty version passes unchanged.
    auto entity = PlainName(req.Desc.Entity, "service name");
    if (!entity) return Fail(entity.error());
    auto version = PlainName(req.Desc.Version, "version");
    if (!version) return Fail(version.error());
    req.Desc.Entity = *entity;
    req.Desc.Version = *version;
    return service_->Config(r.ctx(), req);
  });
}

void InstallerController::PostConfig(ResponseWriter& w, const Request& r) {
  Serve("PostConfig", w, r, [&](const models::InstallerRequest& req) -> Reply {
    Reply reply = service_->SaveConfig(r.ctx(), req);
    // A failed save is returned as it is, so the service is never restarted after one.
    if (!reply || !req.RestartService) return reply;
    Reply restarted = service_->Restart(r.ctx(), req);
    if (restarted) {
      reply->Message += ", and the service was restarted";
    } else {
      // The configuration is already saved at this point, so a failed restart still gives the
      // success envelope with 200; only the message text tells the client about it.
      reply->Message +=
          ", but the service restart operation ended with an error: " + restarted.error().text();
    }
    return reply;
  });
}

void InstallerController::GetReadme(ResponseWriter& w, const Request& r) {
  Serve("GetReadme", w, r, [&](const auto& req) { return service_->Readme(req); });
}

void InstallerController::GetDescription(ResponseWriter& w, const Request& r) {
  Serve("GetDescription", w, r, [&](const auto& req) { return service_->Description(req); });
}

void InstallerController::GetInfo(ResponseWriter& w, const Request& r) {
  ServeNoInput("GetInfo", w, [&] { return service_->Info(r.ctx(), false); });
}

void InstallerController::GetLogs(ResponseWriter& w, const Request& r) {
  Serve("GetLogs", w, r, [&](const auto& req) { return service_->Logs(req); });
}

void InstallerController::GetUpdate(ResponseWriter& w, const Request& r) {
  ServeNoInput("GetUpdate", w, [&] { return service_->SelfUpdate(r.ctx()); });
}

void InstallerController::PostUpdate(ResponseWriter& w, const Request& r) {
  log::Info("PostUpdate request");
  // Written out instead of using Serve because both errors get a prefix that tells a decoding
  // failure from a failed update.
  auto req = getInstallerRequest(r, PassPhrase());
  if (!req) {
    return errorHandler(
        w, Errorf("update request, decode data, unmarshal json error: {}", req.error().text()));
  }
  Reply reply = service_->Update(r.ctx(), *req);
  if (!reply) {
    return errorHandler(w,
                        Errorf("update request, update operation error: {}", reply.error().text()));
  }
  respond(w, std::move(*reply));
}

void InstallerController::GetServicesList(ResponseWriter& w, const Request& r) {
  // `r` is needed only for its context, which the operation receives.
  ServeNoInput("GetServicesList", w, [&] { return service_->LocalServiceList(r.ctx()); });
}

}  // namespace tarvo::controllers
