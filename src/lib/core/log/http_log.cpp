/*
 * Turns HTTP requests and responses into log lines tied together by one request id, which is kept
 * in the request's context. HttpRequest goes through LogRequest, which settles the id first and
 * then writes either the error or, at debug level, the text from DumpRequest. HttpResponse reads
 * the id back through the response's request pointer and never makes one, so the lines of an
 * exchange match only if the request got its id beforehand. Where text is both masked and
 * shortened, masking comes first, so that it sees whole values.
 */
#include "lib/core/log/http_log.h"

#include <fmt/format.h>

#include "lib/core/log/http_mask.h"
#include "lib/core/log/log.h"

namespace tarvo::log {
namespace {

constexpr std::string_view kStreamedBody = "(streamed body not shown)";

// A code outside the table gives an empty phrase, and DumpResponse then prints the number alone.
std::string_view ReasonPhrase(int code) {
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {409, "Conflict"},
      {413, "Request Entity Too Large"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [c, phrase] : kPhrases) {
    if (c == code) return phrase;
  }
  return "";
}

bool HasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    // The size test must come first: std::equal reads as many characters from `name` as `n` has.
    // The casts matter too, since std::tolower is undefined for negative char values.
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

void AppendHeaders(std::string& out, const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    out += Capped(name);
    out += ": ";
    // Mask before capping: a cut made first could remove the part of the value by which a
    // credential is recognised.
    out += Capped(MaskHeaderValue(name, value));
    out += "\r\n";
  }
}

void AppendBody(std::string& out, const std::string& body, bool is_stream) {
  if (is_stream) {
    out += kStreamedBody;
  } else {
    out += MaskText(body);
  }
}

// Host and request target of a URL: "https://u:p@h:1/p?q" → {"h:1", "/p?q"}.
std::pair<std::string, std::string> SplitUrl(const std::string& url) {
  auto scheme = url.find("://");
  // Without a scheme the text is taken as a target and the host stays empty, so DumpRequest adds
  // no Host line of its own.
  if (scheme == std::string::npos) return {"", url.empty() ? "/" : url};
  auto authority_start = scheme + 3;
  auto path = url.find_first_of("/?#", authority_start);
  std::string authority = url.substr(
      authority_start, path == std::string::npos ? std::string::npos : path - authority_start);
  // User info is dropped here and so never reaches the dump. The last '@' counts: "u:p@x@h" leaves
  // "h".
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string target = path == std::string::npos ? "/" : url.substr(path);
  if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target[0] == '?') target = "/" + target;
  return {authority, target};
}

// A stored "unknown" counts as no id, so a context that was given the placeholder can still
// receive a real id later.
bool HoldsId(const std::string* id) {
  return id != nullptr && !id->empty() && *id != kUnknownRequestId;
}

void LogRequest(HttpRequestInfo* request, const ::tarvo::Error& err, bool with_body,
                const std::source_location& where) {
  // Runs before the level check, so the request gets its id even when no debug line is written;
  // the response's lines rely on it.
  std::string id = UpdateRequestContext(request);
  if (!err.ok()) {
    LogfAt(Level::Error, where, "HTTP REQUEST error: {}, request id: {}", MaskText(err.text()), id);
    return;
  }
  if (!IsDebugLevel()) return;
  if (request == nullptr) {
    LogfAt(Level::Error, where, "HTTP REQUEST LOG error: {}, request id: {}", "no request", id);
    return;
  }
  LogfAt(Level::Debug, where, "HTTP REQUEST: {}, request id: {}", DumpRequest(*request, with_body),
         id);
}

}  // namespace

std::string Capped(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t keep = max;
  // Step back over continuation bytes so that a multi-byte character is kept whole or not at
  // all (at most three of them belong to the character that the cut would split).
  std::size_t back = 0;
  // With max 4 and "abc" followed by a two-byte character, text[4] is a continuation byte, so keep
  // drops to 3 and the result is "abc...(truncated 2 bytes)". The early return guarantees that
  // text[max] exists.
  while (keep > 0 && back < 3 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) {
    --keep;
    ++back;
  }
  if ((static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) keep = max;  // not UTF-8 anyway
  return fmt::format("{}...(truncated {} bytes)", text.substr(0, keep), text.size() - keep);
}

std::int64_t HttpRequestInfo::DeclaredLength() const {
  // A declared 0 is a known length and is returned as it is; only a negative value falls back to
  // the held body.
  if (content_length >= 0) return content_length;
  return body_is_stream ? -1 : static_cast<std::int64_t>(body.size());
}

std::int64_t HttpResponseInfo::DeclaredLength() const {
  if (content_length >= 0) return content_length;
  return body_is_stream ? -1 : static_cast<std::int64_t>(body.size());
}

std::string NowSecondsInMilli(WallClock now) {
  constexpr std::int64_t kPeriodMs = 10000LL * 1000;
  auto ms = std::chrono::floor<std::chrono::milliseconds>(now().time_since_epoch()).count();
  // The second addition and remainder bring times before 1970 into range too: -1 ms gives 9999999.
  // The result stays within 0 to 9,999,999, hence seven digits; 20,000,042 ms gives "0000042".
  std::int64_t since = ((ms % kPeriodMs) + kPeriodMs) % kPeriodMs;
  return fmt::format("{:07d}", since);
}

std::pair<Context, std::string> GetRequestIdAndContext(const Context& ctx, bool generate) {
  const std::string* held = ctx.Value<std::string>(kRequestIdContextKey);
  std::string id = HoldsId(held) ? *held : generate ? NowSecondsInMilli() : kUnknownRequestId;
  // The id is stored even when it is "unknown"; HoldsId makes later lookups treat that as absent.
  return {ctx.WithValue(kRequestIdContextKey, id), id};
}

std::string UpdateRequestContext(HttpRequestInfo* request) {
  if (request == nullptr) return kUnknownRequestId;
  const std::string* held = request->context.Value<std::string>(kRequestIdContextKey);
  // An existing id is returned without touching the context, so repeated calls for one request
  // give the same id.
  if (HoldsId(held)) return *held;
  auto [ctx, id] = GetRequestIdAndContext(request->context, true);
  request->context = std::move(ctx);
  return id;
}

std::string GetRequestIdFromResponse(const HttpResponseInfo* response) {
  if (response == nullptr || response->request == nullptr) return kUnknownRequestId;
  const std::string* held = response->request->context.Value<std::string>(kRequestIdContextKey);
  return HoldsId(held) ? *held : kUnknownRequestId;
}

Context WithProduction(const Context& ctx, bool production) {
  return ctx.WithValue(kProductionContextKey, production);
}

bool IsProduction(const Context& ctx) {
  const bool* v = ctx.Value<bool>(kProductionContextKey);
  return v != nullptr && *v;
}

std::string DumpRequest(const HttpRequestInfo& r, bool with_body) {
  auto [host, target] = SplitUrl(r.url);
  std::string out = fmt::format("{} {} {}\r\n", Capped(r.method.empty() ? "GET" : r.method),
                                Capped(MaskText(target)), r.proto);
  // The host from the URL is printed only when the headers bring none, which avoids two Host
  // lines.
  if (!host.empty() && !HasHeader(r.headers, "Host")) {
    out += fmt::format("Host: {}\r\n", Capped(host));
  }
  AppendHeaders(out, r.headers);
  out += "\r\n";
  if (with_body) AppendBody(out, r.body, r.body_is_stream);
  return out;
}

std::string DumpResponse(const HttpResponseInfo& r) {
  std::string status = r.status;
  // A status text that is already set wins over the code; otherwise 404 becomes "404 Not Found".
  if (status.empty()) {
    status = std::to_string(r.status_code);
    if (auto reason = ReasonPhrase(r.status_code); !reason.empty()) {
      status += ' ';
      status += reason;
    }
  }
  std::string out = fmt::format("{} {}\r\n", r.proto, status);
  AppendHeaders(out, r.headers);
  out += "\r\n";
  AppendBody(out, r.body, r.body_is_stream);
  return out;
}

void HttpRequest(HttpRequestInfo* request, const ::tarvo::Error& err, std::source_location where) {
  try {
    std::int64_t length = request != nullptr ? request->DeclaredLength() : -1;
    // An unknown length (-1) and a null request take this branch as well. That prints no endless
    // body, because AppendBody writes a placeholder for a stream.
    if (length <= kMaxLogBodySize) {
      LogRequest(request, err, true, where);
      return;
    }
    LogRequest(request, err, false, where);
    // LogRequest has already stored the id, so this second call only reads it back.
    LogfAt(Level::Debug, where,
           "content-length will not be displayed (the size is larger than {}), request id: {}",
           kMaxLogBodySize, UpdateRequestContext(request));
  } catch (...) {
    // Logging never fails its caller.
  }
}

void HttpResponse(const HttpResponseInfo* response, const ::tarvo::Error& err,
                  std::source_location where) {
  try {
    if (response != nullptr && response->DeclaredLength() > kMaxLogBodySize) {
      LogfAt(Level::Debug, where,
             "the content of the response will be shortened (the size is larger than {})",
             kMaxLogBodySize);
    }
    // Taken before the error check, so a failure line carries the id too; with a null response it
    // is "unknown".
    std::string id = GetRequestIdFromResponse(response);
    if (!err.ok()) {
      LogfAt(Level::Error, where, "HTTP RESPONSE error: {}, request id: {}", MaskText(err.text()),
             id);
      return;
    }
    if (!IsDebugLevel() || response == nullptr) return;
    std::string dump = DumpResponse(*response);
    // The cut is made on the finished dump, after masking, and counts the status line and headers
    // as well as the body. Three bytes are reserved for the dots, which makes exactly 10,000.
    if (dump.size() > static_cast<std::size_t>(kMaxLogBodySize)) {
      dump.resize(static_cast<std::size_t>(kMaxLogBodySize) - 3);
      dump += "...";
    }
    LogfAt(Level::Debug, where, "HTTP RESPONSE: {}, request id: {}", dump, id);
  } catch (...) {
  }
}

}  // namespace tarvo::log
