// The two time formats of S3 answers.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tarvo::awss3 {

// Both give nothing for a text they cannot read, and for an instant the system clock cannot hold
// (before 1677 or after 2262).

// A listing's LastModified: ISO 8601 / RFC 3339 ("2013-09-17T18:07:53.000Z", fraction optional).
std::optional<std::chrono::system_clock::time_point> ParseIsoTime(std::string_view text);

// The Last-Modified header: RFC 1123 in GMT ("Wed, 16 Dec 2026 12:02:27 GMT").
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

}  // namespace tarvo::awss3
