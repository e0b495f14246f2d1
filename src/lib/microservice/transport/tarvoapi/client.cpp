/*
 * Sends account API calls over HTTP and turns the answers into records. Request is the centre: it
 * copies the credentials and extra headers under the lock, builds the address, body and headers,
 * then tries until an HTTP answer arrives or the time is used up. RefreshApiEndpoints, VerifyUser
 * and AccountAdminGetPosInfo are built on it, the last after GetApiEndpoint has found its address
 * in a cached map that is filled on the first miss. The mutex guards credentials, extra headers
 * and that map, and is not held while the network is waited for.
 */
#include "lib/microservice/transport/tarvoapi/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "lib/core/build/settings.h"
#include "lib/core/log/http_log.h"
#include "lib/core/log/http_mask.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/quote.h"
#include "lib/core/utils/url.h"
#include "lib/microservice/server/http.h"
#include "lib/microservice/transport/http/logged.h"

namespace tarvo::tarvoapi {
namespace {

using Clock = std::chrono::steady_clock;

// Sets header `name` (canonical form) to `value`, replacing an earlier value in its place.
void SetHeader(httpclient::HeaderList& headers, std::string_view name, std::string value) {
  // The comparison below is exact, so it matches entries stored under the canonical name, the form
  // in which this function adds them.
  std::string key = httpserver::CanonicalHeaderKey(name);
  for (auto& [k, v] : headers) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(key), std::move(value));
}

// Picks one way to authenticate. A Jwt goes alone; otherwise the session key is sent, or the three
// HMAC headers when the session key is empty or skipped by opts. So with SkipSessionKeyInHeader
// set and HmacAuth filled, the HMAC headers go out even though a session key is held.
void CredentialHeaders(httpclient::HeaderList& headers, const AuthData& auth,
                       const AuthOptions& opts) {
  if (!auth.Jwt.empty()) {
    SetHeader(headers, "jwt", auth.Jwt);
    return;
  }
  if (!opts.SkipClientCodeInHeader) SetHeader(headers, "clientCode", auth.ClientCode);
  if (!auth.SessionKey.empty() && !opts.SkipSessionKeyInHeader) {
    SetHeader(headers, "sessionKey", auth.SessionKey);
  } else if (!auth.HmacAuth.empty()) {
    SetHeader(headers, "hmac-auth", auth.HmacAuth);
    SetHeader(headers, "timestamp", auth.Timestamp);
    SetHeader(headers, "partnerKey", auth.PartnerKey);
  }
}

// Caller parameters are written last, so on an equal name they win over the credentials. The skip
// options hold back just the copies added here, not a clientCode or sessionKey that params itself
// contains.
std::string EncodedWithCredentials(const AuthData& auth, const AuthOptions& opts,
                                   const Parameters& params) {
  Parameters all;
  if (!opts.SkipClientCodeInQuery) all["clientCode"] = auth.ClientCode;
  if (!auth.SessionKey.empty() && !opts.SkipSessionKeyInQuery) all["sessionKey"] = auth.SessionKey;
  for (const auto& [k, v] : params) all[k] = v;
  return EncodeParameters(all);
}

// Joins the parts as they are. Request runs IsDnsLabel on the code first, because a dot or slash
// in it would change the host.
std::string DefaultUrlFor(const std::string& client_code, const std::string& api_domain) {
  return "https://" + client_code + "." + api_domain + "/api/";
}

bool StartsWithHttps(std::string_view url) {
  return url.size() >= 8 && gojson::EqualFoldAscii(url.substr(0, 8), "https://");
}

// One attempt: sends `request`, logs the exchange and reads the whole body of an answer.
struct Answer {
  // A body that broke off is kept as read_error beside the head, not returned as a failed attempt.
  // Request therefore does not try again after it, and can still judge the status first.
  httpclient::Response head;
  std::string body;
  Error read_error;
};

Result<Answer> Attempt(httpclient::Request request) {
  auto answer = httpclient::LoggedDo(std::move(request));
  if (!answer) return Fail(answer.error());
  Answer out;
  auto body = httpclient::ReadAll(*answer->body, kMaxBodyBytes);
  answer->body->Close();
  if (body) {
    out.body = std::move(*body);
  } else {
    out.read_error = body.error();
  }
  // Moved last, because the body read and closed above is reached through answer.
  out.head = std::move(*answer);
  return out;
}

}  // namespace

std::string EncodeParameters(const Parameters& params) {
  std::string out;
  for (const auto& [k, v] : params) {  // std::map: ascending names
    // Even a pair with an empty name and value writes "=", so out is empty only before the first
    // pair. The parameters b=2 and a=1 give "a=1&b=2".
    if (!out.empty()) out += '&';
    out += utils::QueryEscape(k);
    out += '=';
    out += utils::QueryEscape(v);
  }
  return out;
}

bool IsDnsLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  // Explicit ranges keep the test free of the locale. A dot is refused, so an accepted code fills
  // exactly one label of the host name.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Client::Client(httpclient::Client http, const build::Settings& settings,
               std::optional<AuthData> auth)
    : http_(std::move(http)),
      network_(httpclient::NetworkOf(settings)),
      api_domain_(settings.AccountApiDomain),
      auth_(auth ? std::move(*auth) : AuthData{}) {
  using std::chrono::milliseconds;
  const auto max = std::chrono::duration_cast<milliseconds>(kMaxCallTime);
  // The total must be settled first, since the connect time-out is derived from it. A total of 0
  // becomes 60 s with 10 s to connect; a total of 5 s with no connect time-out gives 5 s for both.
  // A connect time-out that the caller set is kept here and cut to the remaining time in Request.
  if (http_.timeout.count() <= 0 || http_.timeout > max) http_.timeout = max;
  if (http_.connect_timeout.count() <= 0) {
    http_.connect_timeout =
        std::min(http_.timeout, std::chrono::duration_cast<milliseconds>(kConnectTimeout));
  }
}

void Client::SetAuthData(AuthData auth) {
  std::unique_lock lock(mu_);
  auth_ = std::move(auth);
}

void Client::SetHeaders(httpclient::HeaderList headers) {
  std::unique_lock lock(mu_);
  headers_ = std::move(headers);
}

// Returns a copy, so the caller works on one consistent set of credentials after the lock is
// released, even if SetAuthData runs meanwhile.
AuthData Client::Auth() const {
  std::shared_lock lock(mu_);
  return auth_;
}

std::string Client::DefaultUrl() const { return DefaultUrlFor(Auth().ClientCode, api_domain_); }

Result<TarvoResponse> Client::Request(std::string_view method, std::string url,
                                      const Parameters& params,
                                      const std::optional<std::string>& body,
                                      const AuthOptions* options) {
  const AuthData auth = Auth();
  httpclient::HeaderList extra;
  {
    std::shared_lock lock(mu_);
    extra = headers_;
  }
  if (auth.ClientCode.empty()) return Fail(Error::New("no authorization data"));
  if (!IsDnsLabel(auth.ClientCode)) {
    return Fail(Errorf("invalid client code {}", utils::Quote(auth.ClientCode)));
  }
  const AuthOptions opts = options != nullptr ? *options : AuthOptions{};
  if (url.empty()) url = DefaultUrlFor(auth.ClientCode, api_domain_);

  httpclient::Request req;
  req.method = std::string(method);
  // Method names are compared exactly, so "get" ends in "unknown method".
  if (method == "GET") {
    // The "?" is added without looking at url, so an address passed with parameters must have no
    // query of its own. Without parameters the credentials travel in the headers alone.
    if (!params.empty()) url += "?" + EncodedWithCredentials(auth, opts, params);
  } else if (method == "PUT" || method == "POST") {
    // A given body, even an empty one, is sent as it is; params and the credentials that would be
    // encoded with them are then left out of it.
    req.body = body ? *body : EncodedWithCredentials(auth, opts, params);
  } else {
    return Fail(Error::New("unknown method"));
  }
  req.url = url;

  CredentialHeaders(req.headers, auth, opts);
  SetHeader(req.headers, "Accept", "application/json");
  SetHeader(req.headers, "Content-Type",
            url.find("v1/account/franchise-pavo-conf") != std::string::npos
                ? "application/json"
                : "application/x-www-form-urlencoded");
  // Applied last, so an extra header can replace the credentials, Accept or Content-Type set
  // above. The value check comes after this loop in order to cover these headers too.
  for (const auto& [k, v] : extra) SetHeader(req.headers, k, v);
  for (const auto& [k, v] : req.headers) {
    if (httpclient::IsUnsafeHeaderValue(v)) {
      Error cause = Errorf("invalid value of header {}", utils::Quote(k));
      return Fail(WrapErrorf(cause, "create request error: {}", cause));
    }
  }
  http_.Apply(req);
  // Set after Apply, so these two settings hold whatever Apply has filled in.
  req.network = network_;
  req.follow_redirects = false;  // a redirect would carry the credentials elsewhere

  // The whole call, every attempt included, stays within the client's time-out.
  const auto deadline = Clock::now() + http_.timeout;
  Error last;
  std::optional<Answer> answer;
  for (int i = 0; i < repeat_; ++i) {
    // Each attempt gets what the earlier ones left over: with 60 s in all and a first failure
    // after 25 s, the second has 35 s. Any HTTP answer ends the loop, a 500 included; only a
    // failed exchange leads to another try.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // Attempt consumes its request, so a copy is sent and req stays whole for the next round and
    // the error text.
    httpclient::Request attempt = req;
    attempt.timeout = left;
    attempt.connect_timeout = std::min(attempt.connect_timeout, left);
    auto r = Attempt(std::move(attempt));
    if (r) {
      answer = std::move(*r);
      break;
    }
    last = r.error();
  }
  if (!answer) {
    // No error was recorded, so the time ran out before the first attempt. The cast to
    // milliseconds rounds down: with a time-out of 1 ms, whatever time has passed since the
    // deadline was set leaves 0.
    if (last.ok()) {
      last =
          Errorf("{} \"{}\": time-out of {} ms passed", req.method, req.url, http_.timeout.count());
    }
    // The text quotes the address, whose query may carry the session key.
    Error http_error = WrapErrorf(last, "HTTP request error: {}", log::MaskText(last.text()));
    return Fail(WrapErrorf(http_error, "request error: {}", http_error));
  }
  // A redirect also fails here, as it is not followed. The status comes before read_error, so a
  // 500 with a broken body is reported by its status line.
  if (answer->head.status_code < 200 || answer->head.status_code > 299) {
    return Fail(Errorf("request failed, error: {}", answer->head.status));
  }
  if (!answer->read_error.ok()) {
    // A transport error quotes the address too.
    return Fail(WrapErrorf(answer->read_error, "reading body error: {}",
                           log::MaskText(answer->read_error.text())));
  }
  TarvoResponse out = NewTarvoResponse(std::move(answer->body));
  if (!out.AsError().ok()) return Fail(out.AsError());
  if (Error e = out.StatusCodeError(); !e.ok()) return Fail(e);
  return out;
}

// Asks for the service list without the session key and stores just the URL of each service. An
// error at any step returns before the swap at the end, so the previous map stays in use.
Status Client::RefreshApiEndpoints() {
  const AuthData auth = Auth();
  AuthOptions opts;
  opts.SkipSessionKeyInQuery = true;
  opts.SkipSessionKeyInHeader = true;
  auto answer = Request("GET", "",
                        {{"request", "getServiceEndpoints"},
                         {"sendContentType", "1"},
                         {"clientCode", auth.ClientCode}},
                        std::nullopt, &opts);
  if (!answer) {
    return Fail(WrapErrorf(answer.error(), "get Point of Sale endpoint error: {}", answer.error()));
  }
  if (const Error& e = answer->AsError(); !e.ok()) {
    return Fail(WrapErrorf(e, "TARVO API response, error: {}", e));
  }
  auto records = answer->RawSlice();
  if (!records) {
    return Fail(
        WrapErrorf(records.error(), "decode TARVO API response, error: {}", records.error()));
  }
  // The single record is one object that maps service names to their entries, so another count
  // cannot be read as a service list.
  if (records->size() != 1) {
    log::Debugf("bad response: {}", log::Capped(answer->RawRecords()));
    return Fail(Error::New("bad response"));
  }
  auto parsed = gojson::Parse(records->front());
  Error err = parsed ? Error() : parsed.error();
  std::map<std::string, std::string> endpoints;
  if (parsed && !parsed->is_object()) {
    std::string kind = gojson::KindName(*parsed);
    if (parsed->is_number()) kind += " " + gojson::Marshal(*parsed);
    err = Errorf(
        "json: cannot unmarshal {} into Go value of type map[string]tarvoapi.ServiceEndpoint",
        kind);
  } else if (parsed) {
    for (const auto& [name, value] : parsed->items()) {
      ServiceEndpoint entry;
      // The first error is kept while the loop goes on; the new map is then dropped as a whole. A
      // null entry is no error and gives an empty URL.
      if (Status e = entry.FromJson(value); !e.ok() && err.ok()) err = e.error();
      endpoints[name] = entry.Url;
    }
  }
  if (!err.ok()) return Fail(WrapErrorf(err, "unmarshal response error: {}", err));
  std::unique_lock lock(mu_);
  endpoints_ = std::move(endpoints);
  return {};
}

Result<std::string> Client::GetApiEndpoint(const std::string& name) {
  {
    std::shared_lock lock(mu_);
    if (auto it = endpoints_.find(name); it != endpoints_.end()) return it->second;
  }
  // The shared lock above must be released by now: the refresh takes the same mutex, in the end
  // exclusively, and would block on a lock still held here.
  if (auto st = RefreshApiEndpoints(); !st) return Fail(st.error());
  std::shared_lock lock(mu_);
  if (auto it = endpoints_.find(name); it != endpoints_.end()) return it->second;
  return Fail(Errorf("endpoint not found: {}", name));
}

// Posts the held user name and password as form fields and decodes the one record that must come
// back. The new session key is only returned; later calls use it once the caller passes it to
// SetAuthData.
Result<UserInfo> Client::VerifyUser(std::int64_t session_length,
                                    bool do_not_generate_identity_token) {
  const AuthData auth = Auth();
  auto answer =
      Request("POST", "",
              {{"request", "verifyUser"},
               {"username", auth.UserName},
               {"password", auth.Password.Value()},
               {"sessionLength", std::to_string(session_length)},
               {"doNotGenerateIdentityToken", do_not_generate_identity_token ? "1" : ""}});
  if (!answer) return Fail(answer.error());
  auto records = answer->RawSlice();
  if (!records) return Fail(records.error());
  if (records->empty()) return Fail(messages::ErrorEmptyResponse());
  if (records->size() > 1) return Fail(Error::New("too many records"));
  UserInfo info;
  auto parsed = gojson::Parse(records->front());
  Error err = parsed ? ErrorOf(info.FromJson(*parsed)) : parsed.error();
  if (!err.ok()) {
    log::Debugf("unmarshal user info, error: {}", log::MaskText(err.text()));
    return Fail(err);
  }
  return info;
}

Result<std::vector<PosInfo>> Client::AccountAdminGetPosInfo() {
  auto endpoint = GetApiEndpoint("account-admin");
  if (!endpoint) return Fail(endpoint.error());
  // The credentials travel in its headers: a plain-text address would expose them.
  if (!StartsWithHttps(*endpoint)) {
    return Fail(Errorf("account-admin endpoint is not https: {}", utils::Quote(*endpoint)));
  }
  // The path is joined without a separator, so the endpoint has to end in a slash. Empty
  // parameters keep the credentials out of the address.
  auto answer = Request("GET", *endpoint + "v1/pointofsale", {});
  if (!answer) return Fail(answer.error());
  const std::string& data = answer->RawData();
  // No data counts as no points of sale, so the decoder is not asked to parse an empty text.
  if (data.empty()) return std::vector<PosInfo>();
  return DecodeRecordList<PosInfo>(data, "[]tarvoapi.PosInfo");
}

}  // namespace tarvo::tarvoapi
