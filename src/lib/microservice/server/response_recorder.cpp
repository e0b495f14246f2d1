/*
 * Keeps an answer in memory: the first status, set outright or implied as 200 by a write or flush,
 * freezes a copy of the header fields.
 */
#include "lib/microservice/server/response_recorder.h"

#include <stdexcept>

namespace tarvo::httpserver {

void ResponseRecorder::WriteHeader(int code) {
  if (code < 100 || code > 999) {
    throw std::invalid_argument(fmt::format("invalid WriteHeader code {}", code));
  }
  if (code_ != 0) {
    ++superfluous_;
    return;
  }
  code_ = code;
  // Copied, so later changes through `Header()` do not reach it.
  result_header_ = header_;
}

Status ResponseRecorder::Write(std::string_view data) {
  if (code_ == 0) WriteHeader(200);
  body_.append(data);
  return {};
}

Status ResponseRecorder::Flush() {
  if (code_ == 0) WriteHeader(200);
  flushed_ = true;
  return {};
}

}  // namespace tarvo::httpserver
