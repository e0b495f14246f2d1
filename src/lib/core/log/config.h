// The log settings (the "LogCfg" section of a configuration file) and the application identity.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/core/contracts/configurable.h"

namespace tarvo::log {

class Config : public Configurable {
 public:
  std::string Level = "DEBUG";
  std::string Target = "FILE";
  std::string Format = "JSON";
  std::string LogFileName = "app";
  std::string LogDir = "logs";
  std::int64_t LogRotateBytes = 10485760;
  std::int64_t LogRotateDuration = 1;
  std::int64_t LogRotateMaxFiles = 100;

  // The shared defaults (`DefaultConfig`).
  static const Config& Defaults();

  std::shared_ptr<Configurable> GetDefaults() const override;
  // The three level/target/format keys always; the five others only when not at their default.
  Result<gojson::Json> ToJson() const override;
  ::tarvo::Status FromJson(const gojson::Json& object) override;
  std::string Describe() const override;
};

// The identity of the running application.
struct AppInfo {
  std::string Name;
  std::string Version;
  std::string ReleaseDate;
  std::string ToolchainVersion;
  std::string OS;

  // "Tarvo microservice\n  Name: %s\n  Version: %s\n  Commit: %s\n  OS: %s\n".
  std::string VersionString() const;
  std::string Describe() const;
};

}  // namespace tarvo::log
