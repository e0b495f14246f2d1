// The workstation's account: login at the vendor's account API, the session kept fresh, the
// credentials answered without the password, and the device registration through the local
// logger service.
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "lib/core/build/settings.h"
#include "lib/core/log/log.h"
#include "lib/microservice/transport/tarvoapi/client.h"
#include "services/installer_service.h"

namespace tarvo::services {
namespace {

constexpr const char* kLoggerService = "logger-ms";
constexpr const char* kDefaultPosName = "Default POS";
// The session is taken to end this long before the account API's own end.
constexpr std::chrono::seconds kExpiryMargin{600};
// The registration request when the caller's context has no deadline of its own.
constexpr std::chrono::seconds kRegisterDeviceTimeout{30};

// Go's time.Now().Add(d): local time.
utils::Timestamp LocalTimeIn(std::chrono::seconds d) {
  // The offset is taken for the future instant rather than for now, so a daylight saving change in
  // between is reflected in the result.
  auto t = std::chrono::system_clock::now() + d;
  return utils::Timestamp::FromSys(t, utils::LocalOffsetSeconds(t));
}

// The user information stored beside the credentials, as the account API's record.
tarvoapi::UserInfo StoredUserInfo(const models::UserInfo& stored) {
  // The session key and length are not filled here; Login sets them afterwards,
  // GetCurrentCredentials does not.
  tarvoapi::UserInfo u;
  u.UserID = stored.UserID;
  u.EmployeeID = stored.EmployeeID;
  u.LoginUrl = stored.LoginUrl;
  return u;
}

}  // namespace

// Picks the point of sale for a register name. A single entry is taken whatever its name;
// otherwise an exact match wins, even after a default entry was seen, then the last default entry,
// then the first entry. With the names "A", "Default POS", "B", "Default POS", register "B" gives
// index 2, "C" gives 3.
std::optional<std::size_t> InstallerService::selectPosInfo(
    const std::vector<tarvoapi::PosInfo>& list, const std::string& register_name) {
  if (list.empty()) return std::nullopt;
  if (list.size() == 1) return 0;
  std::optional<std::size_t> default_pos;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].Name == register_name) return i;
    if (list[i].Name == kDefaultPosName) default_pos = i;  // the last one wins
  }
  return default_pos ? *default_pos : 0;
}

Result<std::pair<models::Credentials, bool>> InstallerService::getCreds(
    const config::ServiceConfig& sdk, const models::InstallerRequest& req) {
  // Works on a copy of the stored credentials, so the request's values laid over it reach the
  // configuration only when Login stores them. The returned flag carries what Copy reported, and
  // Login uses it to force a new login.
  models::Credentials creds = sdk.GetCopyCredentials();
  // A length equal to the minimum is replaced by the default as well.
  if (creds.SessionLength <= models::kMinimumSessionLength) {
    creds.SessionLength = models::kDefaultSessionLength;
  }
  bool updated = false;
  // This test also guards the dereference of req.Creds, so IsEmpty has to count a null pointer as
  // empty.
  if (!models::IsEmpty(req.Creds.get(), true)) updated = creds.Copy(*req.Creds, false);
  if (models::IsEmpty(&creds, true)) return Fail(Errorf("there are no credentials"));
  // The password is saved only encrypted: a holder without a pass phrase (a caller's own
  // record) takes the installation's.
  const std::string& pass_phrase = platform_->settings->C;
  if (creds.Password->pass_phrase().empty() && !pass_phrase.empty()) {
    auto held = std::make_unique<encrypt::String>(pass_phrase, creds.PasswordValue());
    held->SetFlagSourceMayNotBeEncoded(true);
    creds.Password = std::move(held);
  }
  return std::pair{std::move(creds), updated};
}

// Logs in with two calls: the first obtains the session, the second uses it to look up the point
// of sale. `creds` is changed in place before the second call can fail, so after an error the
// caller must discard it; Login and refreshCreds both return without storing it.
Result<tarvoapi::UserInfo> InstallerService::PerformLogin(models::Credentials& creds) {
  tarvoapi::AuthData auth;
  auth.ClientCode = creds.ClientCode;
  auth.UserName = creds.UserName;
  if (creds.Password) auth.Password = *creds.Password;
  // The client's default: the system's roots, certificates verified, calls bounded to 60 s.
  tarvoapi::Client client(httpclient::Client{}, *platform_->settings, auth);

  auto user = client.VerifyUser(creds.SessionLength, false);
  if (!user) return Fail(user.error());
  creds.SessionKey = user->SessionKey;
  if (user->SessionLength < models::kMinimumSessionLength) {
    // Corrected in `user` as well as in `creds`, because Login stores the length from the returned
    // record.
    user->SessionLength = models::kDefaultSessionLength;
  }
  creds.SessionLength = user->SessionLength;
  // A session of 3600 seconds is taken to expire 3000 seconds from now, which leaves room to renew
  // it before the real end.
  creds.ExpiresAt = LocalTimeIn(std::chrono::seconds(creds.SessionLength) - kExpiryMargin);

  // The key exists only after VerifyUser, so the client is given the login data again, now with
  // the key, before it asks for the points of sale.
  auth.SessionKey = creds.SessionKey;
  client.SetAuthData(std::move(auth));
  auto pos = client.AccountAdminGetPosInfo();
  if (!pos) return Fail(pos.error());
  // With an empty list the earlier PosId and WarehouseId stay in place.
  if (auto i = selectPosInfo(*pos, creds.Register)) {
    creds.PosId = std::to_string((*pos)[*i].PointOfSaleId);
    creds.WarehouseId = std::to_string((*pos)[*i].WarehouseId);
  }
  return std::move(*user);
}

Reply InstallerService::Login(const models::InstallerRequest& req) {
  auto sdk = c_->GetSdkConfig();
  auto got = getCreds(*sdk, req);
  if (!got) return Fail(got.error());
  auto& [creds, updated] = *got;

  std::optional<gojson::Json> user_info;
  {
    // Held only while the stored user is copied; the network login below runs without the lock, so
    // a slow account API does not block other users of the configuration.
    std::shared_lock lock(sdk->mu);
    if (sdk->UserInfo) {
      tarvoapi::UserInfo u = StoredUserInfo(*sdk->UserInfo);
      u.SessionKey = creds.SessionKey;
      // Read from the stored record, since getCreds may already have replaced the length in
      // `creds` with the default.
      u.SessionLength = sdk->Credentials ? sdk->Credentials->SessionLength : 0;
      user_info = u.ToJson();
    }
  }

  // Changed credentials need a login even while the old session is valid, because its key was
  // obtained with the earlier ones.
  if (creds.IsExpired() || updated) {
    auto user = PerformLogin(creds);
    if (!user) return Fail(user.error());
    user_info = user->ToJson();
    {
      std::unique_lock lock(sdk->mu);
      if (!sdk->UserInfo) sdk->UserInfo = std::make_shared<models::UserInfo>();
      sdk->UserInfo->UserID = user->UserID;
      sdk->UserInfo->EmployeeID = user->EmployeeID;
      sdk->UserInfo->LoginUrl = user->LoginUrl;
      if (!sdk->Credentials) sdk->Credentials = std::make_shared<models::Credentials>();
      sdk->Credentials->SessionLength = user->SessionLength;
    }
    // A login caused by expiry alone must be saved too, or the new session would be lost on a
    // restart.
    updated = true;
  }

  if (updated) {
    sdk->SetCredentials(&creds, false);
    // A failed save returns before any service is woken, though the credentials in memory have
    // already been replaced.
    if (tarvo::Status st = c_->Save(); !st) return Fail(st.error());
    StartServicesAwakening();
  }

  models::InstallerResponse reply;
  reply.UserInfo = std::move(user_info);
  reply.Creds = std::make_unique<models::Credentials>(std::move(creds));
  reply.Creds->Password.reset();  // never answered
  reply.AddHostName();
  return reply;
}

// Answers from a copy of the configuration without calling the account API, so an expired session
// is returned as it stands.
Reply InstallerService::GetCurrentCredentials() {
  auto copy = c_->Copy()->GetSdkConfig();
  models::Credentials creds = copy->GetCopyCredentials();
  creds.Password = std::make_unique<encrypt::String>();  // answered as an empty value

  models::InstallerResponse reply;
  {
    std::shared_lock lock(copy->mu);
    if (copy->UserInfo) reply.UserInfo = StoredUserInfo(*copy->UserInfo).ToJson();
  }
  reply.Creds = std::make_unique<models::Credentials>(std::move(creds));
  reply.AddHostName();
  return reply;
}

// Returns the stored credentials, logging in first if they have expired. Empty credentials come
// back without an error, so the caller has to check for them. With `save` false the new session
// exists only in the result, and a later call starts again from the stored one.
Result<models::Credentials> InstallerService::refreshCreds(bool save) {
  auto sdk = c_->GetSdkConfig();
  models::Credentials creds = sdk->GetCopyCredentials();
  if (creds.IsExpired() && !models::IsEmpty(&creds, true)) {
    auto user = PerformLogin(creds);
    if (!user) {
      log::Errorf("refresh credentials, perform login, error: {}", user.error());
      return Fail(user.error());
    }
    if (save) {
      sdk->SetCredentials(&creds, false);
      if (tarvo::Status st = c_->Save(); !st) {
        log::Errorf("save credentials in the config.json file, error: {}", st.error());
        return Fail(st.error());
      }
    }
  }
  return creds;
}

Reply InstallerService::RegisterDevice(const Context& ctx, const models::InstallerRequest& req) {
  auto sdk = c_->GetSdkConfig();
  bool has_register = false;
  {
    std::shared_lock lock(sdk->mu);
    // Read once under the lock and kept, so that the choice of credentials and the later save
    // follow the same decision.
    has_register = sdk->Credentials && !sdk->Credentials->Register.empty();
  }

  // Without a register name the device is registered with the request's session alone; a
  // request without credentials gives an empty record, which the registration refuses.
  models::Credentials from_request;
  if (!has_register && req.Creds) {
    from_request.ClientCode = req.Creds->ClientCode;
    from_request.PosId = req.Creds->PosId;
    from_request.WarehouseId = req.Creds->WarehouseId;
    from_request.SessionKey = req.Creds->SessionKey;
  }
  // A null pointer tells the request to load the stored credentials itself.
  if (tarvo::Status st = sendRegisterDeviceRequest(ctx, has_register ? nullptr : &from_request);
      !st) {
    return Fail(st.error());
  }
  if (!has_register) {
    // Stored only after the logger accepted the registration, so a refused one leaves the
    // configuration as it was.
    sdk->SetCredentials(&from_request, true);
    if (tarvo::Status st = c_->Save(); !st) return Fail(st.error());
  }
  // An error here is returned although the registration has been made and any new credentials are
  // already saved.
  if (tarvo::Status st = metricsCollectorWakeUp(ctx); !st) return Fail(st.error());
  return OkResponse("device registered");
}

tarvo::Status InstallerService::sendRegisterDeviceRequest(const Context& ctx,
                                                          const models::Credentials* creds) {
  // Declared at function level because `creds` may point to it until the request has ended.
  models::Credentials stored;
  if (creds == nullptr) {
    stored = c_->GetSdkConfig()->GetCopyCredentials();
    creds = &stored;
  }
  if (models::IsEmpty(creds, false)) return Errorf("there are no credentials for the logger-ms");

  auto port = GetServicePort(kLoggerService, "");
  if (!port) return Fail(port.error());
  const std::string url = LocalServiceUrl(*port, "/registerDevice");

  // The logger may never answer: without a deadline of the caller's the request gets one.
  if (ctx.Deadline()) return HttpRequestToService(ctx, "GET", url, creds);
  auto [bounded, cancel] = Context::WithTimeout(ctx, kRegisterDeviceTimeout);
  // The status is held so that cancel() runs after success and failure alike.
  tarvo::Status st = HttpRequestToService(bounded, "GET", url, creds);
  cancel();
  return st;
}

}  // namespace tarvo::services
