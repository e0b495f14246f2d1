// Names that become one element of a path (service names, versions).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/errors/error.h"
#include "lib/core/utils/quote.h"

namespace tarvo::utils {

// The longest service name, and the longest part of a refused name that an error text quotes.
inline constexpr std::size_t kMaxServiceNameBytes = 128;

// The folder below the services' base folder that keeps the logs of removed services; it can
// never be a service's own folder.
inline constexpr std::string_view kSavedLogsFolder = "old.logs";

// True for a non-empty name that is one path element: not "." or "..", no "/" or "\\", no
// control characters.
inline bool IsPlainName(std::string_view n) {
  if (n.empty() || n == "." || n == "..") return false;
  for (unsigned char c : n) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The catalogue's version form, ^v?(\d+\.)?(\d+\.)?(\*|\d+)$: an optional "v", then one to three
// dot-separated groups of decimal digits, the last of which may be "*".
inline bool MatchesVersionPattern(std::string_view v) {
  auto all_digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<std::string_view> groups;
  while (true) {
    auto dot = v.find('.');
    groups.push_back(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  if (groups.size() > 3) return false;
  for (std::size_t i = 0; i + 1 < groups.size(); ++i) {
    if (!all_digits(groups[i])) return false;
  }
  return groups.back() == "*" || all_digits(groups.back());
}

// A service name: 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-", beginning with a
// letter or a digit, and not the saved-logs folder's name. Such a name is one path element that
// no shell, glob or option parser reads as anything but itself.
inline bool IsServiceName(std::string_view n) {
  if (n.empty() || n.size() > kMaxServiceNameBytes || n == kSavedLogsFolder) return false;
  auto alnum = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(static_cast<unsigned char>(n.front()))) return false;
  return std::all_of(n.begin(), n.end(),
                     [&](unsigned char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Go's %q of a name for an error text, of at most its first 128 bytes: a longer name is cut
// there and "..." follows the quotes, so a huge refused name never makes a huge error.
inline std::string QuoteName(std::string_view n) {
  if (n.size() <= kMaxServiceNameBytes) return Quote(n);
  return Quote(n.substr(0, kMaxServiceNameBytes)) + "...";
}

// A service name and a version (which may be empty) that may become folder names: the name
// must pass IsServiceName, the version the catalogue's version form. The error names the
// refused value (QuoteName): "invalid service name %q", "invalid version %q".
inline Status CheckServiceNames(std::string_view name, std::string_view version) {
  if (!IsServiceName(name)) return Errorf("invalid service name {}", QuoteName(name));
  if (!version.empty() && !MatchesVersionPattern(version)) {
    return Errorf("invalid version {}", QuoteName(version));
  }
  return {};
}

}  // namespace tarvo::utils
