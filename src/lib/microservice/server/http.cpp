/*
 * Implements the data types handlers work with: header fields, URL and query decoding, request
 * bodies, request values and plain-text error answers. NewRequest cuts a target at its first '?'
 * and decodes the path at once, while the query stays raw until it is parsed on demand. Copies of
 * a request share one body, so its read position, closed flag and mutex are common to them. Error
 * answers set their header fields first, then the status, then the text, because the writer
 * ignores later header changes.
 */
#include "lib/microservice/server/http.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tarvo::httpserver {

// Built on the first call and kept until the program ends, so every caller gets the same object
// and static initialisers elsewhere may use it in any order.
const Error& ErrServerClosed() {
  static const Error e = Error::New("http: Server closed");
  return e;
}
const Error& ErrBodyNotAllowed() {
  static const Error e =
      Error::New("http: request method or response status code does not allow body");
  return e;
}
const Error& ErrContentLength() {
  static const Error e = Error::New("http: wrote more than the declared Content-Length");
  return e;
}
const Error& ErrBodyReadAfterClose() {
  static const Error e = Error::New("http: invalid Read on closed Body");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("i/o timeout");
  return e;
}

namespace {

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // strchr also finds the terminating NUL, so without the second test a NUL byte would pass as a
  // token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// ASCII only and independent of the locale; bytes above 127 come back unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding: like PathUnescape, but "+" is a blank.
Result<std::string> QueryUnescape(std::string_view s) {
  // Blanks are put in before the escapes are decoded, so an escaped plus survives: "a+b%2Bc"
  // becomes "a b%2Bc" and then "a b+c".
  std::string plus_as_space(s);
  std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
  return PathUnescape(plus_as_space);
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    // The case change leaves '-' alone, so it can be tested afterwards: "x-REQUEST-id" becomes
    // "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

// A missing field and one with an empty value both give an empty string; Has tells them apart.
std::string HeaderMap::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool HeaderMap::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

void HeaderMap::Set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return EqualFold(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  // Later duplicates go, whatever their case: setting "a" to 9 in A=1, B=2, A=3 leaves A=9, B=2.
  auto rest = std::remove_if(std::next(first), fields_.end(),
                             [&](const Field& f) { return EqualFold(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void HeaderMap::Add(std::string_view name, std::string value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

Result<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two more characters must follow the '%': "%4" has i = 0 and size 2, so 0 + 2 >= 2 rejects
    // it, while "%41" with size 3 goes on.
    if (i + 2 >= s.size()) {
      return Fail(Errorf("invalid URL escape \"{}\"", s.substr(i, 3)));
    }
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Fail(Errorf("invalid URL escape \"{}\"", s.substr(i, 3)));
    // "%41" gives 4 * 16 + 1 = 65, an 'A'. The result is not decoded again, so "%2541" ends as
    // "%41".
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    // Without a '&', amp is npos and substr takes all that is left; raw then becomes empty, which
    // ends the loop.
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first '=' splits: "a=b=c" gives the value "b=c", and "a" alone gets an empty value.
    std::size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    out[*key].push_back(*value);
  }
  return out;
}

Result<std::size_t> RequestBody::Read(std::span<char> out) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrBodyReadAfterClose());
  // pos_ never passes the end of data_, so the subtraction cannot wrap. An empty `out` also gives
  // 0, which a caller cannot tell from the end of the body.
  std::size_t n = std::min(out.size(), data_.size() - pos_);
  std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::string> RequestBody::ReadAll() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrBodyReadAfterClose());
  std::string rest = data_.substr(pos_);
  pos_ = data_.size();
  return rest;
}

Result<std::string_view> RequestBody::ReadAllView() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrBodyReadAfterClose());
  // Close only sets a flag and data_ is const, so a view handed out earlier stays valid after
  // Close.
  std::string_view rest = std::string_view(data_).substr(pos_);
  pos_ = data_.size();
  return rest;
}

void RequestBody::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool RequestBody::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Request Request::WithContext(Context ctx) const& {
  // The body pointer is copied, not the bytes: what is read through one copy is gone for the
  // other.
  Request copy = *this;
  copy.ctx_ = std::move(ctx);
  return copy;
}

Request Request::WithContext(Context ctx) && {
  ctx_ = std::move(ctx);
  return std::move(*this);
}

Request NewRequest(std::string method, std::string target, std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  // t looks into r.target, so the target must be in place before this line and stay unchanged
  // until path and query are cut out.
  std::string_view t = r.target;
  std::size_t q = t.find('?');
  auto path = PathUnescape(t.substr(0, q));
  // A malformed escape does not fail the call; the path is then kept as sent, "/a%zz" for
  // instance.
  r.path = path ? *path : std::string(t.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(t.substr(q + 1));
  r.host = "example.com";
  r.remote_addr = "192.0.2.1:1234";
  // The size has to be taken before the next line moves the body away.
  r.content_length = static_cast<std::int64_t>(body.size());
  r.body = std::make_shared<RequestBody>(std::move(body));
  return r;
}

std::string StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return fmt::format("status code {}", code);
  }
}

void ReplyError(ResponseWriter& w, std::string_view text, int code) {
  HeaderMap& h = w.Header();
  // A length declared for the intended answer would not fit this text, and a text longer than it
  // would make the write fail.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  (void)w.Write(std::string(text) + "\n");
}

void NotFound(ResponseWriter& w, const Request&) { ReplyError(w, "404 page not found", 404); }

Handler NotFoundHandler() {
  return [](ResponseWriter& w, const Request& r) { NotFound(w, r); };
}

}  // namespace tarvo::httpserver
