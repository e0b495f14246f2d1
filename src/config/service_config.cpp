/*
 * Holds the service section's conversion to and from JSON, its locked access to the account
 * credentials, and the lookup of the command broker's address. Credentials and user information
 * are separate records in memory but share one flat JSON object with the plain settings. Methods
 * that touch those records take `mu` themselves, so they must not be called with it held. The
 * plain settings are read and written without that lock. The broker lookup works on a copy of the
 * credentials and stores its result only on success.
 */
#include "config/service_config.h"

#include <fmt/format.h>

#include <mutex>

#include "lib/core/build/settings.h"
#include "lib/microservice/transport/tarvoapi/client.h"

namespace tarvo::config {
namespace {

std::string BoolList(const std::vector<bool>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i)
    out += (i ? " " : "") + std::string(v[i] ? "true" : "false");
  return out + "]";
}

std::string Address(const void* p) { return p ? fmt::format("{}", p) : "<nil>"; }

// The endpoint `name` from a fresh account API client made from `cred`.
Result<std::string> AccountApiEndpoint(const build::Settings& settings,
                                       const models::Credentials& cred, const std::string& name) {
  tarvoapi::AuthData auth;
  auth.ClientCode = cred.ClientCode;
  auth.UserName = cred.UserName;
  if (cred.Password) auth.Password = *cred.Password;
  auth.SessionKey = cred.SessionKey;
  httpclient::Client http;
  // Bounds the lookup at one minute, so the caller of `GetGrpcServerName` does not wait on the
  // account API without limit.
  http.timeout = std::chrono::seconds(60);
  tarvoapi::Client client(std::move(http), settings, std::move(auth));
  return client.GetApiEndpoint(name);
}

}  // namespace

// Each call builds a separate object with its own credentials record, so changing one set of
// defaults leaves the others alone. The pass phrase is kept so that `GetDefaults` can repeat the
// call.
std::shared_ptr<ServiceConfig> ServiceConfig::Defaults(const std::string& pass_phrase) {
  auto d = std::make_shared<ServiceConfig>();
  d->pass_phrase_ = pass_phrase;
  d->InstallServices = {{"logger-ms", ""}, {"metrics-collector-ms", ""}};
  d->Credentials = std::make_shared<models::Credentials>();
  d->Credentials->SessionLength = models::kDefaultSessionLength;
  d->Credentials->Password = std::make_unique<encrypt::String>(pass_phrase, std::string());
  d->Credentials->Password->SetFlagSourceMayNotBeEncoded(true);
  return d;
}

std::shared_ptr<Configurable> ServiceConfig::GetDefaults() const { return Defaults(pass_phrase_); }

// `CmdBrokerServerName` and the pass phrase are left out, so neither reaches the file. An empty
// service list leaves out its key altogether.
Result<gojson::Json> ServiceConfig::ToJson() const {
  gojson::Json j = gojson::Json::object();
  j["source"] = Source;
  j["autoUpdate"] = AutoUpdate;
  j["monthDay"] = MonthDay;
  j["weekDay"] = gojson::Json::array();
  for (bool b : WeekDay) j["weekDay"].push_back(b);
  j["runTime"] = RunTime;
  j["randomTime"] = RandomTime;
  j["msDynamicPort"] = MsDynamicPort;
  j["readTimeout"] = ReadTimeout;
  j["writeTimeout"] = WriteTimeout;
  if (!InstallServices.empty()) {
    gojson::Json list = gojson::Json::array();
    for (const auto& s : InstallServices) list.push_back(s.ToJson());
    j["installServices"] = list;
  }
  std::shared_lock lock(mu);
  if (Credentials) {
    // A credentials error fails the whole conversion, so the caller never gets a record that lacks
    // them unnoticed.
    if (auto st = Credentials->AppendJson(j); !st) return Fail(st.error());
  }
  if (UserInfo) UserInfo->AppendJson(j);
  return j;
}

// Fills the object in place and reports errors at the end, so after a failure some fields may
// already hold new values. A caller that needs all or nothing should read into a spare object.
Status ServiceConfig::FromJson(const gojson::Json& object) {
  if (!object.is_object()) {
    return gojson::UnmarshalTypeError(object, "ServiceConfig", "ServiceConfig");
  }
  gojson::ObjectReader r(object, "ServiceConfig");
  r.String("source", Source);
  r.Bool("autoUpdate", AutoUpdate);
  r.Int64("monthDay", MonthDay);
  r.BoolList("weekDay", WeekDay);
  r.String("runTime", RunTime);
  r.Bool("randomTime", RandomTime);
  r.Bool("msDynamicPort", MsDynamicPort);
  r.Int64("readTimeout", ReadTimeout);
  r.Int64("writeTimeout", WriteTimeout);
  // An explicit null empties the list, and an array replaces it as a whole instead of adding to
  // it. Given a valid entry, a null and a malformed entry, the list gets three elements, the
  // second one blank, and the malformed entry's error is returned. With several bad entries the
  // first error is kept.
  r.CustomWithNull("installServices", [&](const gojson::Json& v) -> Status {
    if (v.is_null()) {
      InstallServices.clear();
      return {};
    }
    if (!v.is_array()) return r.TypeError("installServices", v, "[]models.ServiceDesc");
    std::vector<models::ServiceDesc> list;
    Status first;
    for (const auto& e : v) {
      models::ServiceDesc d;
      if (!e.is_null()) {
        if (Status err = d.FromJson(e); !err.ok() && first.ok()) first = err;
      }
      list.push_back(std::move(d));
    }
    InstallServices = std::move(list);
    return first;
  });
  std::unique_lock lock(mu);
  // The record is created only when the object has at least one credential key; without any, the
  // held record stays as it was. User information below follows the same rule.
  if (models::Credentials::HasAnyMember(object)) {
    if (!Credentials) Credentials = std::make_shared<models::Credentials>();
    r.Note(Credentials->FromJson(object));
  }
  if (models::UserInfo::HasAnyMember(object)) {
    if (!UserInfo) UserInfo = std::make_shared<models::UserInfo>();
    r.Note(UserInfo->FromJson(object));
  }
  return r.error();
}

// Services print their entity and version, and a missing nested record prints as "<nil>". Takes
// `mu` shared, which fits `InstallerConfig::String` calling it under `Mu`.
std::string ServiceConfig::Describe() const {
  std::string services = "[";
  for (std::size_t i = 0; i < InstallServices.size(); ++i) {
    services += fmt::format("{}{{Entity:{} Version:{}}}", i ? " " : "", InstallServices[i].Entity,
                            InstallServices[i].Version);
  }
  services += "]";
  std::shared_lock lock(mu);
  // Nested records appear as references only, so no credential value is printed.
  return fmt::format(
      "&{{Source:{} AutoUpdate:{} MonthDay:{} WeekDay:{} RunTime:{} RandomTime:{} "
      "MsDynamicPort:{} ReadTimeout:{} WriteTimeout:{} InstallServices:{} CmdBrokerServerName:{} "
      "Credentials:{} UserInfo:{}}}",
      Source, AutoUpdate, MonthDay, BoolList(WeekDay), RunTime, RandomTime, MsDynamicPort,
      ReadTimeout, WriteTimeout, services, CmdBrokerServerName,
      Address(static_cast<const void*>(Credentials.get())),
      Address(static_cast<const void*>(UserInfo.get())));
}

models::Credentials ServiceConfig::GetCopyCredentials() const {
  std::unique_lock lock(mu);
  models::Credentials out;
  if (Credentials) out.Copy(*Credentials, true);
  return out;
}

// A null `cred` changes nothing. The held record is updated in place, so anyone sharing the
// `Credentials` pointer sees the new values.
void ServiceConfig::SetCredentials(const models::Credentials* cred, bool force) {
  if (cred == nullptr) return;
  std::unique_lock lock(mu);
  if (!Credentials) Credentials = std::make_shared<models::Credentials>();
  Credentials->Copy(*cred, force);
}

std::vector<models::ServiceDesc> ServiceConfig::GetInstallServicesList() const {
  return InstallServices;
}

// Unlike `SetCredentials`, this creates no record when none is held; the null pointer is passed on
// to `models::CopyCredentials`.
bool ServiceConfig::Copy(const models::Credentials* src, bool force) {
  std::unique_lock lock(mu);
  return models::CopyCredentials(Credentials.get(), src, force);
}

bool ServiceConfig::IsEmpty(bool check_user_name) const {
  std::shared_lock lock(mu);
  return models::IsEmpty(Credentials.get(), check_user_name);
}

// Missing credentials count as expired.
bool ServiceConfig::IsExpired() const {
  std::shared_lock lock(mu);
  return !Credentials || Credentials->IsExpired();
}

Result<std::string> ServiceConfig::GetGrpcServerName(const build::Settings& settings,
                                                     const EndpointLookup& lookup) {
  models::Credentials cred = GetCopyCredentials();
  if (cred.ClientCode.empty()) return Fail(Error::New("clientCode is empty"));
  auto link = lookup ? lookup(cred.ClientCode, "command-broker")
                     : AccountApiEndpoint(settings, cred, "command-broker");
  if (!link) return Fail(link.error());
  std::string name = AddPort(GetHostName(*link));
  std::unique_lock lock(mu);
  CmdBrokerServerName = name;
  return name;
}

std::string GetHostName(std::string link) {
  if (link.rfind("https://", 0) == 0) link.erase(0, 8);
  // The slash has to go before the "/api" test, which looks at the very end: "host/api/" becomes
  // "host/api", then "host". Only one slash is removed, and a link with another scheme keeps its
  // prefix.
  if (!link.empty() && link.back() == '/') link.pop_back();
  if (link.size() >= 4 && link.compare(link.size() - 4, 4, "/api") == 0)
    link.resize(link.size() - 4);
  return link;
}

std::string AddPort(std::string host) {
  // Removing the port before adding it makes repeated calls harmless: "host:443" shrinks to "host"
  // and comes back as "host:443".
  if (host.size() >= 4 && host.compare(host.size() - 4, 4, ":443") == 0)
    host.resize(host.size() - 4);
  return host + ":443";
}

}  // namespace tarvo::config
