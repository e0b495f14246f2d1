// File steps of a version change and of a removal: moving log files, carrying the
// configuration over, keeping the logs of a removed service, and choosing which version
// folder of a service stays.
#pragma once

#include <string>
#include <vector>

#include "lib/core/errors/error.h"

namespace tarvo::services {

// Moves every entry of `source` into `destination` (created, one level). A missing source is
// nothing to move. A failed move of one entry is logged and the others go on; the last such
// failure is returned.
Status MoveFiles(const std::string& destination, const std::string& source);

// "/logs" when the version folder holds "logs", else "/log" when it holds "log", else "/logs".
std::string GetLogDir(const std::string& version_folder);

// Replaces `destination` by the whole content of `source` (atomically: a reader sees the old
// or the new file, never a part).
Status CopyConfig(const std::string& destination, const std::string& source);

// Moves the version folder's "logs" into "/Library/Tarvo/old.logs/<name>/<version>/<time>"
// below `root` (the RootDir setting); a version folder without "logs" leaves nothing (no
// saved-logs folder is made).
Status SaveLogs(const std::string& root, const std::string& name, const std::string& version,
                const std::string& version_folder);

// The version folders of a service folder ("v..." entries) other than `excluded`, in
// ascending version order.
Result<std::vector<std::string>> DetectOtherVersions(const std::string& service_folder,
                                                     const std::string& excluded);

// Keeps the highest other version folder, removes the rest (RemoveDir below `root`), and
// returns the kept name. Error: "no service folder found" when there is no other version.
Result<std::string> CleanServiceDir(const std::string& root, const std::string& service_folder,
                                    const std::string& excluded);

}  // namespace tarvo::services
