// Entry point: parses the command line and runs one of the four modes (version banner,
// control of the installer's own system service, hosts-file entry, daemon).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/installer_config.h"
#include "core/platform/platform.h"
#include "lib/core/build/settings.h"
#include "lib/core/log/log.h"
#include "lib/core/runtime/runtime.h"
#include "lib/core/utils/executable.h"
#include "lib/core/utils/flagset.h"
#include "lib/microservice/server/version.h"
#include "log/log_init.h"
#include "server/control.h"
#include "server/hosts_file.h"
#include "server/server.h"

namespace {

std::string ExecutablePath(const char* argv0) {
  if (auto path = tarvo::utils::Executable()) return *path;
  return argv0 ? argv0 : "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvo;
  // A peer that goes away must not end the process: writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);

  auto loaded = build::LoadSettings(ExecutablePath(argv[0]));
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().text().c_str());
    return 1;
  }
  // What the daemon runs commands with and asks the host's facts of, handed down from here.
  const auto platform = platform::Real(*loaded);
  const build::Settings& settings = *platform->settings;

  std::string service, service_file, service_name;
  bool version = false, update_hosts = false;
  utils::FlagSet flags(argc > 0 ? argv[0] : "installer2");
  flags.String("service", &service, "", "control the system service.");
  flags.Bool("v", &version, false, "version");
  flags.Bool("updateHostsFile", &update_hosts, false,
             "add a " + settings.LocalHostName + " entry to your hosts file");
  flags.String("b", &service_file, "", "full path to the service file (works in service mode)");
  flags.String("n", &service_name, "", "service's name (works in service mode)");

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string flag_output;
  switch (flags.Parse(args, flag_output)) {
    case utils::FlagSet::Outcome::kHelp:
      std::fputs(flag_output.c_str(), stderr);
      return 0;
    case utils::FlagSet::Outcome::kError:
      std::fputs(flag_output.c_str(), stderr);
      return 2;
    case utils::FlagSet::Outcome::kOk:
      break;
  }

  if (version) {
    httpserver::PrintVersion(config::InstallerAppInfo(), settings);
    return 0;
  }
  if (!service.empty()) {
    server::ControlService(service, *platform);  // may end the process with status 1
    return 0;
  }
  if (update_hosts) {
    if (Status e = server::UpdateHostsFile(settings); !e.ok()) {
      std::printf("updating hosts file, error: %s", e.error().text().c_str());
      std::fflush(stdout);
      return 1;
    }
  }

  auto cfg = config::InstallerConfig::Init(settings);
  if (Status e = cfg->Save(); !e.ok()) std::printf("%s\n", e.error().text().c_str());
  logsetup::Init(*cfg, "start");
  auto blocking = build::ParseByteCount("BlockingThreads", settings.BlockingThreads);
  if (!blocking || *blocking > 4096) {
    std::fprintf(stderr, "invalid BlockingThreads setting: %s\n", settings.BlockingThreads.c_str());
    return 1;
  }
  // Every thread of the daemon belongs to this runtime or to a task that it starts; all are
  // joined before the process exits.
  Runtime runtime(
      Runtime::Options{.blocking_threads = static_cast<unsigned>(*blocking), .process_wide = true});
  server::Run(cfg, runtime, platform);
  // The requests still running were cancelled with the daemon's context; one that does not
  // end soon after must not hold the exit.
  if (!runtime.StopWithin(server::kGracefulTimeout)) {
    log::Error("exiting with requests still running after the graceful time-out");
    log::Flush();
    std::_Exit(0);
  }
  return 0;
}
