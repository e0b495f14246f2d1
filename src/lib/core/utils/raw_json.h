// Reading the raw text of JSON values without decoding them, for the places that must carry a
// member's bytes through unchanged (as Go's json.RawMessage does).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::utils {

bool IsJsonSpace(char c);
// The first position at or after `i` that is not JSON white space.
std::size_t SkipJsonSpace(std::string_view s, std::size_t i);
// One past the closing quote of the JSON string that begins at s[i] == '"'.
std::size_t SkipJsonString(std::string_view s, std::size_t i);
// One past the end of the JSON value that begins at s[i]; `s` must be valid JSON.
std::size_t SkipJsonValue(std::string_view s, std::size_t i);

struct RawMember {
  std::string key;         // decoded
  std::string_view value;  // the exact bytes of the value
};

// The members of a valid JSON object text in their order, repeated names included; nothing for
// any other value.
std::vector<RawMember> RawMembers(std::string_view s);

}  // namespace tarvo::utils
