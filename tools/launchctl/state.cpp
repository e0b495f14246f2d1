/*
 * Finds and opens the state folder below the root and manages the files kept there for each label:
 * a lock, a record of the supervisor's pid and property-list path, and a socket that is removed
 * together with the record. The functions for locks and records reach their files through a
 * StateDir. They take no lock on their own when reading, writing or removing, so a caller that
 * must keep other commands on the label out has to hold a LabelLock around them.
 */
#include "state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "job.h"

namespace tarvo::launchctl {
namespace {

constexpr char kStateSubdir[] = "var/run/tarvo-launchctl";

// Creates each prefix in turn: `/a/b` makes `/a`, then `/a/b`. EEXIST counts as success even if
// the name is not a folder; for the last part, the O_DIRECTORY open in StateDir::Open then fails.
Status MakeDirs(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t next = path.find('/', pos + 1);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(ErrnoError(fmt::format("creating {}", partial), errno));
    }
    pos = next;
  }
  return {};
}

}  // namespace

// An unset or empty variable means `/`, and a relative value is taken from the current folder.
// `/a/../b/` gives `/b`.
std::string RootDir() {
  const char* env = std::getenv("TARVO_RootDir");
  std::filesystem::path root = (env != nullptr && *env != '\0') ? env : "/";
  if (root.is_relative()) {
    std::error_code ec;
    root = std::filesystem::current_path(ec) / root;
  }
  // Lexical only: the daemon writes paths below the root as it was given, symbolic links and
  // all, and they must compare equal.
  std::string text = root.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

Result<StateDir> StateDir::Open(const std::string& root, bool create) {
  std::string path = (root == "/" ? "" : root) + "/" + kStateSubdir;
  if (create) {
    if (auto ok = MakeDirs(path); !ok) return Fail(ok.error());
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(fmt::format("opening {}", path), errno));
  return StateDir(std::move(path), fd);
}

StateDir::~StateDir() {
  if (fd_ >= 0) ::close(fd_);
}

// Goes through the open folder descriptor, so its length does not depend on how deep the root
// lies, which matters for short socket names. It works only in a process where `fd_` is open on
// this folder.
std::string StateDir::ShortPathOf(const std::string& name) const {
  return fmt::format("/proc/self/fd/{}/{}", fd_, name);
}

// A folder that cannot be opened gives an empty list, not an error. The result is sorted because
// readdir promises no order.
std::vector<std::string> StateDir::RecordedLabels() const {
  std::vector<std::string> labels;
  DIR* d = ::opendir(path_.c_str());
  if (d == nullptr) return labels;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Passes over a bare `.job` as well as locks, sockets and temporary records such as
    // `x.job.tmp12`.
    if (name.size() <= 4 || !name.ends_with(".job")) continue;
    std::string label(name.substr(0, name.size() - 4));
    if (ValidateLabel(label)) labels.push_back(std::move(label));
  }
  ::closedir(d);
  std::sort(labels.begin(), labels.end());
  return labels;
}

Result<LabelLock> LabelLock::Acquire(const StateDir& dir, const std::string& label,
                                     std::chrono::milliseconds timeout) {
  std::string path = dir.PathOf(label + ".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(ErrnoError(fmt::format("opening {}", path), errno));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls because flock itself has no timeout. The lock is tried before the deadline is checked,
  // so a timeout of 0 still makes one attempt.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int err = errno;
      ::close(fd);
      return Fail(ErrnoError(fmt::format("locking {}", path), err));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return Fail(Errorf("another command on {} is still running", label));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return LabelLock(fd);
}

LabelLock::~LabelLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the flock
}

Status WriteJobRecord(const StateDir& dir, const std::string& label, const JobRecord& record) {
  std::string final_path = dir.PathOf(label + ".job");
  // Writing under another name and renaming lets a reader see either the old record or the whole
  // new one. The pid keeps two processes from sharing a temporary file.
  std::string tmp = fmt::format("{}.tmp{}", final_path, ::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "pid " << record.supervisor_pid << "\nplist " << record.plist_path << "\n";
    if (!out.flush()) return Fail(Errorf("writing {} failed", tmp));
  }
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError(fmt::format("renaming {}", tmp), err));
  }
  return {};
}

// Lines may come in either order, and unknown ones are ignored. A missing line leaves its field at
// the default, and a pid that is not a number reads as 0.
std::optional<JobRecord> ReadJobRecord(const StateDir& dir, const std::string& label) {
  std::ifstream in(dir.PathOf(label + ".job"));
  if (!in) return std::nullopt;
  JobRecord record;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("pid ")) {
      record.supervisor_pid = static_cast<pid_t>(std::atoi(line.c_str() + 4));
    } else if (line.starts_with("plist ")) {
      record.plist_path = line.substr(6);
    }
  }
  return record;
}

// Files that are already gone are no error. The `.lock` file stays: if it were unlinked while
// held, another command could create and lock a new one, and both would hold the label.
void RemoveJobFiles(const StateDir& dir, const std::string& label) {
  ::unlinkat(dir.fd(), (label + ".sock").c_str(), 0);
  ::unlinkat(dir.fd(), (label + ".job").c_str(), 0);
}

}  // namespace tarvo::launchctl
