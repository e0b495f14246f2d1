#include "core/platform/platform.h"

namespace tarvo::platform {

std::shared_ptr<const Platform> Real() {
  return WithCommands(std::make_shared<installer::ProcessRunner>());
}

std::shared_ptr<const Platform> WithCommands(
    std::shared_ptr<const installer::CommandRunner> commands) {
  return std::make_shared<const Platform>(Platform{
      .commands = std::move(commands),
      .host_info = std::make_shared<utils::LinuxHostInfoSource>(),
  });
}

}  // namespace tarvo::platform
