// The control object of the installer's own system service and the working folder rule.
#pragma once

#include <memory>
#include <string>

#include "core/installer/service.h"
#include "models/credentials.h"

namespace tarvo::services {

inline constexpr const char* kInstallerDescription =
    "This is Tarvo microservice for the deploy Tarvo products.";

// "/Library/Tarvo/<entity>/<version>" joined as they stand (an empty version leaves a
// trailing "/").
std::string GetWorkDirBinaryPath(const models::ServiceDesc& request);

// The installer's own control object: the running executable in "/Library/Tarvo/installer2/".
Result<std::unique_ptr<installer::Service>> CreateInstallerService();

}  // namespace tarvo::services
