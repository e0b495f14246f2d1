// Handlers of the installer's own information, relayed requests, log shipping and the account.
#include "controllers/installer_controller.h"
#include "lib/core/log/http_log.h"
#include "lib/core/log/log.h"
#include "lib/core/sendlog/sendlog.h"
#include "lib/core/utils/gojson.h"
#include "lib/microservice/certs/tls.h"

namespace tarvo::controllers {
namespace {

// Caps the memory for one relayed body, whatever its length. If each read fills the buffer, a body
// of 150,000 bytes passes in pieces of 65,536, 65,536 and 18,928 bytes.
constexpr std::size_t kRelayBuffer = 64 * 1024;

// Passes a relayed answer through: its header fields, then its body as it arrives, with
// status 200.
void returnFile(ResponseWriter& w, const models::HttpResponse& resp) {
  // The relayed fields replace those already set on the writer under the same name, while repeated
  // values of one field are all kept. The canonical key makes names that differ only in case meet
  // in one entry.
  for (const auto& [name, values] : resp.Headers) {
    std::string key = httpserver::CanonicalHeaderKey(name);
    w.Header().Del(key);
    for (const auto& v : values) w.Header().Add(key, v);
  }
  // Header fields must be in place before this call, and the body may only follow it. The relayed
  // status itself is not passed on.
  w.WriteHeader(200);
  if (!resp.HttpBody) return;
  std::string buf(kRelayBuffer, '\0');
  for (;;) {
    auto n = resp.HttpBody->Read(buf);
    if (!n) {
      resp.HttpBody->Close();
      return errorHandler(w, n.error());
    }
    // A read of zero bytes marks the end of the body. Each way out of this loop closes the body,
    // and a new exit has to do the same.
    if (*n == 0) break;
    if (Status st = w.Write(std::string_view(buf.data(), *n)); !st) {
      resp.HttpBody->Close();
      return errorHandler(w, st.error());
    }
  }
  resp.HttpBody->Close();
}

}  // namespace

// Falls back to an empty object when the service fails or returns no record, so callers always get
// an object to which they can add keys.
gojson::Json InstallerController::ServiceInfoRecord() const {
  auto reply = service_->ServiceInfo(certs::CertificatesInfo(TlsConfig().get()));
  return reply && reply->ServiceInfo ? *reply->ServiceInfo : gojson::Json::object();
}

// The request comes from the body, decoded with the pass phrase, while the query parameters are
// handed to the service separately.
void InstallerController::SendLogs(ResponseWriter& w, const Request& r) {
  log::Info("SendLogs request");
  auto req = getInstallerRequest(r, PassPhrase());
  if (!req) return errorHandler(w, req.error());
  auto reply = service_->SendLogs(r.ctx(), *req, r.Query());
  if (!reply) return errorHandler(w, reply.error());
  respond(w, std::move(*reply));
}

void InstallerController::ServiceInfo(ResponseWriter& w, const Request& r) {
  log::Info("ServiceInfo request");
  models::InstallerResponse reply;
  reply.ServiceInfo = ServiceInfoRecord();
  respond(w, std::move(reply));
}

void InstallerController::ServiceTestConnection(ResponseWriter& w, const Request& r) {
  log::Info("ServiceTestConnection request");
  gojson::Json record = ServiceInfoRecord();
  auto extra = service_->TestConnection(r.ctx());
  // A failed test answers with the error alone; the record gathered above is dropped.
  if (!extra) return errorHandler(w, extra.error());
  record["additionalData"] = extra->ToJson();
  models::InstallerResponse reply;
  reply.ServiceInfo = std::move(record);
  respond(w, std::move(reply));
}

void InstallerSendLogs(ResponseWriter&, const Request&) {
  log::Info("InstallerSendLogs request");
  // The retired upload always fails; the recovery layer answers with its text.
  if (Status st = sendlog::SendLogToAws(); !st) throw st.error();
}

void InstallerController::PostMakeHttpRequest(ResponseWriter& w, const Request& r) {
  log::Info("PostMakeHttpRequest request");
  auto req = getInstallerRequest(r, PassPhrase());
  if (!req) return errorHandler(w, req.error());
  auto relayed = service_->MakeHttpRequest(*req);
  if (!relayed) return errorHandler(w, relayed.error());
  // The caller picks the form of the answer. With `ReceiveFile` the relayed body is streamed as it
  // is; otherwise the whole relayed answer is wrapped in the usual installer reply.
  if (req->Request && req->Request->ReceiveFile) {
    if (!relayed->HttpBody) {
      // Only 2xx answers carry a body; there is nothing to pass through.
      return errorHandler(w, Errorf("the service answered {}", relayed->Status));
    }
    return returnFile(w, *relayed);
  }
  models::InstallerResponse reply;
  reply.HttpResp = std::move(*relayed);
  respond(w, std::move(reply));
}

void InstallerController::PostLogin(ResponseWriter& w, const Request& r) {
  log::Info("PostLogin request");
  models::InstallerRequest req;
  // The body is optional: without one, the service gets a request with no credentials. Decoding is
  // skipped because an empty body has nothing to decode.
  if (r.body->Size() > 0) {
    auto decoded = getInstallerRequest(r, PassPhrase());
    if (!decoded) return errorHandler(w, decoded.error());
    req = std::move(*decoded);
  }
  // A login never passes on these two values, even if the body has them; `PostRegisterDevice` is
  // the handler that supplies them.
  if (req.Creds) {
    req.Creds->PosId.clear();
    req.Creds->WarehouseId.clear();
  }
  // The level is tested first so that the request text is not built on every login when it would
  // not be logged.
  if (log::IsDebugLevel()) log::Debugf("Installer request: {}", log::Capped(req.String()));
  auto reply = service_->Login(req);
  if (!reply) return errorHandler(w, reply.error());
  respond(w, std::move(*reply));
}

void InstallerController::PostRegisterDevice(ResponseWriter& w, const Request& r) {
  log::Info("PostRegisterDevice request");
  // A header of a required name counts as the parameter.
  const sendlog::Params params = sendlog::GetParams(r, true);
  // Runs before the request is built, so registration is not attempted unless the check of the
  // four names passes. The values come from parameters or headers, not from a decoded installer
  // request.
  if (Status st =
          sendlog::CheckParams(params, true, {"clientCode", "sessionKey", "warehouseId", "posId"});
      !st) {
    return errorHandler(w, st.error());
  }
  models::InstallerRequest req;
  req.Creds = std::make_unique<models::Credentials>();
  req.Creds->PosId = sendlog::GetValueFromParams(params, "posId", true);
  req.Creds->ClientCode = sendlog::GetValueFromParams(params, "clientCode", true);
  req.Creds->WarehouseId = sendlog::GetValueFromParams(params, "warehouseId", true);
  req.Creds->SessionKey = sendlog::GetValueFromParams(params, "sessionKey", true);
  auto reply = service_->RegisterDevice(r.ctx(), req);
  if (!reply) return errorHandler(w, reply.error());
  // The service's reply serves only as a sign of success; its contents are not returned to the
  // client.
  respond(w, std::nullopt);
}

void InstallerController::GetCredentials(ResponseWriter& w, const Request& r) {
  log::Info("GetCredentials request");
  auto reply = service_->GetCurrentCredentials();
  if (!reply) return errorHandler(w, reply.error());
  respond(w, std::move(*reply));
}

}  // namespace tarvo::controllers
