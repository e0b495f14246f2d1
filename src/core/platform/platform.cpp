#include "core/platform/platform.h"

namespace tarvo::platform {

std::shared_ptr<const Platform> Real() {
  return WithCommands(std::make_shared<installer::ProcessRunner>());
}

std::shared_ptr<const Platform> WithCommands(
    std::shared_ptr<const installer::CommandRunner> commands) {
  return std::make_shared<const Platform>(Platform{
      .commands = std::move(commands),
      // The source this system answers with, owned by the host-information library: not a
      // second copy of its choice.
      .host_info = std::shared_ptr<const utils::HostInfoSource>(std::shared_ptr<const void>(),
                                                                &utils::PlatformHostInfoSource()),
  });
}

}  // namespace tarvo::platform
