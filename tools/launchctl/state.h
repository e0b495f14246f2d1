// The state folder shared by the commands and the supervisors, $RootDir/var/run/tarvo-launchctl.
//
// Per loaded label:
//   LABEL.lock  taken (flock) by every command that changes the job, so two commands on one
//               label run one after the other; left in place, as removing a lock file races
//               with its next user
//   LABEL.sock  the supervisor's Unix socket (mode 0600); the job is loaded while it answers
//   LABEL.job   "pid N" and "plist PATH" lines, written by the supervisor, removed at unload;
//               lets `unload` find a job by the file it was loaded from
//   LABEL.log   the supervisor's own notes (program started, ended, restarted), kept after
//               unload for a look afterwards
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/errors/error.h"

namespace tarvo::launchctl {

// The absolute root folder: TARVO_RootDir, "/" when unset or empty. Everything this program
// writes lies below it.
std::string RootDir();

class StateDir {
 public:
  // Opens (and with `create`, makes) the state folder below `root`.
  static Result<StateDir> Open(const std::string& root, bool create);

  StateDir(StateDir&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.fd_ = -1;
  }
  StateDir& operator=(StateDir&&) = delete;
  ~StateDir();

  const std::string& path() const { return path_; }
  std::string PathOf(const std::string& name) const { return path_ + "/" + name; }
  // A name of `name` that is short enough for a Unix socket address whatever the folder's
  // length: it goes through the open folder's descriptor.
  std::string ShortPathOf(const std::string& name) const;
  int fd() const { return fd_; }

  // Labels that have a job record, in name order.
  std::vector<std::string> RecordedLabels() const;

 private:
  StateDir(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// The command lock of one label, held until destroyed.
class LabelLock {
 public:
  // Waits for the lock at most `timeout`. Error: the lock file cannot be opened, or time-out.
  static Result<LabelLock> Acquire(const StateDir& dir, const std::string& label,
                                   std::chrono::milliseconds timeout);
  LabelLock(LabelLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LabelLock& operator=(LabelLock&&) = delete;
  ~LabelLock();

 private:
  explicit LabelLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct JobRecord {
  pid_t supervisor_pid = 0;
  std::string plist_path;
};

// Writes LABEL.job atomically (temporary file, then rename).
Status WriteJobRecord(const StateDir& dir, const std::string& label, const JobRecord& record);
std::optional<JobRecord> ReadJobRecord(const StateDir& dir, const std::string& label);
// Removes LABEL.sock and LABEL.job (what makes a label loaded); missing files are fine.
void RemoveJobFiles(const StateDir& dir, const std::string& label);

}  // namespace tarvo::launchctl
