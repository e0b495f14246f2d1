// Go's "%q": a double-quoted text with Go escapes, and a quoted list in square brackets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvo::utils {

// "a\"b\n" → "\"a\\\"b\\n\"": printable characters kept, others escaped as Go does.
std::string Quote(std::string_view s);
// ["start" "stop"]: each item quoted, separated by blanks.
std::string QuoteList(const std::vector<std::string>& items);

}  // namespace tarvo::utils
