// A `ResponseWriter` that keeps the answer in memory, for calling handlers without sockets
// (Go's httptest.ResponseRecorder).
#pragma once

#include <string>
#include <string_view>

#include "lib/microservice/server/http.h"

namespace tarvo::httpserver {

class ResponseRecorder final : public ResponseWriter {
 public:
  HeaderMap& Header() override { return header_; }
  void WriteHeader(int code) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  bool WroteHeader() const override { return code_ != 0; }

  // The status written, 200 when only the body was written, 0 when nothing was.
  int code() const { return code_; }
  // The header fields as they were when the status was written.
  const HeaderMap& result_header() const { return result_header_; }
  const std::string& body() const { return body_; }
  bool flushed() const { return flushed_; }
  // How many calls of WriteHeader came after the first (ignored ones).
  int superfluous_write_header_calls() const { return superfluous_; }

 private:
  HeaderMap header_;
  HeaderMap result_header_;
  int code_ = 0;
  int superfluous_ = 0;
  std::string body_;
  bool flushed_ = false;
};

}  // namespace tarvo::httpserver
