// Base64 with the standard alphabet, with or without "=" padding, and Go's error texts
// ("illegal base64 data at input byte N"). Line breaks in the input are skipped.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/errors/error.h"

namespace tarvo::utils {

std::string EncodeBase64(std::string_view in, bool padded);
Result<std::string> DecodeBase64(std::string_view in, bool padded);

}  // namespace tarvo::utils
