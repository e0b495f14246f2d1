/*
 * Chooses the log folder and file name for one stage of the process and starts the standard logger
 * with them.
 */
#include "log/log_init.h"

#include "lib/core/log/log.h"
#include "lib/core/log/standard_logger.h"

namespace tarvo::logsetup {

std::string ProcessWorkDir(std::string_view log_dir, std::string_view program_arg) {
  if (!log_dir.empty() && log_dir != "logs") return std::string(log_dir);
  // "/opt/app/installer2" gives "/opt/app/logs".
  auto slash = program_arg.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(program_arg.substr(0, slash + 1)) + "logs";
}

void Init(const config::InstallerConfig& cfg, const std::string& process) {
  log::Config log_cfg;
  // Without a log section the defaults of `log::Config` stay in force.
  if (auto section = cfg.LogCfg()) log_cfg = *section;
  log_cfg.LogDir = ProcessWorkDir(log_cfg.LogDir, log::ProgramArgument());
  log_cfg.LogFileName = process + config::kInstallerServiceName;
  auto app = cfg.AppInfo();
  log::SetupStandardLogger(&log_cfg, app.get());
  // Must follow the set-up, so that the line reaches the configured logger.
  log::Infof("current config: {}", cfg.String());
}

}  // namespace tarvo::logsetup
