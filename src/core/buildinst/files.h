// File and folder helpers of the build side: copying a build file, the guarded removal of
// service folders, the parent of a folder path, and the small descriptor and timing helpers
// that the checksum and archive code share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"
#include "lib/core/utils/replace_file.h"

namespace tarvo::buildinst {

// Copies `source` into `destination`, which is created (0666 before the process's file-creation
// mask) or truncated; both files are closed on every path. Errors:
//   "open source file %s, error: %s"          (source, "open <source>: <reason>")
//   "create destination file %s, error: %s"   (destination, "open <destination>: <reason>")
//   "copy file error: %s"                     ("read <source>: ..." / "write <destination>: ..."
//                                              / "close <destination>: ...")
// A failed copy leaves the partly written destination in place. Cancelling `ctx` stops the copy
// between two pieces with "copy file error: <ctx error>" (wrapping ctx.Err()).
Status CopyFile(const std::string& destination, const std::string& source,
                const Context& ctx = Context::Background());

// Whether `path` is a place the service manager may delete with all its content; no error when
// it is, with the folder tree below `root` (the RootDir setting). Only these are:
//   - a service folder BaseDir()/<name> (utils::IsServiceName, not the installer's) and what
//     lies below it;
//   - what lies below the saved-logs folder BaseDir()/old.logs (not the folder itself);
//   - the installer's version folders BaseDir()/installer2/<version> (the catalogue's version
//     form) and its unpacking area IncomingDir("installer2"), with what lies below them; never
//     the installer's folder itself nor its other entries (its config.json, its binary) -
//     except, in old-installer mode (config::IsItOldInstallerMode), an entry of the working
//     folder whose name does not begin with "v", which is what replaces an old-style installer;
//   - a temporary download folder of the installer package, <temp>/installerXXXXXX, and what
//     lies below it.
// The path is judged after lexical normalisation (a relative one against the working folder).
// Refused with "refusing to remove <path>: <reason>": any other place (the base folder itself,
// anything above or beside it), a path with a "..", "." or blank-only element (below the base
// folder's own text when the path begins with it), and a path where an element below the place's
// root - the target included - is a symbolic link, so that nothing is reached through a link.
Status CheckRemovable(const std::string& root, const std::string& path);

// The one recursive removal of the service manager and the build side: removes `path` with all
// its content when CheckRemovable(root, path) allows it, and otherwise deletes nothing and returns
// that error. A symbolic link inside is removed, never followed. What does not exist counts as
// removed. Logs "directory %s is deleted" (info) on success. On "windows" builds a failure whose
// text contains "is being used" is only logged ("removing error (error will be skipped): %s
// (%s)", warning) and the folder is renamed to `path` + "-remove-it"; every other failure is
// returned.
Status RemoveDir(const std::string& root, const std::string& path);

// The parent of a folder path: blanks around it and trailing "/" removed, then the last
// "/"-separated element dropped ("/a/b/" -> "/a", "/a" -> ""). A path of one element is returned
// trimmed ("a" -> "a").
std::string OneLevelUp(const std::string& dir);

// Owns one open file descriptor and closes it once (-1: none).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  // Closes now and reports the close error (errno value), 0 when it closed cleanly.
  int Close();

 private:
  int fd_ = -1;
};

using utils::WriteAll;

// Reads up to `size` bytes, retrying interrupted reads: the count (0 at the end of the file),
// or "read <path>: <reason>".
Result<std::size_t> ReadSome(int fd, char* buffer, std::size_t size, const std::string& path);

}  // namespace tarvo::buildinst
