/*
 * Turns the log settings into JSON and back, and formats them and the application identity as
 * text. One shared default object serves both as the source of fresh copies and as the yardstick
 * for what ToJson leaves out. Because of that, a change to a default in the class also changes
 * which keys are written.
 */
#include "lib/core/log/config.h"

#include <fmt/format.h>

namespace tarvo::log {

const Config& Config::Defaults() {
  static const Config defaults;
  return defaults;
}

std::shared_ptr<Configurable> Config::GetDefaults() const {
  // Callers get a copy of their own, so editing it cannot alter the object ToJson compares with.
  return std::make_shared<Config>(Defaults());
}

Result<gojson::Json> Config::ToJson() const {
  const Config& d = Defaults();
  gojson::Json j = gojson::Json::object();
  j["logLevel"] = Level;
  j["logTarget"] = Target;
  j["logFormat"] = Format;
  // Values equal to their default are cleared first, and empty values are left out.
  if (!LogFileName.empty() && LogFileName != d.LogFileName) j["logFileName"] = LogFileName;
  if (!LogDir.empty() && LogDir != d.LogDir) j["logDir"] = LogDir;
  // Neither 0 nor the default 10485760 writes the key, while 5000 does; the two limits below
  // follow the same rule.
  if (LogRotateBytes != 0 && LogRotateBytes != d.LogRotateBytes)
    j["logRotateBytes"] = LogRotateBytes;
  if (LogRotateDuration != 0 && LogRotateDuration != d.LogRotateDuration)
    j["logRotateDuration"] = LogRotateDuration;
  if (LogRotateMaxFiles != 0 && LogRotateMaxFiles != d.LogRotateMaxFiles)
    j["logRotateMaxFiles"] = LogRotateMaxFiles;
  return j;
}

::tarvo::Status Config::FromJson(const gojson::Json& object) {
  // Rejecting other JSON kinds before the reader exists leaves every field as it was.
  if (!object.is_object()) {
    return gojson::UnmarshalTypeError(object, "Config", "log.Config");
  }
  gojson::ObjectReader r(object, "Config");
  r.String("logLevel", Level);
  r.String("logTarget", Target);
  r.String("logFormat", Format);
  r.String("logFileName", LogFileName);
  r.String("logDir", LogDir);
  r.Int64("logRotateBytes", LogRotateBytes);
  r.Int64("logRotateDuration", LogRotateDuration);
  r.Int64("logRotateMaxFiles", LogRotateMaxFiles);
  return r.error();
}

std::string Config::Describe() const {
  // Doubled braces are fmt's escape for literal ones, so the result reads "{Level:DEBUG
  // Target:FILE ...}".
  return fmt::format(
      "{{Level:{} Target:{} Format:{} LogFileName:{} LogDir:{} LogRotateBytes:{} "
      "LogRotateDuration:{} LogRotateMaxFiles:{}}}",
      Level, Target, Format, LogFileName, LogDir, LogRotateBytes, LogRotateDuration,
      LogRotateMaxFiles);
}

std::string AppInfo::VersionString() const {
  return fmt::format("Tarvo microservice\n  Name: {}\n  Version: {}\n  Commit: {}\n  OS: {}\n",
                     Name, Version, ReleaseDate, OS);
}

std::string AppInfo::Describe() const {
  return fmt::format("{{Name:{} Version:{} ReleaseDate:{} ToolchainVersion:{} OS:{}}}", Name,
                     Version, ReleaseDate, ToolchainVersion, OS);
}

}  // namespace tarvo::log
