#include "lib/core/utils/raw_json.h"

#include "lib/core/utils/gojson.h"

namespace tarvo::utils {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipJsonSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsJsonSpace(s[i])) ++i;
  return i;
}

std::size_t SkipJsonString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

std::size_t SkipJsonValue(std::string_view s, std::size_t i) {
  if (s[i] == '"') return SkipJsonString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipJsonString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !IsJsonSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

std::vector<RawMember> RawMembers(std::string_view s) {
  std::vector<RawMember> out;
  std::size_t i = SkipJsonSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return out;
  i = SkipJsonSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    std::size_t key_end = SkipJsonString(s, i);
    auto key = gojson::Parse(s.substr(i, key_end - i));
    i = SkipJsonSpace(s, key_end);
    i = SkipJsonSpace(s, i + 1);  // ':'
    std::size_t value_end = SkipJsonValue(s, i);
    out.push_back({key && key->is_string() ? key->get<std::string>() : std::string(),
                   s.substr(i, value_end - i)});
    i = SkipJsonSpace(s, value_end);
    if (i < s.size() && s[i] == ',') i = SkipJsonSpace(s, i + 1);
  }
  return out;
}

}  // namespace tarvo::utils
