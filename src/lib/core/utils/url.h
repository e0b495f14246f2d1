// Escaping of URL parts.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::utils {

// Go's url.QueryEscape: letters, digits and "-_.~" kept, a blank as "+", other bytes as %XX.
std::string QueryEscape(std::string_view s);

}  // namespace tarvo::utils
