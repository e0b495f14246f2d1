// Progress of the long operations of each service (a download, a version change): the step
// under way and, while a build is downloaded, the bytes received and expected. Read by the
// local API (GET /api/v1/progress); a running download also writes an info line at the
// interval its caller gives (the `ProgressLogSeconds` setting).
//
// An entry lives while at least one `Scope` of its service does: nested scopes (a version
// change that downloads) share one entry, and the last to end removes it, on success and on
// failure alike. Operations of one service do not run side by side (the service lock), so one
// entry per service is enough. Every function is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/contracts/context.h"

namespace tarvo::progress {

struct Entry {
  std::string service{};
  std::string step{};  // "download", "unpack", "stop", "start-new", ...
  std::int64_t bytes_received = 0;
  std::int64_t bytes_total = 0;  // 0: not known (yet)
  std::chrono::system_clock::time_point started_at{};
};

// Holds the entry of `service` for its lifetime; `step` (when not empty) becomes the current
// step.
class Scope {
 public:
  explicit Scope(std::string service, std::string_view step = {});
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::string service_;
};

// Sets the current step of the service's entry; nothing when it has none.
void SetStep(const std::string& service, std::string_view step);

// Sets the byte counts of the service's entry; nothing when it has none. Writes a progress line
// when `log_interval` has passed since the entry's last one (zero: never).
void SetBytes(const std::string& service, std::int64_t received, std::int64_t total,
              std::chrono::seconds log_interval);

// The interval of the progress lines the `ProgressLogSeconds` setting's text asks for: 5 s when
// it is not a number, zero (no lines) for "0".
std::chrono::seconds LogInterval(const std::string& progress_log_seconds);

// Every entry, ordered by service name.
std::vector<Entry> Snapshot();

// A context whose byte counts (`Report`) go to `service`'s entry, with a line every
// `log_interval`.
Context WithService(const Context& ctx, std::string service, std::chrono::seconds log_interval);

// SetBytes for the service the context names; nothing for a context without one.
void Report(const Context& ctx, std::int64_t received, std::int64_t total);

// SetStep for the service the context names; nothing for a context without one.
void ReportStep(const Context& ctx, std::string_view step);

}  // namespace tarvo::progress
