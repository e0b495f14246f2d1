// Names that become one element of a path (service names, versions).
#pragma once

#include <string>
#include <string_view>

#include "lib/core/errors/error.h"
#include "lib/core/utils/quote.h"

namespace tarvo::utils {

// True for a non-empty name that is one path element: not "." or "..", no "/" or "\\", no
// control characters.
inline bool IsPlainName(std::string_view n) {
  if (n.empty() || n == "." || n == "..") return false;
  for (unsigned char c : n) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// A service name and a version (which may be empty) that may become folder names; the
// error names the refused value: "invalid service name %q", "invalid version %q".
inline Error CheckServiceNames(const std::string& name, const std::string& version) {
  if (!IsPlainName(name)) return Errorf("invalid service name {}", Quote(name));
  if (!version.empty() && !IsPlainName(version)) return Errorf("invalid version {}", Quote(version));
  return {};
}

}  // namespace tarvo::utils
