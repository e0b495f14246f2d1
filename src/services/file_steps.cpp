/*
 * Works on version folders through plain file-system calls. Moves are renames of single entries,
 * so log files change place without being copied, while a configuration is read whole and then
 * swapped in. Saving logs builds a time-stamped folder and hands the rest to the move step.
 * Cleaning a service folder relies on the sorted list of its versions, whose last element is the
 * one that stays. No locks are taken here, so callers must keep two changes of one service apart.
 */
#include "services/file_steps.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/buildinst/files.h"
#include "core/installer/service_info.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/plain_name.h"
#include "lib/core/utils/replace_file.h"
#include "lib/core/utils/timefmt.h"
#include "services/version_order.h"

namespace tarvo::services {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Because it renames, both folders must be on the same file system; otherwise each entry fails and
// stays in the source. A file of the same name in the destination is replaced.
Status MoveFiles(const std::string& destination, const std::string& source) {
  log::Debugf("moveFiles, from: {}, to: {}", source, destination);
  Error made;
  // The error is kept, not returned, because mkdir also fails when the folder is already there.
  // Only if the path still doesn't exist afterwards is it reported.
  if (::mkdir(destination.c_str(), 0777) != 0) made = ErrnoError("mkdir " + destination, errno);
  if (!Exists(destination))
    return WrapErrorf(made, "error creating directory {}: {}", destination, made);
  DIR* dir = ::opendir(source.c_str());
  if (dir == nullptr) {
    // The destination has been made by now, so a missing source still leaves an empty destination
    // folder.
    if (errno == ENOENT) return {};
    return Errorf("openingg folder error: {}", ErrnoError("open " + source, errno));
  }
  // Names are collected before the first rename, so the directory doesn't change while it is being
  // read.
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int read_errno = errno;
  ::closedir(dir);
  // A listing that broke off moves nothing, rather than an unknown part of the entries.
  if (read_errno != 0) {
    return Errorf("error reading directory {}: {}", source,
                  ErrnoError("readdirent " + source, read_errno));
  }
  Error last;
  for (const auto& n : names) {
    std::string from = fmt::format("{}/{}", source, n);
    std::string to = fmt::format("{}/{}", destination, n);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      last = Errorf("error moving file from {} to {}: {}", from, to,
                    ErrnoError(fmt::format("rename {} {}", from, to), errno));
      log::Errorf("{}", last);
    }
  }
  return last;
}

std::string GetLogDir(const std::string& version_folder) {
  if (Exists(version_folder + "/logs")) return "/logs";
  if (Exists(version_folder + "/log")) return "/log";
  return "/logs";
}

// The source is read in full before the destination is touched, so an unreadable source leaves the
// old configuration in place. The new file gets mode 0644, whatever the source had.
Status CopyConfig(const std::string& destination, const std::string& source) {
  log::Debugf("configs are copping, from: {}, to: {}", source, destination);
  auto content = utils::ReadFileText(source);
  if (!content) return Errorf("open source file error: {}", content.error());
  if (tarvo::Status err = utils::ReplaceFile(destination, *content, 0644); !err.ok()) {
    return WrapErrorf(err, "open destination file error: {}", err);
  }
  log::Debugf("copyConfig, copping file: {} (size)", content->size());
  return {};
}

Status SaveLogs(const std::string& root, const std::string& name, const std::string& version,
                const std::string& version_folder) {
  // Without logs there is nothing to keep: no empty saved-logs folder is made.
  if (!Exists(version_folder + "/logs")) return {};
  const std::string stamp = utils::LocalFourteenDigits(std::chrono::system_clock::now());
  const std::string saved_logs(utils::kSavedLogsFolder);
  const std::string target =
      installer::BaseDir(root) + "/" + saved_logs + "/" + name + "/" + version + "/" + stamp;
  // Every folder made here gets 0755 whatever the file-creation mask.
  std::string folder = installer::BaseDir(root);
  // mkdir makes one level only, so the path grows element by element, for example old.logs, then
  // pos, v1.2 and the time stamp. The base folder itself must already exist. Levels that exist are
  // accepted and keep their mode, so two saves within the same second share one folder.
  for (const std::string& element : {saved_logs, name, version, stamp}) {
    folder += "/" + element;
    if (::mkdir(folder.c_str(), 0755) == 0) {
      if (::chmod(folder.c_str(), 0755) != 0) {
        return Errorf("creating folder, error: {} ({})", ErrnoError("chmod " + folder, errno),
                      target);
      }
    } else if (errno != EEXIST) {
      return Errorf("creating folder, error: {} ({})", ErrnoError("mkdir " + folder, errno),
                    target);
    }
  }
  return MoveFiles(target, version_folder + "/logs");
}

Result<std::vector<std::string>> DetectOtherVersions(const std::string& service_folder,
                                                     const std::string& excluded) {
  std::error_code ec;
  std::vector<std::string> out;
  for (std::filesystem::directory_iterator it(service_folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.starts_with("v") && n != excluded) out.push_back(n);
  }
  // A listing that ended in an error is dropped whole, so a caller can't pick a version from half
  // a list.
  if (ec) return Fail(ErrnoError("open " + service_folder, ec.value()));
  SortStringListByVersion(out);
  return out;
}

Result<std::string> CleanServiceDir(const std::string& root, const std::string& service_folder,
                                    const std::string& excluded) {
  auto versions = DetectOtherVersions(service_folder, excluded);
  if (!versions) return Fail(versions.error());
  if (versions->empty()) return Fail(Error::New("no service folder found"));
  // Stops before the last element, the highest version. With v1.0, v1.1 and v1.2 on disk and v1.2
  // excluded, v1.0 is removed and v1.1 is returned. The empty list has already been turned away,
  // so back() below is valid.
  for (std::size_t i = 0; i + 1 < versions->size(); ++i) {
    std::string path = service_folder + "/" + (*versions)[i];
    if (tarvo::Status err = buildinst::RemoveDir(root, path); !err.ok()) {
      // A folder that can't be removed does not fail the clean-up; the remaining ones are still
      // tried.
      log::Warnf("removing service folder error: {} ({})", err, path);
      continue;
    }
    log::Debugf("cleanServiceDir, folder removed ({})", path);
  }
  return versions->back();
}

}  // namespace tarvo::services
