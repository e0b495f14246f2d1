/*
 * Turns JSON files into a Config, checking the type and range of each member it knows before
 * storing it. LoadConfig reads the main file, and ApplyBuildKnobs may then run on the same Config,
 * so both pass through ReadKnobs and a member absent from the second file keeps its earlier value.
 * ServiceVersion stands apart and works from the environment and the folder name.
 */
#include "config.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/core/contracts/number_string.h"
#include "lib/core/utils/gojson.h"

namespace tarvo::sample {
namespace {

using gojson::Json;

Error Bad(const std::string& path, std::string_view member, std::string_view why) {
  return Errorf("{}: \"{}\" {}", path, member, why);
}

// The knobs that make the service misbehave on purpose, from config.json or build.json.
Status ReadKnobs(const std::string& path, const Json& json, Config& cfg) {
  // Here and for the other knobs, a JSON null counts as absent and leaves cfg as it was.
  if (const Json* v = gojson::FindMember(json, "exitAfterMs"); v != nullptr && !v->is_null()) {
    if (!v->is_number() || v->get<double>() < 0) {
      return Bad(path, "exitAfterMs", "must be a number >= 0");
    }
    // Fractions are cut off, so 1500.9 becomes 1500.
    cfg.exit_after = static_cast<long long>(v->get<double>());
  }
  if (const Json* v = gojson::FindMember(json, "exitCode"); v != nullptr && !v->is_null()) {
    if (!v->is_number_integer() || v->get<long long>() < 0 || v->get<long long>() > 255) {
      return Bad(path, "exitCode", "must be an integer 0 to 255");
    }
    cfg.exit_code = v->get<int>();
    // Needs exitAfterMs to have been handled first: only when no delay is set, by this file or an
    // earlier one, does an exit code alone mean ending at once.
    if (!cfg.exit_after) cfg.exit_after = 0;
  }
  if (const Json* v = gojson::FindMember(json, "ignoreSigterm"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) return Bad(path, "ignoreSigterm", "is not a boolean");
    cfg.ignore_sigterm = v->get<bool>();
  }
  if (const Json* v = gojson::FindMember(json, "noListen"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) return Bad(path, "noListen", "is not a boolean");
    cfg.no_listen = v->get<bool>();
  }
  return {};
}

// Parses the whole file and insists on an object at the top level, so callers can look up members
// without checking again.
Result<Json> ReadObject(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(Errorf("{}: cannot be read", path));
  std::stringstream text;
  text << in.rdbuf();
  auto json = gojson::Parse(text.str());
  if (!json) return Fail(Errorf("{}: {}", path, json.error().text()));
  if (!json->is_object()) return Fail(Errorf("{}: not a JSON object", path));
  return json;
}

}  // namespace

Result<Config> LoadConfig(const std::string& path) {
  auto json = ReadObject(path);
  if (!json) return Fail(json.error());

  Config cfg;
  const Json* port = gojson::FindMember(*json, "Port");
  if (port == nullptr) return Fail(Bad(path, "Port", "is missing"));
  NumberString number;
  if (auto err = number.UnmarshalJSON(*port); !err.ok() || !number.f()) {
    return Fail(Bad(path, "Port", "is not a number"));
  }
  // Truncated before the range check, so 65535.9 passes as 65535 while 0.9 becomes 0 and is
  // refused.
  double value = std::trunc(*number.f());
  if (value < 1 || value > 65535) return Fail(Bad(path, "Port", "must be 1 to 65535"));
  cfg.port = static_cast<int>(value);

  if (const Json* v = gojson::FindMember(*json, "SSLEnable"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) return Fail(Bad(path, "SSLEnable", "is not a boolean"));
    cfg.ssl_enable = v->get<bool>();
  }
  if (auto err = ReadKnobs(path, *json, cfg); !err.ok()) return Fail(err);
  return cfg;
}

Status ApplyBuildKnobs(const std::string& path, Config& cfg) {
  std::error_code ec;
  // If the check itself fails, exists returns false and the file is treated as missing.
  if (!std::filesystem::exists(path, ec)) return {};
  auto json = ReadObject(path);
  if (!json) return json.error();
  return ReadKnobs(path, *json, cfg);
}

std::string ServiceVersion(const std::string& work_dir) {
  if (const char* env = std::getenv("SAMPLE_SERVICE_VERSION"); env != nullptr && *env != '\0') {
    return env;
  }
  // Without a slash, find_last_of gives npos and adding 1 wraps to 0, so the whole string is kept.
  std::string last = work_dir.substr(work_dir.find_last_of('/') + 1);
  return last.find('v') != std::string::npos ? last : "unknown";
}

}  // namespace tarvo::sample
