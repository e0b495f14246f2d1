// Reading a whole file, and replacing one so that a crash never leaves half of it behind.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/core/errors/error.h"

namespace tarvo::utils {

// Writes `data` to a new sibling file of `path`, flushes it to disk and renames it over
// `path`, so readers see either the old content or the new one. An existing file keeps its
// permission bits; a new one gets `new_file_mode` less the process's file-creation mask.
//
// When no sibling file can be made (a folder the process may not write in), the file is
// truncated and rewritten in place instead; `*open_failed` (when given) then tells whether
// the file itself could not be opened. Errors are the system's, naming the step and the path
// ("open <path>: permission denied", "rename <path>: ..."). No sibling file is left behind.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t new_file_mode,
                   bool* open_failed = nullptr);

// The whole content of `path`, opened with `flags` (so the open reports what the caller needs:
// read only, or read and write). Errors: "open <path>: ...", "read <path>: ...".
// Writes all of `data` to `fd`, retrying short and interrupted writes. Fails with
// "write <path>: <reason>" (e.g. "no space left on device").
Status WriteAll(int fd, std::string_view data, const std::string& path);

Result<std::string> ReadFileText(const std::string& path, int flags = O_RDONLY);

}  // namespace tarvo::utils
