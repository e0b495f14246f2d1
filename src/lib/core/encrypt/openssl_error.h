// The text of OpenSSL's newest error, for error messages.
#pragma once

#include <openssl/err.h>

#include <string>
#include <string_view>

namespace tarvo::encrypt {

// The newest OpenSSL error of this thread (the queue is then cleared), or `fallback` when the
// queue is empty.
inline std::string OpenSslErrorText(std::string_view fallback = "unknown error") {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

}  // namespace tarvo::encrypt
