// The size-rotated log file.
//
// The current file is opened at the first write (created 0600, its folder 0755 with parents).
// Before a write that would make it larger than the maximum size it is renamed, in the same
// folder, to "<name>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" (UTC time of the rotation) and a new file
// with the old one's permissions takes its place. After a rotation a background thread owned by
// the writer deletes the rotated files beyond the kept count (newest kept) and those older
// than the maximum age.
//
// Failures never reach the caller as exceptions: a folder that cannot be created, a file that
// cannot be opened or a full disk lose the data of that write, and the first loss of a streak
// is reported with one line on the report descriptor (standard error). The next write tries
// again, so the file resumes once the cause is gone.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace tarvo::log {

// Creates `path` and its missing parents with `mode` (less the umask). True when it is a folder.
bool MakeDirs(const std::string& path, mode_t mode);

struct RotatingWriterOptions {
  std::string filename;             // path of the current file
  std::int64_t max_size_mb = 0;     // 0 or less: 100
  int max_backups = 0;              // rotated files kept; 0 or less: all
  int max_age_days = 0;             // days a rotated file is kept; 0 or less: no limit
  std::int64_t megabyte = 1 << 20;  // bytes in one megabyte of `max_size_mb`
  int report_fd = STDERR_FILENO;    // where a loss of data is reported
};

class RotatingWriter {
 public:
  explicit RotatingWriter(RotatingWriterOptions options);
  // Closes the file; waits for a clean-up in progress (and one still asked for) to finish.
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `data` (one or more whole lines), rotating before a line that would make the file
  // larger than the maximum size. A line longer than the maximum goes whole into a fresh file.
  // False when data was lost. Takes the writer's lock.
  bool Write(std::string_view data) noexcept;

  // Blocks until every clean-up asked for by earlier rotations has run.
  void WaitForCleanup();

  std::int64_t max_bytes() const { return max_bytes_; }
  const RotatingWriterOptions& options() const { return options_; }

  // The rotated name of `filename` for a rotation at `t`.
  static std::string RotatedName(const std::string& filename,
                                 std::chrono::system_clock::time_point t);

 private:
  bool OpenLocked();
  void RotateLocked();
  void LostLocked(std::string_view step, int err);
  void Report(std::string_view line) const;
  void RequestCleanup();
  void CleanerLoop(const std::stop_token& stop);
  void RemoveOldFiles() const;

  const RotatingWriterOptions options_;
  const std::int64_t max_bytes_;

  std::mutex mu_;  // guards the file
  int fd_ = -1;
  std::int64_t size_ = 0;
  bool regular_ = true;
  bool failing_ = false;         // data is being lost; reported once
  bool rotate_failing_ = false;  // the file cannot be moved; reported once
  std::int64_t limit_;           // size that triggers a rotation

  std::mutex clean_mu_;  // guards the clean-up requests; taken after mu_ when both are held
  std::condition_variable_any clean_cv_;
  std::uint64_t requested_ = 0;
  std::uint64_t done_ = 0;
  bool cleaner_running_ = false;  // guarded by clean_mu_; cleared by the cleaner as it ends
  std::jthread cleaner_;          // started by a rotation, ends when idle; last member, stops first
};

}  // namespace tarvo::log
