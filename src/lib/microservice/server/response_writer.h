// The `ResponseWriter` that handlers of the HTTP server write to.
//
// It fixes the status and header fields on the first `WriteHeader` or `Write`, holds body
// bytes up to a buffer size and hands them to its `ResponseSink` (the connection) in pieces,
// so a large answer is never held whole. An answer that ends before the buffer filled is sent
// in one piece with a Content-Length; a longer one is streamed (chunked). The sink decides the
// framing and the connection's fate; this class knows nothing about sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/microservice/server/http.h"

namespace tarvo::httpserver {

// Status line and header fields of an answer, as the handler fixed them.
struct ResponseHead {
  int status = 200;
  HeaderMap header;                             // without Content-Length/Transfer-Encoding
  std::optional<std::uint64_t> content_length;  // the body's length when known
  bool close = false;                           // the handler asked for "Connection: close"
};

// One piece of an answer: the head with the first piece, then body bytes.
struct OutPiece {
  std::optional<ResponseHead> head;
  std::string data;
  bool last = false;
  bool close_after = false;  // the body fell short of its declared length
};

class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Sends one piece; blocks until it has been written or has failed.
  virtual Status Transmit(OutPiece piece) = 0;
  // Drops the connection without completing the answer.
  virtual void Abort() = 0;
};

// "Mon, 02 Jan 2006 15:04:05 GMT" of the current time.
std::string HttpDate();
// The media type of the first (up to 512) bytes of a body.
std::string DetectContentType(std::string_view head);
bool BodyAllowedForStatus(int code);

class StreamingResponseWriter final : public ResponseWriter {
 public:
  static constexpr std::size_t kDefaultBufferSize = 32 * 1024;

  StreamingResponseWriter(ResponseSink& sink, bool head_request,
                          std::size_t buffer_size = kDefaultBufferSize);

  HeaderMap& Header() override { return header_; }
  void WriteHeader(int code) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  bool WroteHeader() const override { return status_ != 0; }

  // Ends the answer: sends what is held and the end of the body. Called once, after the
  // handler returned.
  Status Finish();

 private:
  Status Send(bool last, bool close_after);
  ResponseHead MakeHead() const;

  ResponseSink& sink_;
  const bool head_request_;
  const std::size_t buffer_size_;
  HeaderMap header_;
  HeaderMap fixed_;  // header fields as of the status
  int status_ = 0;
  std::optional<std::uint64_t> declared_length_;
  std::uint64_t written_ = 0;
  std::string buffer_;
  std::string sniff_;  // the first bytes written, for the content type
  bool committed_ = false;
  bool finished_ = false;
  Error failed_;
};

}  // namespace tarvo::httpserver
