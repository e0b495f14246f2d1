// Standard messages of the websocket transport, one per error code.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/errors/codes.h"

namespace tarvo::wserror {

// The message table, keyed by the code written as decimal text ("0", "101", ...). Codes without
// a standard message (120, for one) have no entry.
const std::map<std::string, std::string, std::less<>>& ErrorMessages();

// The standard message of `code`, if it has one.
std::optional<std::string_view> ErrorMessage(std::string_view code);
std::optional<std::string_view> ErrorMessage(errors::ErrorCode code);

}  // namespace tarvo::wserror
