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

Reply InstallerService::SendLogs(const models::InstallerRequest&, const QueryValues&) {
  return Fail(NotYet("sending logs"));
}

Reply InstallerService::Login(const models::InstallerRequest&) {
  return Fail(NotYet("the account login"));
}

Reply InstallerService::RegisterDevice(const Context&, const models::InstallerRequest&) {
  return Fail(NotYet("the device registration"));
}

Reply InstallerService::GetCurrentCredentials() { return Fail(NotYet("reading the credentials")); }

Result<models::Credentials> InstallerService::refreshCreds(bool) {
  // A session that has not expired, or credentials that cannot log in, are used as stored;
  // only the login itself is still missing.
  models::Credentials creds = c_->GetSdkConfig()->GetCopyCredentials();
  if (!creds.IsExpired() || models::IsEmpty(&creds, true)) return creds;
  return Fail(NotYet("refreshing the credentials"));
}

tarvo::Status InstallerService::sendRegisterDeviceRequest(const Context&,
                                                          const models::Credentials*) {
  return Fail(NotYet("the device registration"));
}

}  // namespace tarvo::services
