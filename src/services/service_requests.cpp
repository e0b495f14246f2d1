// Requests to the managed services on this machine: each carries the workstation's session
// credentials as headers.
#include "lib/core/utils/quote.h"
#include "lib/microservice/server/http.h"
#include "lib/microservice/transport/http/logged.h"
#include "services/installer_service.h"

namespace tarvo::services {

tarvo::Status InstallerService::HttpRequestToService(const Context& ctx, const std::string& method,
                                                     const std::string& url,
                                                     const models::Credentials* creds,
                                                     const std::string& body) {
  httpclient::Request req;
  req.network = httpclient::NetworkOf(*platform_->settings);
  req.method = method;
  req.url = url;
  req.body = body;
  req.ctx = ctx;
  req.direct = true;  // a service on this machine
  // A credentialed request is not handed on to another address.
  req.follow_redirects = false;
  if (creds != nullptr) {
    // Only the fields that have a value are sent.
    for (const auto& [name, value] :
         {std::pair<const char*, const std::string&>{"clientCode", creds->ClientCode},
          {"sessionKey", creds->SessionKey},
          {"warehouseId", creds->WarehouseId},
          {"posId", creds->PosId}}) {
      if (value.empty()) continue;
      if (httpclient::IsUnsafeHeaderValue(value)) {
        Error cause = Errorf("invalid value of header {}", utils::Quote(name));
        return WrapErrorf(cause, "create request error: {}", cause);
      }
      req.headers.emplace_back(httpserver::CanonicalHeaderKey(name), value);
    }
  }
  req.headers.emplace_back("Content-Type", "application/json");

  auto answer = httpclient::LoggedDo(std::move(req));
  if (!answer) return Fail(answer.error());
  answer->body->Close();
  if (answer->status_code < 200 || answer->status_code > 299) return Errorf("{}", answer->status);
  return {};
}

}  // namespace tarvo::services
