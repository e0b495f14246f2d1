// Client of the vendor's account API: form-encoded requests with the account's credentials in
// headers and query, JSON answers in the API's envelope, and discovery of the vendor's service
// endpoints.
//
// The default address is "https://" + client code + "." + the `AccountApiDomain` setting +
// "/api/"; every request goes out with the deployment's network settings (httpclient::Network).
// Every call: refused before any traffic without a client code ("no authorization data") or with
// one that is not a DNS label; at most `kRepeat` attempts with no pause, the first HTTP answer
// ending them; redirects never followed (the requests carry credentials); bounded by the HTTP
// client's time-out, at most `kMaxCallTime` for all attempts together; the body read whole up to
// `kMaxBodyBytes`. Each attempt is logged through the HTTP exchange logging, credentials masked.
//
// Thread safety: one client may be used from several threads. The endpoint map is read under
// a shared lock and replaced whole under the exclusive lock; two threads that both miss an
// endpoint may both refresh, the later map wins. `SetAuthData` takes the exclusive lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/build/settings.h"
#include "lib/core/encrypt/encrypt.h"
#include "lib/core/errors/error.h"
#include "lib/microservice/transport/http/client.h"
#include "lib/microservice/transport/tarvoapi/records.h"
#include "lib/microservice/transport/tarvoapi/response.h"

namespace tarvo::tarvoapi {

inline constexpr int kRepeat = 3;
inline constexpr std::chrono::seconds kMaxCallTime{60};
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::size_t kMaxBodyBytes = std::size_t(16) << 20;

// Credentials of one client. Secrets: never log them.
struct AuthData {
  std::string ClientCode;  // required for every call; becomes the first label of the host
  std::string UserName;
  encrypt::String Password;
  std::string SessionKey;
  std::string PartnerKey;
  std::string HmacAuth;
  std::string Timestamp;
  std::string Jwt;  // when set it replaces every other header credential
};

struct AuthOptions {
  bool SkipClientCodeInQuery = false;
  bool SkipSessionKeyInQuery = false;
  bool SkipClientCodeInHeader = false;
  bool SkipSessionKeyInHeader = false;
};

using Parameters = std::map<std::string, std::string>;

// "application/x-www-form-urlencoded" text of `params`, names in ascending order (Go's
// url.Values.Encode).
std::string EncodeParameters(const Parameters& params);

// True for a DNS label: 1 to 63 letters, digits and hyphens, no hyphen at either end.
bool IsDnsLabel(std::string_view s);

class Client {
 public:
  // `New(HTTP client, AuthData)`: no credentials gives an empty record. A time-out of zero or
  // above `kMaxCallTime` becomes `kMaxCallTime`; no connect time-out becomes `kConnectTimeout`.
  // `settings` gives the `AccountApiDomain` and the network of every request.
  Client(httpclient::Client http, const build::Settings& settings,
         std::optional<AuthData> auth = std::nullopt);

  void SetAuthData(AuthData auth);
  // Extra headers added to every call after the others (none in the installer).
  void SetHeaders(httpclient::HeaderList headers);

  // One call. `url` empty means the default address. "GET" puts the encoded parameters in the
  // query (none at all when `params` is empty); "PUT" and "POST" send `body`, or the encoded
  // parameters without one. Errors: "no authorization data", "invalid client code %q",
  // "unknown method", "create request error: %s", "request error: HTTP request error: %s",
  // "request failed, error: <status line>", "reading body error: %s", the answer's own error,
  // then its status-code error.
  Result<TarvoResponse> Request(std::string_view method, std::string url, const Parameters& params,
                                const std::optional<std::string>& body = std::nullopt,
                                const AuthOptions* options = nullptr);

  // Replaces the endpoint map by the discovery answer. Errors: "get Point of Sale endpoint
  // error: %s", "TARVO API response, error: %s", "decode TARVO API response, error: %s",
  // "bad response", "unmarshal response error: %s".
  Status RefreshApiEndpoints();
  // The URL of service `name`; a miss refreshes once ("endpoint not found: %s" when it is
  // still missing).
  Result<std::string> GetApiEndpoint(const std::string& name);

  // Logs the user in. Errors: the call's, "empty response", "too many records", a JSON error.
  Result<UserInfo> VerifyUser(std::int64_t session_length, bool do_not_generate_identity_token);
  // The points of sale of the account, from the "account-admin" service, which must be https.
  Result<std::vector<PosInfo>> AccountAdminGetPosInfo();

  // The default address for the held client code.
  std::string DefaultUrl() const;

 private:
  AuthData Auth() const;

  httpclient::Client http_;
  httpclient::Network network_;
  std::string api_domain_;
  AuthData auth_;
  int repeat_ = kRepeat;
  httpclient::HeaderList headers_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> endpoints_;
};

}  // namespace tarvo::tarvoapi
