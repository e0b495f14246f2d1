// The core configuration record shared by the vendor's services: application identity, log,
// server and service sections, stored as one flat object in one file.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "lib/core/contracts/configurable.h"
#include "lib/core/contracts/number_string.h"
#include "lib/core/log/config.h"

namespace tarvo::coreconfig {

// "star_" + the local host name with "." replaced by "_" + ".key" / ".crt".
std::string LocalKeyFileName(const std::string& local_host_name);
std::string LocalCertFileName(const std::string& local_host_name);
// "cert/" + those names: the defaults of `SSLKeyPath` and `SSLCertPath`.
std::string DefaultKeyPath(const std::string& local_host_name);
std::string DefaultCertPath(const std::string& local_host_name);

// The server section.
class SrvConfig : public Configurable {
 public:
  NumberString Port;
  bool SSLEnable = false;
  std::string SSLKeyPath;
  std::string SSLCertPath;
  std::string KeystoreParentPath;
  bool Production = false;
  bool Websocket = false;
  NumberString LogSentryDuration;
  // Never stored: the host whose certificate file names are the defaults of the two paths.
  std::string LocalHostName;

  std::shared_ptr<Configurable> GetDefaults() const override;
  Result<gojson::Json> ToJson() const override;
  Status FromJson(const gojson::Json& object) override;
  std::string Describe() const override;
};

// The server section's defaults: `port`, TLS on, production, the certificate paths of
// `local_host_name`.
std::shared_ptr<SrvConfig> DefaultSrvConfig(std::int64_t port, const std::string& local_host_name);

// The process-wide default identity: the build's version, "<date> (<commit>)", toolchain,
// "darwin"; `DefaultConfig` sets its name.
log::AppInfo DefaultAppInfo();

class Config : public Configurable {
 public:
  std::shared_ptr<log::AppInfo> AppInfo;  // never stored
  std::shared_ptr<log::Config> LogCfg;
  std::shared_ptr<SrvConfig> SrvCfg;
  std::shared_ptr<Configurable> SdkCfg;

  // `DefaultConfig` with this record's application name, port and service defaults.
  std::shared_ptr<Configurable> GetDefaults() const override;
  // The members of the log, server and service objects, in that order.
  Result<gojson::Json> ToJson() const override;
  // Hands the whole object to each present section in turn.
  Status FromJson(const gojson::Json& object) override;
  // "AppInfo: ... | LogCfg: ... | SrvCfg: ... | SdkCfg: ..." for the present sections.
  std::string Describe() const override;
};

// The defaults of a service named `app_name` listening on `port`, with the certificate paths of
// `local_host_name`.
std::shared_ptr<Config> DefaultConfig(const std::string& app_name, std::int64_t port,
                                      std::shared_ptr<Configurable> sdk_cfg,
                                      const std::string& local_host_name);

}  // namespace tarvo::coreconfig
