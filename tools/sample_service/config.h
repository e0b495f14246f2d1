// The sample service's settings: its "config.json" plus the knobs tests use to make it
// misbehave on purpose.
#pragma once

#include <optional>
#include <string>

#include "lib/core/errors/error.h"

namespace tarvo::sample {

struct Config {
  int port = 0;                         // "Port": number or string of digits, 1 to 65535
  bool ssl_enable = false;              // "SSLEnable": HTTPS mode, not built yet
  std::optional<long long> exit_after;  // "exitAfterMs": end on its own after this long
  int exit_code = 0;                    // "exitCode": status of that end (alone: end at once)
  bool ignore_sigterm = false;          // "ignoreSigterm": only SIGKILL ends it
  bool no_listen = false;               // "noListen": stays up without opening its port
};

// Reads the configuration file. Members are matched without regard to case, as the vendor's
// services decode their files; unknown members are ignored. Errors name the file and member.
Result<Config> LoadConfig(const std::string& path);

// Applies the knobs of `path` ("build.json" in the working folder: a file that comes with a
// build, while a version change carries config.json over from the version before) over those
// of config.json. A missing file changes nothing; its errors read as LoadConfig's.
Status ApplyBuildKnobs(const std::string& path, Config& cfg);

// The version the service reports: $SAMPLE_SERVICE_VERSION, else the name of the working
// folder when it holds a "v" (services run in a version folder such as v1.4.2), else
// "unknown".
std::string ServiceVersion(const std::string& work_dir);

}  // namespace tarvo::sample
