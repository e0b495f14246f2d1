/*
 * Derives a service's folder from the root setting and builds the control object for the installer
 * itself, using the path of the running executable and the version it was built with.
 */
#include "services/installer_service.h"

#include <unistd.h>

#include <cerrno>

#include "core/installer/service_info.h"
#include "lib/core/build/build.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/executable.h"

namespace tarvo::services {
std::string GetWorkDirBinaryPath(const std::string& root, const models::ServiceDesc& request) {
  return installer::BaseDir(root) + "/" + request.Entity + "/" + request.Version;
}

Result<std::unique_ptr<installer::Service>> CreateInstallerService(
    const build::Settings& settings, std::shared_ptr<const installer::CommandRunner> commands) {
  auto executable = utils::Executable();
  if (!executable) {
    return Fail(Errorf("CreateInstallerService, get executed file name: {}", executable.error()));
  }
  const std::string& exe = *executable;
  // The empty version leaves the path ending in "/", so the working folder is the installer's own
  // folder and not a version folder below it.
  const std::string work_dir =
      GetWorkDirBinaryPath(settings.RootDir, {config::kInstallerServiceName, ""});
  auto info = installer::NewServiceInfo(settings.RootDir, config::kInstallerServiceName, "",
                                        kInstallerDescription, work_dir, exe, build::Version);
  // The command runner is moved into the new object, so `commands` must not be used after this
  // line.
  auto service = installer::NewInstaller(info, std::move(commands), settings.LaunchctlPath);
  if (!service) {
    return Fail(
        Errorf("CreateInstallerService, create new installer service, error: {}", service.error()));
  }
  log::Debugf("CreateInstallerService, installer service created:{}", (*service)->String());
  return service;
}

}  // namespace tarvo::services
