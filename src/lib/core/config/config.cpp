/*
 * Builds the default configuration record and converts it to and from one flat JSON object.
 * Encoding merges the objects of the log, server and service sections into one; decoding hands
 * that one object to each of them, and each picks out its own keys. The sections therefore share
 * one set of key names, and where two write the same key the later section's value stays. Sections
 * are held by shared pointers and may be null, which every method of the combined record skips or
 * replaces with a blank value.
 */
#include "lib/core/config/config.h"

#include <fmt/format.h>

#include "lib/core/build/build.h"

namespace tarvo::coreconfig {
namespace {

// Works on its own copy of the host, so the caller's string stays as it was. "localhost.tarvo.com"
// becomes "star_localhost_tarvo_com".
std::string LocalFileBase(std::string host) {
  for (char& c : host) {
    if (c == '.') c = '_';
  }
  return "star_" + host;
}

// A member already in `into` is overwritten. A source that is not an object, null included, adds
// nothing and raises no error.
void AppendMembers(gojson::Json& into, const gojson::Json& from) {
  if (!from.is_object()) return;
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

}  // namespace

std::shared_ptr<SrvConfig> DefaultSrvConfig(std::int64_t port, const std::string& local_host_name) {
  auto d = std::make_shared<SrvConfig>();
  d->Port.SetInt(port);
  d->SSLEnable = true;
  d->Production = true;
  d->LocalHostName = local_host_name;
  // Both paths are worked out once from the host name. Changing `LocalHostName` on the record
  // later does not move them.
  d->SSLKeyPath = DefaultKeyPath(local_host_name);
  d->SSLCertPath = DefaultCertPath(local_host_name);
  return d;
}

std::string LocalKeyFileName(const std::string& local_host_name) {
  return LocalFileBase(local_host_name) + ".key";
}
std::string LocalCertFileName(const std::string& local_host_name) {
  return LocalFileBase(local_host_name) + ".crt";
}
std::string DefaultKeyPath(const std::string& local_host_name) {
  return "cert/" + LocalKeyFileName(local_host_name);
}
std::string DefaultCertPath(const std::string& local_host_name) {
  return "cert/" + LocalCertFileName(local_host_name);
}

// Carries over only the port and the local host name; everything else goes back to its default in
// a new object, and this record is left alone.
std::shared_ptr<Configurable> SrvConfig::GetDefaults() const {
  return DefaultSrvConfig(Port.Int(), LocalHostName);
}

// The key spellings, mixed case included, must stay the same as in `FromJson`, or a saved value is
// not found on the next load.
Result<gojson::Json> SrvConfig::ToJson() const {
  gojson::Json j = gojson::Json::object();
  j["Port"] = Port.MarshalJSON();
  j["SSLEnable"] = SSLEnable;
  // Empty paths are left out of the object, while the port, the flags and the duration are written
  // even when zero or false.
  if (!SSLKeyPath.empty()) j["SSLKeyPath"] = SSLKeyPath;
  if (!SSLCertPath.empty()) j["SSLCertPath"] = SSLCertPath;
  if (!KeystoreParentPath.empty()) j["keystoreParentPath"] = KeystoreParentPath;
  j["production"] = Production;
  j["websocket"] = Websocket;
  j["logSentryDuration"] = LogSentryDuration.MarshalJSON();
  return j;
}

Status SrvConfig::FromJson(const gojson::Json& object) {
  // Null is an error here, although `Config::FromJson` accepts it: that method returns before it
  // reaches any section.
  if (!object.is_object()) return gojson::UnmarshalTypeError(object, "SrvConfig", "SrvConfig");
  gojson::ObjectReader r(object, "SrvConfig");
  r.CustomWithNull("Port", [&](const gojson::Json& v) { return Port.UnmarshalJSON(v); });
  r.Bool("SSLEnable", SSLEnable);
  r.String("SSLKeyPath", SSLKeyPath);
  r.String("SSLCertPath", SSLCertPath);
  r.String("keystoreParentPath", KeystoreParentPath);
  r.Bool("production", Production);
  r.Bool("websocket", Websocket);
  r.CustomWithNull("logSentryDuration",
                   [&](const gojson::Json& v) { return LogSentryDuration.UnmarshalJSON(v); });
  return r.error();
}

// Doubled braces are fmt's escape for a literal brace, so the text starts with "&{Port:". The "&"
// is part of this text, which is why `Config::Describe` adds one only for the identity and log
// sections.
std::string SrvConfig::Describe() const {
  return fmt::format(
      "&{{Port:{} SSLEnable:{} SSLKeyPath:{} SSLCertPath:{} KeystoreParentPath:{} Production:{} "
      "Websocket:{} LogSentryDuration:{}}}",
      Port.String(), SSLEnable, SSLKeyPath, SSLCertPath, KeystoreParentPath, Production, Websocket,
      LogSentryDuration.String());
}

log::AppInfo DefaultAppInfo() {
  log::AppInfo a;
  a.Version = build::Version;
  a.ReleaseDate = fmt::format("{} ({})", build::ReleaseDate, build::Commit);
  a.ToolchainVersion = build::ToolchainVersion();
  a.OS = build::kOperationSystem;
  return a;
}

// `sdk_cfg` is shared, not cloned: the caller's pointer and the new record refer to the same
// object. It may be null.
std::shared_ptr<Config> DefaultConfig(const std::string& app_name, std::int64_t port,
                                      std::shared_ptr<Configurable> sdk_cfg,
                                      const std::string& local_host_name) {
  auto c = std::make_shared<Config>();
  c->AppInfo = std::make_shared<log::AppInfo>(DefaultAppInfo());
  c->AppInfo->Name = app_name;
  c->LogCfg = std::make_shared<log::Config>(log::Config::Defaults());
  c->SrvCfg = DefaultSrvConfig(port, local_host_name);
  c->SdkCfg = std::move(sdk_cfg);
  return c;
}

// Missing sections give an empty name, port 0 and an empty host; with an empty host the key path
// comes out as "cert/star_.key".
std::shared_ptr<Configurable> Config::GetDefaults() const {
  return DefaultConfig(AppInfo ? AppInfo->Name : "", SrvCfg ? SrvCfg->Port.Int() : 0,
                       SdkCfg ? SdkCfg->GetDefaults() : nullptr,
                       SrvCfg ? SrvCfg->LocalHostName : std::string());
}

Result<gojson::Json> Config::ToJson() const {
  gojson::Json j = gojson::Json::object();
  const Configurable* sections[] = {LogCfg.get(), SrvCfg.get(), SdkCfg.get()};
  for (const Configurable* s : sections) {
    if (s == nullptr) continue;
    auto part = s->ToJson();
    if (!part) return part;
    AppendMembers(j, *part);
  }
  return j;
}

// Sections are filled one after another and nothing is rolled back: if the server section fails,
// the log section already holds the new values.
Status Config::FromJson(const gojson::Json& object) {
  if (object.is_null()) return {};  // Go's decoder leaves the record as it is
  if (!object.is_object()) return gojson::UnmarshalTypeError(object, "Config", "config.Config");
  Configurable* sections[] = {LogCfg.get(), SrvCfg.get(), SdkCfg.get()};
  for (Configurable* s : sections) {
    if (s == nullptr) continue;
    if (Status e = s->FromJson(object); !e.ok()) return e;
  }
  return {};
}

std::string Config::Describe() const {
  std::string out;
  auto add = [&](const char* name, const std::string& text) {
    if (!out.empty()) out += " | ";
    out += name;
    out += ": ";
    out += text;
  };
  if (AppInfo) add("AppInfo", "&" + AppInfo->Describe());
  if (LogCfg) add("LogCfg", "&" + LogCfg->Describe());
  if (SrvCfg) add("SrvCfg", SrvCfg->Describe());
  if (SdkCfg) add("SdkCfg", SdkCfg->Describe());
  return out;
}

}  // namespace tarvo::coreconfig
