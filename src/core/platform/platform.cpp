#include "core/platform/platform.h"

namespace tarvo::platform {

std::shared_ptr<const Platform> Real(build::Settings settings) {
  // Commands see the root the daemon works in, in the setting's environment form (what the
  // launchctl stand-in of a sandbox reads); the real root adds nothing.
  std::vector<std::string> env;
  if (settings.RootDir != "/") env.push_back("TARVO_RootDir=" + settings.RootDir);
  return WithCommands(std::move(settings),
                      std::make_shared<installer::ProcessRunner>(std::move(env)));
}

std::shared_ptr<const Platform> WithCommands(
    build::Settings settings, std::shared_ptr<const installer::CommandRunner> commands) {
  return std::make_shared<const Platform>(Platform{
      .settings = std::make_shared<const build::Settings>(std::move(settings)),
      .commands = std::move(commands),
      // The source this system answers with, owned by the host-information library: not a
      // second copy of its choice.
      .host_info = std::shared_ptr<const utils::HostInfoSource>(std::shared_ptr<const void>(),
                                                                &utils::PlatformHostInfoSource()),
  });
}

}  // namespace tarvo::platform
