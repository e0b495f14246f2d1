// Masking of credentials in texts that are about to be logged.
//
// A credential's value is replaced by "***"; everything else stays byte for byte. Covered:
// header values of "jwt", "sessionKey", "hmac-auth", "partnerKey", "Authorization" (and
// "Proxy-Authorization", "Cookie", "Set-Cookie"), and the fields "password", "sessionKey",
// "token", "identityToken", "jwt" in form-encoded texts, URL queries and JSON members at any
// depth. Names are compared without regard to ASCII case; form names are compared decoded.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::log {

inline constexpr std::string_view kMask = "***";

bool IsCredentialHeader(std::string_view name);
bool IsCredentialField(std::string_view name);

// The value to log for header `name`: "***" for a credential header, else `value` with its
// credential fields masked.
std::string MaskHeaderValue(std::string_view name, std::string_view value);

// "name=value" pairs (form bodies, queries, free text): the value of a credential field, up to
// the next "&", ";", "#", quote or blank, becomes "***".
std::string MaskPairs(std::string_view text);

// JSON members whose name is a credential field or a credential header (header maps written
// as JSON) get the value "***" (a string), whatever the value was; nested members included. Works
// on partial or invalid JSON as far as it goes.
std::string MaskJsonMembers(std::string_view text);

// Both of the above: for bodies, URLs and error texts of any kind.
std::string MaskText(std::string_view text);

}  // namespace tarvo::log
