// The hosts-file entry that makes the local host name resolve to this machine.
#pragma once

#include <string>

#include "lib/core/build/settings.h"
#include "lib/core/errors/error.h"

namespace tarvo::server {

// Appends "\n127.0.0.1\t<LocalHostName>\n" to "/etc/hosts" (below the `RootDir` setting)
// unless the file already mentions the name anywhere.
Status UpdateHostsFile(const build::Settings& settings);

}  // namespace tarvo::server
