// The installer's own service section: build source, update schedule, HTTP time-outs, the
// services to keep installed, and the account credentials with the user information.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/core/build/settings.h"
#include "lib/core/contracts/configurable.h"
#include "models/credentials.h"

namespace tarvo::config {

inline constexpr std::int64_t kDefaultHttpTimeoutSeconds = 120;

class ServiceConfig : public Configurable {
 public:
  std::string Source;
  bool AutoUpdate = false;
  std::int64_t MonthDay = 0;
  std::vector<bool> WeekDay = std::vector<bool>(7, false);
  std::string RunTime = "00:00:00";
  bool RandomTime = false;
  bool MsDynamicPort = false;
  std::int64_t ReadTimeout = kDefaultHttpTimeoutSeconds;
  std::int64_t WriteTimeout = kDefaultHttpTimeoutSeconds;
  std::vector<models::ServiceDesc> InstallServices;

  // Guards `Credentials`, `UserInfo` (in place updates) and `CmdBrokerServerName`.
  mutable std::shared_mutex mu;
  std::string CmdBrokerServerName;
  std::shared_ptr<models::Credentials> Credentials;  // none: no credential keys in the file
  std::shared_ptr<models::UserInfo> UserInfo;        // none: no user keys in the file

  // The defaults: two services to keep installed and the default credentials, whose password
  // holder uses `pass_phrase` (the keystore pass phrase) and accepts a plain password.
  static std::shared_ptr<ServiceConfig> Defaults(const std::string& pass_phrase);

  // `Defaults` with the pass phrase these defaults were made with.
  std::shared_ptr<Configurable> GetDefaults() const override;
  Result<gojson::Json> ToJson() const override;
  Status FromJson(const gojson::Json& object) override;
  std::string Describe() const override;

  // A copy of the held credentials (an empty record when none).
  models::Credentials GetCopyCredentials() const;
  // Creates the held record when needed and copies `cred` into it (every field with `force`).
  void SetCredentials(const models::Credentials* cred, bool force);
  // A copy of `InstallServices`.
  std::vector<models::ServiceDesc> GetInstallServicesList() const;
  bool Copy(const models::Credentials* src, bool force);
  bool IsEmpty(bool check_user_name) const;
  bool IsExpired() const;

  // Looks up an endpoint of the account API by name for a client code.
  using EndpointLookup =
      std::function<Result<std::string>(const std::string& client_code, const std::string& name)>;

  // The command broker's "host:443" for the held client code, from `lookup` (null: the account
  // API of `settings`, with a client made from the credentials); stored in
  // `CmdBrokerServerName`. Errors: "clientCode is empty", or the lookup's error.
  Result<std::string> GetGrpcServerName(const build::Settings& settings,
                                        const EndpointLookup& lookup = nullptr);

 private:
  std::string pass_phrase_;  // never stored
};

// "https://host/api/" → "host"; and "host" → "host:443" (never twice).
std::string GetHostName(std::string link);
std::string AddPort(std::string host);

}  // namespace tarvo::config
