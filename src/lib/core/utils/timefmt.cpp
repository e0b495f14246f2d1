#include "lib/core/utils/timefmt.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace tarvo::utils {
namespace {

struct Civil {
  int year, month, day, hour, minute, second;
};

Civil ToCivil(std::int64_t unix_seconds) {
  using namespace std::chrono;
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rem = unix_seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return Civil{int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())),
               int(rem / 3600), int(rem % 3600 / 60),       int(rem % 60)};
}

std::int64_t FromCivil(const Civil& c) {
  using namespace std::chrono;
  sys_days d = year_month_day{year{c.year}, month{unsigned(c.month)}, day{unsigned(c.day)}};
  return std::int64_t(d.time_since_epoch().count()) * 86400 + c.hour * 3600 + c.minute * 60 +
         c.second;
}

std::int64_t UnixSeconds(SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string CivilText(const Civil& c) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string OffsetText(int offset, bool colon) {
  char sign = offset < 0 ? '-' : '+';
  int a = offset < 0 ? -offset : offset;
  return colon ? fmt::format("{}{:02d}:{:02d}", sign, a / 3600, a % 3600 / 60)
               : fmt::format("{}{:02d}{:02d}", sign, a / 3600, a % 3600 / 60);
}

bool ParseInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc();
}

}  // namespace

int LocalOffsetSeconds(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return int(tm.tm_gmtoff);
}

std::string UtcDateTimeWithOffset(SysTime t) {
  return CivilText(ToCivil(UnixSeconds(t))) + "+0000";
}

std::string UtcRfc3339Seconds(SysTime t) { return CivilText(ToCivil(UnixSeconds(t))) + "Z"; }

std::string LocalRfc3339Seconds(SysTime t) {
  int off = LocalOffsetSeconds(t);
  std::string s = CivilText(ToCivil(UnixSeconds(t) + off));
  return s + (off == 0 ? std::string("Z") : OffsetText(off, true));
}

std::string LocalFourteenDigits(SysTime t) {
  Civil c = ToCivil(UnixSeconds(t) + LocalOffsetSeconds(t));
  return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

Timestamp Timestamp::Now() {
  auto now = std::chrono::system_clock::now();
  return FromSys(now, LocalOffsetSeconds(now));
}

Timestamp Timestamp::FromSys(SysTime t, int offset_seconds) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    sec -= 1;
  }
  return Timestamp(sec, std::int32_t(frac), offset_seconds);
}

bool Timestamp::Before(const Timestamp& o) const {
  if (unix_seconds() != o.unix_seconds()) return unix_seconds() < o.unix_seconds();
  return nanos() < o.nanos();
}

std::string Timestamp::Rfc3339Nano() const {
  Civil c = ToCivil(unix_seconds() + offset_);
  std::string s = CivilText(c);
  if (nsec_ != 0) {
    std::string frac = fmt::format("{:09d}", nsec_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  s += offset_ == 0 ? std::string("Z") : OffsetText(offset_, true);
  return s;
}

std::optional<Timestamp> Timestamp::ParseRfc3339(std::string_view t) {
  // 2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':')
    return std::nullopt;
  Civil c{};
  if (!ParseInt(t.substr(0, 4), c.year) || !ParseInt(t.substr(5, 2), c.month) ||
      !ParseInt(t.substr(8, 2), c.day) || !ParseInt(t.substr(11, 2), c.hour) ||
      !ParseInt(t.substr(14, 2), c.minute) || !ParseInt(t.substr(17, 2), c.second))
    return std::nullopt;
  if (c.month < 1 || c.month > 12 || c.hour > 23 || c.minute > 59 || c.second > 59)
    return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{c.year}, month{unsigned(c.month)}, day{unsigned(c.day)}};
  if (!ymd.ok()) return std::nullopt;
  std::size_t i = 19;
  std::int32_t nanos = 0;
  if (i < t.size() && t[i] == '.') {
    std::size_t j = i + 1;
    int digits = 0;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (t[j] - '0');
        ++digits;
      }
      ++j;
    }
    if (j == i + 1) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
    i = j;
  }
  if (i >= t.size()) return std::nullopt;
  int offset = 0;
  std::string_view zone = t.substr(i);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    int hh = 0, mm = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !ParseInt(zone.substr(1, 2), hh) || !ParseInt(zone.substr(4, 2), mm) || hh > 23 || mm > 59)
      return std::nullopt;
    offset = (hh * 3600 + mm * 60) * (zone[0] == '-' ? -1 : 1);
  }
  std::int64_t local = FromCivil(c);
  return Timestamp(local - offset, nanos, offset);
}

namespace {

// "<whole>.<fraction>" with the fraction's trailing zeros (and a bare point) dropped.
std::string WithFraction(std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::string frac = std::to_string(v % scale);
  frac.insert(0, digits - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string GoDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = WithFraction(u, 3) + "\u00b5s";
  } else if (u < 1000000000) {
    out = WithFraction(u, 6) + "ms";
  } else {
    std::uint64_t secs = u / 1000000000;
    std::string sec_text = WithFraction(u % 60000000000, 9) + "s";
    std::uint64_t mins = secs / 60;
    if (mins == 0) {
      out = sec_text;
    } else if (mins < 60) {
      out = std::to_string(mins) + "m" + sec_text;
    } else {
      out = std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m" + sec_text;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace tarvo::utils
