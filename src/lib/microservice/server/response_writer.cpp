/*
 * Turns a handler's calls into pieces for a `ResponseSink`. The first final status copies the
 * header fields; body bytes then gather in `buffer_`, and `Send` passes them on when the buffer
 * fills, on `Flush` or at `Finish`, with the head on the first piece only. A sink failure stays in
 * `failed_` and is returned by later calls. `Finish` must come last, as writes fail after it.
 */
#include "lib/microservice/server/response_writer.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "lib/core/log/log.h"

namespace tarvo::httpserver {
namespace {

// Only `s` is lowered, so `prefix` must be given in lower case.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Compares whole tokens: "keep-alive, Close" is true, "closed" is false because of its size.
bool HasCloseToken(std::string_view connection) {
  while (!connection.empty()) {
    std::size_t comma = connection.find(',');
    std::string_view token = connection.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
      token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (token.size() == 5 && StartsWithFold(token, "close")) return true;
    if (comma == std::string_view::npos) break;
    connection.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // The re-entrant form, since handlers run on several threads and `gmtime` shares one static
  // result.
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string DetectContentType(std::string_view head) {
  std::string_view s = head.substr(0, 512);
  std::string_view trimmed = s;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t' ||
                              trimmed.front() == '\r' || trimmed.front() == '\n')) {
    trimmed.remove_prefix(1);
  }
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<title",
                               "<div", "<p", "<table", "<!--"}) {
    if (StartsWithFold(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (StartsWithFold(trimmed, "<?xml")) return "text/xml; charset=utf-8";
  // From here on matches use `s`, not `trimmed`: these signatures count only at offset zero.
  if (s.starts_with("%PDF-")) return "application/pdf";
  if (s.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  if (s.starts_with(std::string_view("PK\x03\x04", 4))) return "application/zip";
  if (s.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  for (unsigned char c : s) {
    // Tab, line feed, form feed, carriage return and escape (0x1b) still pass as text.
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

bool BodyAllowedForStatus(int code) {
  return !(code >= 100 && code <= 199) && code != 204 && code != 304;
}

// `sink` is kept by reference and must outlive the writer.
StreamingResponseWriter::StreamingResponseWriter(ResponseSink& sink, bool head_request,
                                                 std::size_t buffer_size)
    : sink_(sink), head_request_(head_request), buffer_size_(buffer_size) {}

void StreamingResponseWriter::WriteHeader(int code) {
  if (code < 100 || code > 999) {
    throw std::invalid_argument(fmt::format("invalid WriteHeader code {}", code));
  }
  if (status_ != 0) {
    log::Warnf("http: superfluous response.WriteHeader call");
    return;
  }
  if (code < 200) {
    // Interim answers are not sent; the final status is still to come.
    log::Debugf("http: informational status {} is not sent", code);
    return;
  }
  status_ = code;
  fixed_ = header_;
  std::string cl = fixed_.Get("Content-Length");
  if (!cl.empty()) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    // The whole value must parse: "12abc" stops early and an overflowing number sets `ec`, so both
    // leave the length undeclared.
    if (ec == std::errc() && end == cl.data() + cl.size()) {
      declared_length_ = v;
    } else {
      log::Warnf("http: invalid Content-Length of \"{}\"", cl);
    }
  }
  // The sink sets the framing from `content_length`; a copy left here could contradict it.
  fixed_.Del("Content-Length");
  fixed_.Del("Transfer-Encoding");
}

Status StreamingResponseWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (!failed_.ok()) return Fail(failed_);
  if (finished_) return Fail(Error::New("http: write after the handler returned"));
  if (!BodyAllowedForStatus(status_)) return Fail(ErrBodyNotAllowed());
  // An overrun is refused whole: with 10 declared and 8 written, 3 more bytes fail and none is
  // counted.
  if (declared_length_ && written_ + data.size() > *declared_length_) {
    return Fail(ErrContentLength());
  }
  written_ += data.size();
  // Sampled before the HEAD return, so HEAD gets the same detected type as GET.
  if (sniff_.size() < 512) sniff_.append(data.substr(0, 512 - sniff_.size()));
  if (head_request_) return {};  // counted for the Content-Length, never sent
  buffer_.append(data);
  if (buffer_.size() >= buffer_size_) return Send(false, false);
  return {};
}

Status StreamingResponseWriter::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (!failed_.ok()) return Fail(failed_);
  if (finished_) return {};
  return Send(false, false);
}

Status StreamingResponseWriter::Finish() {
  if (finished_) return !failed_.ok() ? Fail(failed_) : Status{};
  if (status_ == 0) WriteHeader(200);
  if (!failed_.ok()) {
    finished_ = true;
    return Fail(failed_);
  }
  const bool body_allowed = BodyAllowedForStatus(status_);
  // Must precede `Send`, where `MakeHead` reads the length. A HEAD handler that wrote nothing gets
  // no length, rather than a false 0.
  if (!committed_ && !declared_length_ && body_allowed && (!head_request_ || written_ > 0)) {
    declared_length_ = written_;  // everything is held: send it with its length
  }
  // With 10 declared and 6 written the client would wait for 4 more bytes, so the connection has
  // to close.
  const bool short_body =
      body_allowed && !head_request_ && declared_length_ && written_ < *declared_length_;
  Status st = Send(true, short_body);
  finished_ = true;
  return st;
}

Status StreamingResponseWriter::Send(bool last, bool close_after) {
  OutPiece piece;
  if (!committed_) {
    piece.head = MakeHead();
    committed_ = true;
  }
  piece.data = std::move(buffer_);
  // A moved-from string has an unspecified value; clearing makes it empty for the next piece.
  buffer_.clear();
  piece.last = last;
  piece.close_after = close_after;
  Status st = sink_.Transmit(std::move(piece));
  if (!st) failed_ = st.error();
  return st;
}

ResponseHead StreamingResponseWriter::MakeHead() const {
  ResponseHead head;
  head.status = status_;
  head.header = fixed_;
  if (!head.header.Has("Date")) head.header.Set("Date", HttpDate());
  const bool body_allowed = BodyAllowedForStatus(status_);
  // Only bytes written before the first send count: after an early `Flush` with no body, no type
  // is set.
  if (body_allowed && !head.header.Has("Content-Type") && !sniff_.empty()) {
    head.header.Set("Content-Type", DetectContentType(sniff_));
  }
  // A 204 or 304 carries no length, even one the handler declared.
  if (body_allowed) head.content_length = declared_length_;
  head.close = HasCloseToken(head.header.Get("Connection"));
  return head;
}

}  // namespace tarvo::httpserver
