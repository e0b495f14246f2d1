// The version banner of a vendor microservice.
#pragma once

#include <cstdio>

#include "lib/core/build/settings.h"
#include "lib/core/log/config.h"

namespace tarvo::httpserver {

// The identity block, the three key-presence lines (of `settings`) and the product sentence.
void PrintVersion(const log::AppInfo& app, const build::Settings& settings,
                  std::FILE* out = stdout);

}  // namespace tarvo::httpserver
