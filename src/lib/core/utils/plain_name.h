// Names that become one element of a path (service names, versions).
#pragma once

#include <string_view>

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

}  // namespace tarvo::utils
