// Operations whose behaviour arrives with the account, relay and log-shipping work. Until then
// each one fails with a clear text, so the routes that lead to them answer with the error
// envelope instead of a made-up result.
#include "services/installer_service.h"

namespace tarvo::services {
namespace {

Error NotYet(const char* operation) {
  return Errorf("{} is not available in this build of the installer", operation);
}

}  // namespace

Result<models::HttpResponse> InstallerService::MakeHttpRequest(const models::InstallerRequest&) {
  return Fail(NotYet("relaying a request to a service"));
}

Result<models::AdditionalData> InstallerService::TestConnection() {
  return Fail(NotYet("the connection test"));
}

void InstallerService::StartServicesAwakening() {}

void InstallerService::ServicesAwakening(const Context&) {}

tarvo::Status InstallerService::loggerWakeUp(const Context&) {
  return Fail(NotYet("the logger's wake-up"));
}

tarvo::Status InstallerService::metricsCollectorWakeUp(const Context&) {
  return Fail(NotYet("the metrics collector's wake-up"));
}

tarvo::Status InstallerService::UpdateInfoInPavoByMetricsCollector(const Context&) {
  return Fail(NotYet("the change report"));
}

}  // namespace tarvo::services
