// Download of one object of the download bucket to a local file, replacing it atomically.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "lib/core/awss3/session.h"
#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"

namespace tarvo::awss3 {

// Downloads the object `remote_key` of the `AwsDownloadBucket` setting to `local_file`.
//
// Logs the warning "sendlog uses an old request", opens the download session, creates the
// local file's folder with its parents (0755 before the umask), writes the content into a new
// temporary file (0600) in that folder, syncs it, gives it the object's last-modified time as
// access and modification time and renames it over `local_file`. So `local_file` is only ever
// replaced by a complete download; on any failure the temporary file is removed and a file that
// was there stays as it was. Cancelling `ctx` ends a hanging transfer.
//
// Errors: "connectin to AWS error: %s", "creation folder error: %s (%s)" (error, folder),
// "creation file error: %s (%s)" (error, local file), "downloading file error: %s",
// "saving file error: %s" (copy, sync, close, rename), "setting modification time for file
// error: %s". Each wraps its cause, so a transfer ended by `ctx` still `Is` ctx.Err().
// `limits` bound the session's requests (session.h).
//
// `progress`, when set, is told the size of each piece of the content once it is in the
// temporary file, on the calling thread. It lets a caller measure a transfer that ends early,
// whose temporary file is gone by the time this returns.
using DownloadProgress = std::function<void(std::size_t bytes)>;
Status DownloadFile(const Context& ctx, const build::Settings& settings,
                    const std::string& local_file, const std::string& remote_key,
                    Limits limits = {}, const DownloadProgress& progress = {});

}  // namespace tarvo::awss3
