// Time texts used across the program, and a Go-compatible time stamp value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::utils {

using SysTime = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05+0000": the UTC time with a four-digit offset (always "+0000").
std::string UtcDateTimeWithOffset(SysTime t);

// "2006-01-02T15:04:05Z": the UTC time to the second.
std::string UtcRfc3339Seconds(SysTime t);

// "2006-01-02T15:04:05+02:00" in local time, "Z" when the local offset is zero.
std::string LocalRfc3339Seconds(SysTime t);

// "20060102150405": fourteen digits of local time.
std::string LocalFourteenDigits(SysTime t);

// A duration as Go prints it: "0s", "850ns", "1.5µs", "12.345678ms", "2.5s", "1m30s", "1h0m0s".
std::string GoDuration(std::chrono::nanoseconds d);

// Offset of local time from UTC at `t`, in seconds.
int LocalOffsetSeconds(SysTime t);

// A point in time with the zone offset it was written with, like Go's `time.Time`.
// The default value is the zero time ("0001-01-01T00:00:00Z").
class Timestamp {
 public:
  Timestamp() = default;
  // `unix_seconds` and `nanos` give the instant; `offset_seconds` the zone it is written in.
  Timestamp(std::int64_t unix_seconds, std::int32_t nanos, int offset_seconds)
      : sec_(unix_seconds), nsec_(nanos), offset_(offset_seconds) {}

  static Timestamp Now();  // with the local offset
  static Timestamp FromSys(SysTime t, int offset_seconds = 0);

  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  std::int64_t unix_seconds() const { return sec_; }
  std::int32_t nanos() const { return nsec_; }
  int offset_seconds() const { return offset_; }

  // RFC 3339 with nanoseconds, trailing zeros of the fraction dropped (Go's RFC3339Nano).
  std::string Rfc3339Nano() const;
  // Parses RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00").
  static std::optional<Timestamp> ParseRfc3339(std::string_view text);

  // Instant order, zones ignored; the zero time is earlier than every other.
  bool Before(const Timestamp& o) const;
  bool After(const Timestamp& o) const { return o.Before(*this); }
  bool Equal(const Timestamp& o) const { return !Before(o) && !o.Before(*this); }
  bool operator==(const Timestamp& o) const { return Equal(o) && offset_ == o.offset_; }

 private:
  std::int64_t sec_ = kZeroUnixSeconds;
  std::int32_t nsec_ = 0;
  int offset_ = 0;
};

}  // namespace tarvo::utils
