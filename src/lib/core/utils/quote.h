// Go's "%q": a double-quoted text with Go escapes, and a quoted list in square brackets; and
// the HTML escaper of Go's templates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvo::utils {

// "a\"b\n" → "\"a\\\"b\\n\"": printable characters kept, others escaped as Go does.
std::string Quote(std::string_view s);
// ["start" "stop"]: each item quoted, separated by blanks.
std::string QuoteList(const std::vector<std::string>& items);

// `s` safe inside HTML or XML text and attribute values: & ' < > " as entities, NUL as U+FFFD.
std::string HtmlEscape(std::string_view s);

}  // namespace tarvo::utils
