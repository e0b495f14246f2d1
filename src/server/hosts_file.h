// The hosts-file entry that makes the local host name resolve to this machine.
#pragma once

#include <string>

#include "lib/core/errors/error.h"

namespace tarvo::server {

// Appends "\n127.0.0.1\t<LocalHostName>\n" to "/etc/hosts" (below the root folder) unless the
// file already mentions the name anywhere.
Status UpdateHostsFile();

}  // namespace tarvo::server
