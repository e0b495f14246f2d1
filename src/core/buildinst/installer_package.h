// The installer's own executable in the build repository: a plain file directly under
// "production/" or "test/", fetched, checked and swapped in for the running executable.
#pragma once

#include <string>

#include "lib/core/build/settings.h"
#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"

namespace tarvo::buildinst {

// "installer2_darwin" (the file name of the installer in the repository).
std::string InstallerBinaryFileInSource();

// The public address of the default bucket (`public_bucket_url`, the PublicBucketUrl setting)
// for an empty or URL source; the local folder's file otherwise.
std::string GetLink(const std::string& public_bucket_url, const std::string& file_name,
                    const std::string& source, bool production);

// Fetches the installer file into a new temporary folder and, for a URL, checks its
// multipart entity tag against `source_checksum`. Returns the downloaded file's path. Cancelling
// `ctx` ends the download (and leaves no temporary folder). `s`: the deployment settings.
Result<std::string> DownloadInstaller(const Context& ctx, const build::Settings& s,
                                      const std::string& source, const std::string& source_checksum,
                                      bool production);

// Replaces `destination` (a running executable) by `source`: a ".new" copy with the
// destination's permission bits, the destination moved to ".old", the copy moved in, then
// ".old" and `source` deleted.
Status ReplaceExecutable(const std::string& destination, const std::string& source);

// Downloads the installer and replaces `executable` when the download differs from it.
Status SelfUpdateExecutable(const Context& ctx, const build::Settings& s,
                            const std::string& executable, const std::string& source,
                            bool production, const std::string& source_checksum);

// SelfUpdateExecutable on the running executable.
Status SelfUpdate(const Context& ctx, const build::Settings& s, const std::string& source,
                  bool production, const std::string& source_checksum);

}  // namespace tarvo::buildinst
