// The path of the running program's file.
#pragma once

#include <string>

#include "lib/core/errors/error.h"

namespace tarvo::utils {

// The running program's file, from /proc/self/exe. After the file was replaced (the installer's
// own update), the kernel marks the old file " (deleted)"; the mark is dropped, so the path
// names the file now at that place, as Go's os.Executable does. Fails with
// "readlink /proc/self/exe: <reason>".
Result<std::string> Executable();

}  // namespace tarvo::utils
