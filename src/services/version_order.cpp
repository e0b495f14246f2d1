/*
 * Turns version texts into single integers and sorts lists by them, so that 1.10.0 comes after
 * 1.9.0, which a comparison of the texts would reverse. Both version sorts go through
 * VerStringToInt, which relies on PartValue to give every part a number. Sorting by name and
 * removing duplicates compare plain texts instead.
 */
#include "services/version_order.h"

#include <algorithm>
#include <cctype>

namespace tarvo::services {
namespace {

// A decimal part as Go's strconv.Atoi reads it; anything else (also an overflow) is 0.
std::int64_t PartValue(const std::string& part) {
  std::size_t i = 0;
  bool negative = false;
  if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
    negative = part[0] == '-';
    i = 1;
  }
  // Covers an empty part, as in "1..2", and a sign without digits.
  if (i == part.size()) return 0;
  std::int64_t v = 0;
  for (; i < part.size(); ++i) {
    if (part[i] < '0' || part[i] > '9') return 0;
    // Leaves room for one more digit up to 9, so the multiplication and addition below cannot
    // overflow.
    if (v > (INT64_MAX - 9) / 10) return 0;
    v = v * 10 + (part[i] - '0');
  }
  return negative ? -v : v;
}

}  // namespace

std::int64_t VerStringToInt(const std::string& version) {
  std::string v = version;
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = v.find('.', start);
    // For the last part `dot` is npos, and the resulting length is cut at the end of the text, so
    // the rest is taken.
    parts.push_back(v.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  while (parts.size() < 3) parts.emplace_back("0");
  // Wrapping arithmetic, as the original integer sum does on overflow.
  std::uint64_t sum = 0, weight = 1;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    // A negative part wraps as unsigned and comes out right after the final cast: "1.-1.0" gives
    // 1000000 - 1000 = 999000.
    sum += static_cast<std::uint64_t>(PartValue(*it)) * weight;
    weight *= 1000;
  }
  return static_cast<std::int64_t>(sum);
}

void SortBuildListByVersion(std::vector<buildsrc::BuildInfo>& list) {
  // Texts with the same number, such as "1.2" and "v1.2.0", compare as equal, and std::sort does
  // not keep their original order.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return VerStringToInt(a.Version) < VerStringToInt(b.Version);
  });
}

void SortStringListByVersion(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return VerStringToInt(a) < VerStringToInt(b); });
}

void SortIntegrationsByName(std::vector<std::shared_ptr<models::Integration>>& list) {
  // Every pointer in the list must be non-null.
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a->Name < b->Name; });
}

std::vector<std::string> RemoveDuplicates(std::vector<std::string>& list) {
  // Sorting puts equal texts side by side, so comparing with the last one kept is enough. The
  // caller's list stays sorted with its repeats: b, a, b becomes a, b, b, and a, b is returned.
  std::sort(list.begin(), list.end());
  std::vector<std::string> out;
  for (const auto& s : list) {
    if (out.empty() || out.back() != s) out.push_back(s);
  }
  return out;
}

}  // namespace tarvo::services
