// The structured logger: one JSON (or coloured text) line per entry on the output stream
// (standard error, or standard output for a non-file target), and with the file target also one
// JSON line per entry in a size-rotated file.
//
// Set-up order matters: format, then level, then target, because the file hook keeps the level
// that is current when it is made. Later level changes apply to the output stream only.
//
// Lines are written by a queue thread per destination (see line_queue.h), so a caller does not
// pay a system call per line; error lines are written before the call returns, and `Flush`
// waits for the rest.
#pragma once

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/log/config.h"
#include "lib/core/log/entry_format.h"
#include "lib/core/log/line_queue.h"
#include "lib/core/log/log.h"
#include "lib/core/log/rotating_writer.h"

namespace tarvo::log {

// The level of a level name (case-insensitive); info for an unknown name.
Level ParseLevel(std::string_view name);

// The first command-line argument of this process.
std::string ProgramArgument();

// The fields fixed at set-up, read from this machine and process.
ContextFields SystemContextFields(const AppInfo& app);

// The file hook's writer settings for `cfg`: "<LogDir>/<LogFileName>.log" (empty values become
// "./logs" and "app"), size LogRotateBytes / 1,000,000 megabytes (10 for 0), kept files
// LogRotateMaxFiles (1 when not positive), age LogRotateDuration days (30 when not positive).
RotatingWriterOptions FileHookOptions(const Config& cfg);

// Where a logger's lines go; tests hand in descriptors of their own.
struct LogStreams {
  int err_fd = STDERR_FILENO;  // the output stream from set-up, and loss reports
  int out_fd = STDOUT_FILENO;  // the output stream for a non-file target
};

class StandardLogger final : public LoggingService {
 public:
  // Sets a logger up from `cfg` (defaults when null) with the context fields `fields`.
  StandardLogger(const Config* cfg, ContextFields fields, LogStreams streams = {});
  ~StandardLogger() override;

  void Log(Level level, std::vector<Arg> args, const std::source_location& where) override;
  void Logf(Level level, std::string text, const std::source_location& where) override;
  bool Enabled(Level level) const override {
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }
  // True exactly at debug (trace gives false).
  bool IsDebugLevel() const override { return level() == Level::Debug; }
  // Only a log `Config` is taken: level, format, then target.
  void UpdateSettings(const Configurable& settings) override;
  void Flush() override;

  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  // "", "FILE" or "STDOUT".
  std::string target() const;
  // The level up to which the file hook writes; none without a file hook.
  std::optional<Level> file_level() const;
  // The file hook's writer (null without one); for tests and measurements.
  std::shared_ptr<RotatingWriter> file_writer() const;
  const ContextFields& fields() const { return fields_; }

 private:
  struct FileHook {
    Level level;
    std::shared_ptr<RotatingWriter> writer;
    std::shared_ptr<LineQueue> queue;  // feeds `writer`
  };

  void SetFormatter(const std::string& name);
  void SetLogLevel(const std::string& name);
  void SetTarget(const Config& cfg);
  void Emit(Level level, const MessageRecord& message, const std::source_location& where) noexcept;

  const ContextFields fields_;
  const LogStreams streams_;
  const JsonFormatter json_;
  const TextFormatter text_;

  std::atomic<int> level_{static_cast<int>(Level::Info)};
  std::atomic<bool> text_format_{true};

  // The output streams' queues, made once and kept for the logger's life.
  const std::shared_ptr<LineQueue> err_queue_;
  std::shared_ptr<LineQueue> out_queue_;  // made when the target first becomes "STDOUT"

  mutable std::mutex mu_;  // guards the members below and `out_queue_`
  LineQueue* output_;      // err_queue_ or out_queue_
  std::optional<FileHook> hook_;
  std::string target_;
};

// Builds a logger from `cfg` (defaults when null) and `app` (empty when null) and makes it the
// process-wide logger.
std::shared_ptr<StandardLogger> SetupStandardLogger(const Config* cfg = nullptr,
                                                    const AppInfo* app = nullptr);

}  // namespace tarvo::log
