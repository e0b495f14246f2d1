// The answer records of the service manager and the local API.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/credentials.h"
#include "models/http_request.h"

namespace tarvo::models {

// One service in a listing; every key is left out when empty.
struct Integration {
  std::string Name;
  std::string Filename;  // "binaryName"
  std::int64_t Port = 0;
  std::string Status;
  std::string Version;
  std::string WorkingDir;  // "directory"
  std::string Config;

  gojson::Json ToJson() const;
  tarvo::Status FromJson(const gojson::Json& object);
  // "config.json" inside the working folder.
  std::string GetConfigPath() const;
};

// A list of services; absent (null in JSON) unless set.
struct Integrations {
  std::optional<std::vector<std::shared_ptr<Integration>>> items;

  static Integrations Empty() { return Integrations{std::vector<std::shared_ptr<Integration>>{}}; }
  // The first entry named exactly `name`, or null.
  std::shared_ptr<Integration> GetService(const std::string& name) const;
  bool empty() const { return !items || items->empty(); }
  gojson::Json ToJson() const;
  tarvo::Status FromJson(const gojson::Json& value);
};

struct InstallerData {
  std::optional<std::vector<std::string>> List;  // "builds"; null when absent
  std::string Config;
  std::vector<std::string> Logs;
  std::string Readme;
  std::string Description;
  std::string Version;
  Integrations Intgrs;  // "integrations"

  gojson::Json ToJson() const;
  tarvo::Status FromJson(const gojson::Json& object);
};

// The standard payload: no builds (an empty list), the installer's version, the services
// (an empty list when none) and a configuration text.
InstallerData NewInstallerData(const Integrations& intgrs, const std::string& conf);

struct InstallerResponse {
  std::int64_t StatusCode = 0;  // "httpCode"
  std::string DateTime;
  std::string Status;
  std::string Message;
  std::optional<InstallerData> Data;  // "data"
  Integrations ServiceList;
  std::optional<gojson::Json> ServiceInfo;  // the microservice library's service information
  std::optional<HttpResponse> HttpResp;     // "httpResponse"
  std::optional<gojson::Json> UserInfo;     // the account API's user record
  std::string HostName;
  std::optional<gojson::Json> User;
  std::unique_ptr<Credentials> Creds;  // embedded credential keys

  InstallerResponse() = default;
  InstallerResponse(const InstallerResponse& o);
  InstallerResponse& operator=(const InstallerResponse& o);
  InstallerResponse(InstallerResponse&&) noexcept = default;
  InstallerResponse& operator=(InstallerResponse&&) noexcept = default;

  Result<gojson::Json> ToJson() const;
  tarvo::Status FromJson(const gojson::Json& object);

  // Sets `HostName` from the operating system ("" and a log line when it cannot be read).
  InstallerResponse& AddHostName();

  bool IsEmpty(bool check_user_name) const { return models::IsEmpty(Creds.get(), check_user_name); }
  bool IsExpired() const { return !Creds || Creds->IsExpired(); }
  bool Copy(const Credentials* src, bool force) { return CopyCredentials(Creds.get(), src, force); }
};

// The answer of a failed HTTP call: "httpCode", "status", "dateTime", "message".
struct InstallerErrorResponse {
  std::int64_t StatusCode = 0;
  std::string Status;
  std::string DateTime;
  std::string Message;
  gojson::Json ToJson() const;
};

// Settings sent to the metrics-collector service; every key left out when empty.
struct MetricsCollectorRequest {
  std::string ClientCode, SessionKey, PosId, WarehouseId, Browser;
  std::int64_t SendingDataPeriodMinutes = 0;
  std::string PosVersion;
  gojson::Json ToJson() const;
};

// Extra data of the connection test.
struct AdditionalData {
  std::string NetworkSpeed;
  bool TimeIsSynchronized = false;
  gojson::Json ToJson() const;
};

}  // namespace tarvo::models
