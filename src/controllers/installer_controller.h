// The HTTP controller of the local API: one handler per route. Each handler logs that it was
// called, reads its input, calls one operation of the service manager and writes either the
// operation's reply in the success envelope or the error envelope (HTTP 500).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "config/installer_config.h"
#include "lib/core/errors/error.h"
#include "lib/core/progress/progress.h"
#include "lib/core/utils/gojson.h"
#include "lib/microservice/server/http.h"
#include "lib/microservice/server/tls_config.h"
#include "models/installer_request.h"
#include "models/installer_response.h"
#include "services/installer_service.h"

namespace tarvo::controllers {

using httpserver::Request;
using httpserver::ResponseWriter;

class InstallerController {
 public:
  InstallerController(std::unique_ptr<services::InstallerService> service,
                      std::shared_ptr<config::InstallerConfig> cfg);

  // The service manager; every one of its operations is also the controller's.
  services::InstallerService& Service() const { return *service_; }
  services::InstallerService* operator->() const { return service_.get(); }
  const std::shared_ptr<config::InstallerConfig>& Cfg() const { return cfg_; }

  // The local server's current TLS settings, or null (plain HTTP). Takes the controller's lock.
  std::shared_ptr<const httpserver::TlsConfig> TlsConfig() const;
  void SetTlsConfig(std::shared_ptr<const httpserver::TlsConfig> tls);

  void PostInstall(ResponseWriter& w, const Request& r);
  void PostInstallServices(ResponseWriter& w, const Request& r);
  void PostRemove(ResponseWriter& w, const Request& r);
  void PostDownload(ResponseWriter& w, const Request& r);
  void PostStart(ResponseWriter& w, const Request& r);
  void PostRestart(ResponseWriter& w, const Request& r);
  void PostStop(ResponseWriter& w, const Request& r);
  void PostStatus(ResponseWriter& w, const Request& r);
  void PostList(ResponseWriter& w, const Request& r);
  void GetList(ResponseWriter& w, const Request& r);
  void GetConfig(ResponseWriter& w, const Request& r);
  void PostConfig(ResponseWriter& w, const Request& r);
  void GetReadme(ResponseWriter& w, const Request& r);
  void GetDescription(ResponseWriter& w, const Request& r);
  void GetInfo(ResponseWriter& w, const Request& r);
  void GetLogs(ResponseWriter& w, const Request& r);
  void GetUpdate(ResponseWriter& w, const Request& r);
  void PostUpdate(ResponseWriter& w, const Request& r);
  void SendLogs(ResponseWriter& w, const Request& r);
  void ServiceInfo(ResponseWriter& w, const Request& r);
  void ServiceTestConnection(ResponseWriter& w, const Request& r);
  void GetServicesList(ResponseWriter& w, const Request& r);
  void PostMakeHttpRequest(ResponseWriter& w, const Request& r);
  void PostLogin(ResponseWriter& w, const Request& r);
  void PostRegisterDevice(ResponseWriter& w, const Request& r);
  void GetCredentials(ResponseWriter& w, const Request& r);
  // The progress entries (progress.h) as a JSON list of {"service", "step", "bytesReceived",
  // "bytesTotal" (0: not known), "startedAt" (UTC, seconds)}; [] when nothing runs.
  void GetProgress(ResponseWriter& w, const Request& r);

 private:
  // The service-information record of the installer with the certificates in use.
  gojson::Json ServiceInfoRecord() const;
  // The keystore pass phrase (the `C` setting) that request passwords are held with.
  const std::string& PassPhrase() const { return service_->Platform().settings->C; }
  // The common shape of a handler: log, prepare the request, call `op`, answer.
  template <typename Op>
  void Serve(const char* name, ResponseWriter& w, const Request& r, Op op);

  std::unique_ptr<services::InstallerService> service_;
  std::shared_ptr<config::InstallerConfig> cfg_;
  mutable std::mutex mu_;
  std::shared_ptr<const httpserver::TlsConfig> tls_;
};

// The JSON list that GetProgress answers.
gojson::Json ProgressRecord(const std::vector<progress::Entry>& entries);

// The withdrawn log-sending route: always fails, answered by the recovery layer.
void InstallerSendLogs(ResponseWriter& w, const Request& r);

// The success envelope: `resp` (or an empty reply) with httpCode 200, status "OK" and the
// local time as fourteen digits, as compact JSON with status 200.
void respond(ResponseWriter& w, std::optional<models::InstallerResponse> resp);
// The error envelope: httpCode 500, status "FAIL", the local time and the error's text, with
// status 500.
void errorHandler(ResponseWriter& w, const Error& err);
// The error envelope with 503 for a request that the full blocking pool refused.
void overloadedHandler(ResponseWriter& w, const Request& r);

// A request decoded from the body, with a credentials record whose password holder uses
// `pass_phrase` (the keystore pass phrase) and accepts plain text. An empty body or one that is
// not a JSON object is an error with the decoder's text.
Result<models::InstallerRequest> getInstallerRequest(const Request& r,
                                                     const std::string& pass_phrase);
// The body decoded into a new request, without the prepared credentials record.
Result<models::InstallerRequest> decodeInstallerRequest(const Request& r);
// The body decoded as a JSON list of requests (null is an empty list).
Result<std::vector<models::InstallerRequest>> decodeInstallerRequestList(const Request& r);

// Removes every "./" from `value` until none is left; refuses ".." and anything with "/".
Result<std::string> PlainName(std::string value, const char* what);

}  // namespace tarvo::controllers
