// The installer's own version change: replacing its binary file, the restart that follows, and
// the old-style installer folder (the installer running from its unversioned folder).
#pragma once

#include <string>
#include <string_view>

#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"
#include "services/rollback.h"

namespace tarvo::services {

// Puts the file `source` in place of the existing file `destination` in one rename: afterwards
// `destination` holds the source's content with the destination's previous permission bits and
// `source` is gone; on failure `destination` is untouched. With `undo`, registers one step that
// moves the file back from `destination` to `source`.
Status UpdateFile(const std::string& destination, const std::string& source, Rollback* undo);

// UpdateFile with an undo list, logged; a successful move leaves exactly one undo step.
Status MoveFileWithRollback(const std::string& destination, const std::string& source,
                            Rollback& undo);

// Runs the staged installer binary `binary` with -v, bounded by `trial_millis` (the decimal
// text of the SelfUpdateTrialMillis setting; 0: no trial run), before it may replace the running
// one. Fails when it cannot be started, is still running at the bound (it is killed), ends with a
// status other than 0, or `ctx` ends first: "staged installer binary <binary> refused: <why>".
Status TrialRunInstaller(const Context& ctx, const std::string& binary,
                         const std::string& trial_millis);

// In old-installer mode, removes every entry of the working folder whose name does not begin
// with "v" (failures are logged and the removal goes on). Fails only when the folder cannot be
// determined or listed. Outside that mode nothing is removed. `root`: the RootDir setting.
Status DeleteOldInstaller(const std::string& root);

// True for a leftover version folder's name: "v" and three dot-separated decimal numbers
// ("v2.3.0"; not "v2.4.0-beta").
bool IsVersionFolderName(std::string_view name);

// Removes the leftover version entries (IsVersionFolderName) of the working folder with all
// their content, once at start. Only when the working folder is the installer's own
// (old-installer mode): a daemon started elsewhere leaves that folder alone. A symbolic link
// is removed itself, never what it points to. Every failure is logged; nothing is returned.
void RemoveOldVersions();

}  // namespace tarvo::services
