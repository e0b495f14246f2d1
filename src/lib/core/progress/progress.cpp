/*
 * Keeps one progress entry per service in a process-wide, mutex-guarded map. A `Scope` creates or
 * shares the entry and the setters update it only while it exists, so a report made outside a
 * scope is dropped. Code that knows only its context reports through the service name and interval
 * that `WithService` stored there.
 */
#include "lib/core/progress/progress.h"

#include <map>
#include <mutex>

#include "lib/core/build/settings.h"
#include "lib/core/log/log.h"

namespace tarvo::progress {
namespace {

constexpr const char* kContextKey = "tarvo.progress.service";

struct Slot {
  Entry entry;
  int holders = 0;
  std::chrono::steady_clock::time_point last_line{};
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Slot> slots;
};

// What a context made by WithService carries.
struct Target {
  std::string service;
  std::chrono::seconds log_interval;
};

Registry& TheRegistry() {
  // Never deleted, so a `Scope` that ends during static destruction still finds a live map and
  // mutex.
  static Registry* registry = new Registry();  // used until the very end of the process
  return *registry;
}

}  // namespace

std::chrono::seconds LogInterval(const std::string& progress_log_seconds) {
  auto n = build::ParseByteCount("ProgressLogSeconds", progress_log_seconds);
  return std::chrono::seconds(n ? static_cast<std::int64_t>(*n) : 5);
}

Scope::Scope(std::string service, std::string_view step) : service_(std::move(service)) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  Slot& slot = r.slots[service_];
  // Only the first holder resets the entry; a nested scope keeps the byte counts and start time.
  // `last_line` starts at now, so the first progress line comes a full interval later.
  if (slot.holders++ == 0) {
    slot.entry = Entry{.service = service_, .started_at = std::chrono::system_clock::now()};
    slot.last_line = std::chrono::steady_clock::now();
  }
  // A nested scope's step stays in place after that scope ends; nothing restores the outer one.
  if (!step.empty()) slot.entry.step = std::string(step);
}

Scope::~Scope() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.slots.find(service_);
  if (it != r.slots.end() && --it->second.holders <= 0) r.slots.erase(it);
}

void SetStep(const std::string& service, std::string_view step) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.slots.find(service);
  if (it == r.slots.end()) return;
  it->second.entry.step = std::string(step);
}

void SetBytes(const std::string& service, std::int64_t received, std::int64_t total,
              std::chrono::seconds log_interval) {
  const auto interval = log_interval;
  // The entry is copied under the lock and logged after its release, so writing a line does not
  // hold up other services.
  Entry line;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    auto it = r.slots.find(service);
    if (it == r.slots.end()) return;
    Slot& slot = it->second;
    slot.entry.bytes_received = received;
    slot.entry.bytes_total = total > 0 ? total : 0;
    const auto now = std::chrono::steady_clock::now();
    // The counts are already stored here, so `Snapshot` sees them even when no line is due. With a
    // 5 s interval, an update after 3 s writes nothing and one after 7 s does; the next line is
    // then due at 12 s.
    if (interval.count() == 0 || now - slot.last_line < interval) return;
    slot.last_line = now;
    line = slot.entry;
  }
  // The check also guards the division. The percentage is cut, not rounded: 1,999 of 2,000 bytes
  // shows 99%.
  if (line.bytes_total > 0) {
    log::Infof("progress of {}: {}, {} of {} bytes ({}%)", line.service, line.step,
               line.bytes_received, line.bytes_total, line.bytes_received * 100 / line.bytes_total);
  } else {
    log::Infof("progress of {}: {}, {} bytes", line.service, line.step, line.bytes_received);
  }
}

std::vector<Entry> Snapshot() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::vector<Entry> out;
  out.reserve(r.slots.size());
  // Entries are copied under a single lock, so the list shows all services at one moment.
  for (const auto& [name, slot] : r.slots) out.push_back(slot.entry);
  return out;
}

Context WithService(const Context& ctx, std::string service, std::chrono::seconds log_interval) {
  // This creates no entry; a `Scope` for the service must be alive when reports arrive.
  return ctx.WithValue(kContextKey, Target{std::move(service), log_interval});
}

void Report(const Context& ctx, std::int64_t received, std::int64_t total) {
  if (const auto* target = ctx.Value<Target>(kContextKey)) {
    SetBytes(target->service, received, total, target->log_interval);
  }
}

void ReportStep(const Context& ctx, std::string_view step) {
  if (const auto* target = ctx.Value<Target>(kContextKey)) SetStep(target->service, step);
}

}  // namespace tarvo::progress
