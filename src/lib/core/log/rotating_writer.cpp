/*
 * Appends log data to a file and, when the next line would pass a size limit, renames the file
 * with a UTC timestamp and opens a new one. Write holds mu_ throughout, and the helpers it calls
 * to open, rotate and report rely on that. A rename raises a request counter under clean_mu_, and
 * a background thread catches up with it by deleting surplus or outdated files. Age is read from
 * the file name, so RotatedName and ParseRotatedName must keep to the same format.
 */
#include "lib/core/log/rotating_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

namespace tarvo::log {
namespace {

namespace fs = std::filesystem;
using SysTime = std::chrono::system_clock::time_point;

constexpr std::int64_t kDefaultMaxSizeMb = 100;

struct NameParts {
  std::string dir;     // with its trailing "/", or empty
  std::string prefix;  // "<name>-"
  std::string ext;     // ".log"
};

// For "logs/app.log" this gives dir "logs/", prefix "app-" and ext ".log". A leading dot does not
// start an extension, so ".env" gives prefix ".env-" and an empty ext.
NameParts SplitName(const std::string& filename) {
  NameParts p;
  auto slash = filename.rfind('/');
  std::string base = filename;
  if (slash != std::string::npos) {
    p.dir = filename.substr(0, slash + 1);
    base = filename.substr(slash + 1);
  }
  auto dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    p.ext = base.substr(dot);
    base.resize(dot);
  }
  p.prefix = base + "-";
  return p;
}

// The rotation time inside a rotated file's name, or nothing when the name is not one.
std::optional<SysTime> ParseRotatedName(std::string_view name, const NameParts& parts) {
  // The timestamp takes 23 characters, so a rotated "app.log" has a name of 4 + 23 + 4 = 31. The
  // exact length keeps prefix, timestamp and extension from overlapping.
  if (name.size() != parts.prefix.size() + 23 + parts.ext.size()) return std::nullopt;
  if (!name.starts_with(parts.prefix) || !name.ends_with(parts.ext)) return std::nullopt;
  std::string_view t = name.substr(parts.prefix.size(), 23);
  // YYYY-MM-DDTHH-MM-SS.mmm
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool digit = t[i] >= '0' && t[i] <= '9';
    if (kShape[i] == 'd' ? !digit : t[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (t[at + i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // timegm reads the fields as UTC, matching gmtime_r in RotatedName; mktime would shift the time
  // by the local zone.
  std::time_t secs = ::timegm(&tm);
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(num(20, 3));
}

// One write call may take only part of the data, so the loop goes on with the rest and retries
// after a signal. err is set only when false is returned.
bool WriteAll(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Trailing slashes are skipped before the parent is sought, so the parent of "a/b/" is "a" and
  // not "a/b".
  if (auto slash = path.find_last_not_of('/'); slash != std::string::npos) {
    auto parent_end = path.rfind('/', slash);
    if (parent_end != std::string::npos && parent_end > 0) {
      // The parent's result can be ignored: if it is still missing, the mkdir below fails.
      MakeDirs(path.substr(0, parent_end), mode);
    }
  }
  // EEXIST counts as success because another process may create the folder between the stat and
  // this call.
  return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

// With the default options the limit is 100 * 1048576 = 104857600 bytes.
RotatingWriter::RotatingWriter(RotatingWriterOptions options)
    : options_(std::move(options)),
      max_bytes_((options_.max_size_mb > 0 ? options_.max_size_mb : kDefaultMaxSizeMb) *
                 std::max<std::int64_t>(options_.megabyte, 1)),
      limit_(max_bytes_) {}

RotatingWriter::~RotatingWriter() {
  if (cleaner_.joinable()) {
    // The stop request cuts the idle wait short. A clean-up still asked for runs first, because
    // CleanerLoop ends only once done_ has reached requested_.
    cleaner_.request_stop();
    cleaner_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingWriter::RotatedName(const std::string& filename, SysTime t) {
  NameParts p = SplitName(filename);
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  // Rounds down for times before 1970 too, so millis stays within 0 to 999: -1 ms gives second -1
  // and 999 ms.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int millis = static_cast<int>(ms - static_cast<std::int64_t>(secs) * 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{}{}{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}{}", p.dir, p.prefix,
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     millis, p.ext);
}

bool RotatingWriter::Write(std::string_view data) noexcept {
  try {
    std::lock_guard lock(mu_);
    if (fd_ < 0 && !OpenLocked()) return false;
    bool rotated = false;
    // Each pass writes one chunk or rotates. With a limit of 100, a size of 90 and three 6-byte
    // lines, the first pass has room for 10 bytes and writes one line (size 96). The second has
    // room for 4, finds no line end and rotates. The third writes the other 12 bytes to the new
    // file.
    while (!data.empty()) {
      std::string_view chunk = data;
      auto len = static_cast<std::int64_t>(data.size());
      // Only regular files have a size limit. If a rotation left a file that is not empty, as
      // after a failed rename, the data is written anyway; otherwise a line longer than the limit
      // would rotate without end.
      if (regular_ && size_ + len > limit_ && !(rotated && size_ > 0)) {
        // Whole lines only: the ones that still fit stay in this file, the rest go on.
        std::int64_t room = std::max<std::int64_t>(limit_ - size_, 0);
        auto cut = data.substr(0, static_cast<std::size_t>(room)).rfind('\n');
        if (cut != std::string_view::npos) {
          chunk = data.substr(0, cut + 1);
        } else if (size_ > 0) {
          RotateLocked();
          rotated = true;
          if (fd_ < 0) return false;
          continue;
        } else {
          // A fresh file and a line longer than the limit: the line goes whole.
          auto nl = data.find('\n');
          chunk = nl == std::string_view::npos ? data : data.substr(0, nl + 1);
        }
      }
      int err = 0;
      bool ok = WriteAll(fd_, chunk, err);
      struct stat st {};
      // Counted even when short: the bytes that reached the file are there.
      size_ = ok ? size_ + static_cast<std::int64_t>(chunk.size())
                 : (::fstat(fd_, &st) == 0 ? st.st_size : size_);
      if (!ok) {
        LostLocked("write", err);
        return false;
      }
      data.remove_prefix(chunk.size());
      // Progress was made, so later lines of the same call may rotate again.
      rotated = false;
    }
    failing_ = false;
    return true;
  } catch (...) {
    return false;
  }
}

bool RotatingWriter::OpenLocked() {
  if (auto slash = options_.filename.rfind('/'); slash != std::string::npos && slash > 0) {
    MakeDirs(options_.filename.substr(0, slash), 0755);  // a failure shows in open
  }
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    LostLocked("open", errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    LostLocked("stat", err);
    return false;
  }
  fd_ = fd;
  // Bytes left by an earlier run count toward the limit.
  size_ = st.st_size;
  regular_ = S_ISREG(st.st_mode);
  return true;
}

// Closes the file before moving it and opens the path again afterwards. If that open fails, fd_
// stays -1, so Write gives up and the next Write starts again with OpenLocked.
void RotatingWriter::RotateLocked() {
  struct stat st {};
  bool have_stat = ::fstat(fd_, &st) == 0;
  mode_t mode = have_stat ? (st.st_mode & 07777) : 0600;
  ::close(fd_);
  fd_ = -1;

  SysTime now = std::chrono::system_clock::now();
  std::string rotated = RotatedName(options_.filename, now);
  // Two rotations within one millisecond must not overwrite each other's file.
  for (int i = 0; i < 1000 && ::access(rotated.c_str(), F_OK) == 0; ++i) {
    now += std::chrono::milliseconds(1);
    rotated = RotatedName(options_.filename, now);
  }
  bool renamed = ::rename(options_.filename.c_str(), rotated.c_str()) == 0;
  int rename_err = renamed ? 0 : errno;
  // ENOENT means the path is already gone, so there is nothing to move and the open below creates
  // a new file.
  if (renamed || rename_err == ENOENT) {
    limit_ = max_bytes_;
    rotate_failing_ = false;
  } else {
    // The old file stays and keeps growing; the next try comes one maximum size later, so a
    // file that cannot be moved does not cost a try (and a report) per line.
    limit_ = size_ + max_bytes_;
    if (!rotate_failing_) {
      rotate_failing_ = true;
      Report(fmt::format("log file {}: rotate failed: {}; the file grows past its limit\n",
                         options_.filename, std::strerror(rename_err)));
    }
  }

  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) {
    LostLocked("open", errno);
    return;
  }
  struct stat now_st {};
  ::fstat(fd, &now_st);
  // After a failed rename the path still leads to the old file, whose mode and owner need no
  // change.
  if (renamed) {
    ::fchmod(fd, mode);  // exactly the old permissions, whatever the umask
    if (have_stat && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Only a privileged process may give the file away; it stays ours.
    }
  }
  fd_ = fd;
  // Read back and not set to 0, because after a failed rename this is the old file with all its
  // content.
  size_ = now_st.st_size;
  if (renamed) RequestCleanup();
}

// failing_ is cleared only at the end of a Write that succeeds, so a disk that stays full gives
// one report and not one per line.
void RotatingWriter::LostLocked(std::string_view step, int err) {
  if (failing_) return;
  failing_ = true;
  Report(
      fmt::format("log file {}: {} failed: {}; its lines are lost until it can be written "
                  "again\n",
                  options_.filename, step, std::strerror(err)));
}

void RotatingWriter::Report(std::string_view line) const {
  int ignored = 0;
  WriteAll(options_.report_fd, line, ignored);
}

// How long the clean-up thread waits for another rotation before it ends.
constexpr std::chrono::seconds kCleanerIdleExit{2};

void RotatingWriter::RequestCleanup() {
  if (options_.max_backups <= 0 && options_.max_age_days <= 0) return;
  std::lock_guard lock(clean_mu_);
  // The counter and cleaner_running_ change under the same lock, so a request is either seen by
  // the running cleaner or starts a new one.
  ++requested_;
  if (!cleaner_running_) {
    // A cleaner that ended after its work released the lock as it left: the join is immediate.
    if (cleaner_.joinable()) cleaner_.join();
    cleaner_running_ = true;
    cleaner_ = std::jthread([this](const std::stop_token& stop) { CleanerLoop(stop); });
  }
  clean_cv_.notify_all();
}

void RotatingWriter::WaitForCleanup() {
  std::unique_lock lock(clean_mu_);
  // requested_ is read again at each wake-up, so a rotation during the wait extends it. With
  // nothing pending the call returns at once.
  clean_cv_.wait(lock, [&] { return done_ >= requested_; });
}

void RotatingWriter::CleanerLoop(const std::stop_token& stop) {
  std::unique_lock lock(clean_mu_);
  for (;;) {
    clean_cv_.wait_for(lock, stop, kCleanerIdleExit, [&] { return done_ < requested_; });
    if (done_ >= requested_) {
      cleaner_running_ = false;  // stopped, or nothing more to do: the next rotation restarts it
      return;
    }
    // Taken before the lock is released. If target is 3 and a rotation raises requested_ to 4
    // during the pass, done_ becomes 3 and the loop runs again. Requests that were already waiting
    // share one pass.
    std::uint64_t target = requested_;
    lock.unlock();
    try {
      RemoveOldFiles();
    } catch (...) {
      // A folder that cannot be listed now is cleaned after the next rotation.
    }
    lock.lock();
    // Moves on after a failed pass too; otherwise WaitForCleanup would block and the loop would
    // retry without a pause.
    done_ = target;
    clean_cv_.notify_all();
  }
}

// Runs without a lock on the cleaner thread, so it may read only options_, which is const.
void RotatingWriter::RemoveOldFiles() const {
  NameParts parts = SplitName(options_.filename);
  fs::path dir = parts.dir.empty() ? fs::path(".") : fs::path(parts.dir);
  std::vector<std::pair<SysTime, fs::path>> rotated;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (auto t = ParseRotatedName(name, parts)) rotated.emplace_back(*t, it->path());
  }
  std::sort(rotated.begin(), rotated.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });  // newest first
  SysTime oldest_kept = SysTime::min();
  if (options_.max_age_days > 0) {
    oldest_kept = std::chrono::system_clock::now() - std::chrono::days(options_.max_age_days);
  }
  for (std::size_t i = 0; i < rotated.size(); ++i) {
    // The list is sorted newest first, so with max_backups at 2 and four files, indexes 2 and 3
    // are removed. Either limit alone is enough to delete a file.
    bool too_many = options_.max_backups > 0 && i >= static_cast<std::size_t>(options_.max_backups);
    bool too_old = rotated[i].first < oldest_kept;
    if (too_many || too_old) fs::remove(rotated[i].second, ec);
  }
}

}  // namespace tarvo::log
