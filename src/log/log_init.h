// The installer's logging set-up for one stage of the process ("start", "server").
#pragma once

#include <string>
#include <string_view>

#include "config/installer_config.h"

namespace tarvo::logsetup {

// Sets up the process-wide structured logger from a copy of the configuration's log section:
// folder from `ProcessWorkDir`, file name `<process>installer2` whatever the section says,
// the configuration's application identity; then logs the configuration in force.
void Init(const config::InstallerConfig& cfg, const std::string& process);

// The log folder for a configured `log_dir`: a value other than "" and "logs" as it is;
// otherwise "logs" in the executable's folder (`program_arg` up to its last "/"), or ""
// (meaning "./logs") when `program_arg` has no "/".
std::string ProcessWorkDir(std::string_view log_dir, std::string_view program_arg);

}  // namespace tarvo::logsetup
