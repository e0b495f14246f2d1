// The machine the daemon works on, as the service manager and the server reach it: the settings
// it was installed with, what runs launchctl (and the other commands), and what tells the
// host's facts. Made once in main (Real) and handed down through constructors; tests make their
// own, with the real parts wherever they can run here.
#pragma once

#include <memory>

#include "core/installer/command_runner.h"
#include "lib/core/build/settings.h"
#include "lib/core/utils/hostinfo.h"

namespace tarvo::platform {

struct Platform {
  std::shared_ptr<const build::Settings> settings;  // never null
  std::shared_ptr<const installer::CommandRunner> commands;
  std::shared_ptr<const utils::HostInfoSource> host_info;
};

// This machine with `settings`: real child processes (given TARVO_RootDir when the RootDir
// setting is not "/") and its own host information.
std::shared_ptr<const Platform> Real(build::Settings settings);

// The real platform with `commands` in place of the process runner (tests that count or fail
// launchctl's calls).
std::shared_ptr<const Platform> WithCommands(
    build::Settings settings, std::shared_ptr<const installer::CommandRunner> commands);

}  // namespace tarvo::platform
