#include "lib/microservice/transport/tarvoapi/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/service_config.h"
#include "lib/core/encrypt/encrypt.h"
#include "lib/microservice/server/log_capture.h"
#include "lib/microservice/transport/tarvoapi/account_api_server.h"
#include "testutil/connect_proxy.h"

namespace tarvo::tarvoapi {
namespace {

using namespace std::chrono_literals;
using testing::AccountApiServer;
using testing::SeenRequest;

constexpr const char* kPassword = "p@ss word&1";
constexpr const char* kSessionKey = "sk-5f2c1e";
constexpr const char* kPassPhrase = "installation secret";

AuthData Auth(std::string code = "acme", std::string session_key = kSessionKey) {
  AuthData a;
  a.ClientCode = std::move(code);
  a.UserName = "cashier";
  a.SessionKey = std::move(session_key);
  return a;
}

httpclient::Client Http(std::chrono::milliseconds timeout = 20s) {
  httpclient::Client c;
  c.timeout = timeout;
  return c;
}

// Our own headers as they arrived, in order (the transport's own ones left out).
std::vector<std::pair<std::string, std::string>> OwnHeaders(const SeenRequest& r) {
  static const std::vector<std::string> kOwn = {"Clientcode", "Sessionkey",  "Hmac-Auth",
                                                "Timestamp",  "Partnerkey",  "Jwt",
                                                "Accept",     "Content-Type"};
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : r.headers) {
    if (std::find(kOwn.begin(), kOwn.end(), h.first) != kOwn.end()) out.push_back(h);
  }
  return out;
}

std::string Envelope(const std::string& records, const std::string& extra = "") {
  return R"({"status":{"errorCode":0,"responseStatus":"ok"},"records":)" + records + extra + "}";
}

// Answers endpoint discovery with `records` and every other request with `other`.
AccountApiServer::Reply Discovery(std::string records, AccountApiServer::Reply other = nullptr) {
  return [records, other](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    if (r.raw_query.find("request=getServiceEndpoints") != std::string::npos) {
      AccountApiServer::Json(w, Envelope(records));
    } else if (other) {
      other(w, r);
    } else {
      httpserver::NotFound(w, r);
    }
  };
}

TEST(TarvoApiClientTest, RefusesMissingOrUnsafeClientCodesBeforeAnyTraffic) {
  AccountApiServer api;
  ASSERT_GT(api.port(), 0);
  const build::Settings settings = api.Settings();
  struct Case {
    std::string code;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "no authorization data"},
      {"a.b", "invalid client code \"a.b\""},
      {"evil.com/x?", "invalid client code \"evil.com/x?\""},
      {"-acme", "invalid client code \"-acme\""},
      {"acme-", "invalid client code \"acme-\""},
      {"ac me", "invalid client code \"ac me\""},
      {"acme\r\nX-Injected: 1", "invalid client code \"acme\\r\\nX-Injected: 1\""},
      {std::string(64, 'a'), "invalid client code \"" + std::string(64, 'a') + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Client client(Http(), settings, Auth(c.code));
    auto r = client.Request("GET", "", {{"request", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    auto v = client.VerifyUser(3600, false);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.want);
    auto e = client.GetApiEndpoint("command-broker");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "get Point of Sale endpoint error: " + c.want);
    auto p = client.AccountAdminGetPosInfo();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "get Point of Sale endpoint error: " + c.want);
  }
  // A client made without credentials has an empty record.
  Client bare(Http(), settings);
  auto r = bare.Request("POST", "", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no authorization data");
  EXPECT_TRUE(api.requests().empty());
}

TEST(TarvoApiClientTest, ValidClientCodesAreDnsLabels) {
  for (const char* ok : {"acme", "a", "ACME-42", "x1-y2"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(IsDnsLabel(ok));
  }
  EXPECT_TRUE(IsDnsLabel(std::string(63, 'z')));
}

TEST(TarvoApiClientTest, RequestsCarryCredentialsInCanonicalHeadersAndSortedParameters) {
  AccountApiServer api;
  ASSERT_GT(api.port(), 0);
  const build::Settings settings = api.Settings();
  api.SetReply([](httpserver::ResponseWriter& w, const httpserver::Request&) {
    AccountApiServer::Json(w, Envelope("[]"));
  });
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::string form = "application/x-www-form-urlencoded";
  AuthData jwt = Auth();
  jwt.Jwt = "jwt-token";
  jwt.HmacAuth = "mac";
  AuthData hmac = Auth("acme", "");
  hmac.HmacAuth = "mac";
  hmac.Timestamp = "1700000000";
  hmac.PartnerKey = "partner";
  AuthData both = Auth();
  both.HmacAuth = "mac";
  both.Timestamp = "17";
  both.PartnerKey = "pk";
  AuthOptions skip_session_header{.SkipSessionKeyInHeader = true};
  AuthOptions skip_all{.SkipClientCodeInQuery = true,
                       .SkipSessionKeyInQuery = true,
                       .SkipClientCodeInHeader = true,
                       .SkipSessionKeyInHeader = true};
  struct Case {
    std::string name;
    AuthData auth;
    std::string method;
    std::string url;  // "" for the default address
    Parameters params;
    std::optional<std::string> body;
    std::optional<AuthOptions> options;
    std::string want_path;
    bool want_query;
    std::string want_query_text;
    std::string want_body;
    Headers want_headers;
  };
  const std::vector<Case> cases = {
      {"get without parameters has no query at all",
       Auth(),
       "GET",
       "",
       {},
       std::nullopt,
       std::nullopt,
       "/api/",
       false,
       "",
       "",
       {{"Clientcode", "acme"},
        {"Sessionkey", kSessionKey},
        {"Accept", "application/json"},
        {"Content-Type", form}}},
      {"get parameters in ascending order with the credentials",
       Auth(),
       "GET",
       "",
       {{"zeta", "2 3"}, {"alpha", "x&y=z/é"}, {"request", "getThings"}},
       std::nullopt,
       std::nullopt,
       "/api/",
       true,
       "alpha=x%26y%3Dz%2F%C3%A9&clientCode=acme&request=getThings&sessionKey=sk-5f2c1e&zeta=2+3",
       "",
       {{"Clientcode", "acme"},
        {"Sessionkey", kSessionKey},
        {"Accept", "application/json"},
        {"Content-Type", form}}},
      {"a call parameter replaces a credential parameter",
       Auth(),
       "GET",
       "",
       {{"clientCode", "other"}},
       std::nullopt,
       std::nullopt,
       "/api/",
       true,
       "clientCode=other&sessionKey=sk-5f2c1e",
       "",
       {{"Clientcode", "acme"},
        {"Sessionkey", kSessionKey},
        {"Accept", "application/json"},
        {"Content-Type", form}}},
      {"jwt replaces header credentials but not the query",
       jwt,
       "GET",
       "",
       {{"a", "1"}},
       std::nullopt,
       std::nullopt,
       "/api/",
       true,
       "a=1&clientCode=acme&sessionKey=sk-5f2c1e",
       "",
       {{"Jwt", "jwt-token"}, {"Accept", "application/json"}, {"Content-Type", form}}},
      {"hmac without a session key",
       hmac,
       "GET",
       "",
       {},
       std::nullopt,
       std::nullopt,
       "/api/",
       false,
       "",
       "",
       {{"Clientcode", "acme"},
        {"Hmac-Auth", "mac"},
        {"Timestamp", "1700000000"},
        {"Partnerkey", "partner"},
        {"Accept", "application/json"},
        {"Content-Type", form}}},
      {"hmac when the session key is kept out of the header",
       both,
       "GET",
       "",
       {{"a", "1"}},
       std::nullopt,
       skip_session_header,
       "/api/",
       true,
       "a=1&clientCode=acme&sessionKey=sk-5f2c1e",
       "",
       {{"Clientcode", "acme"},
        {"Hmac-Auth", "mac"},
        {"Timestamp", "17"},
        {"Partnerkey", "pk"},
        {"Accept", "application/json"},
        {"Content-Type", form}}},
      {"every credential skipped",
       Auth(),
       "GET",
       "",
       {{"a", "1"}},
       std::nullopt,
       skip_all,
       "/api/",
       true,
       "a=1",
       "",
       {{"Accept", "application/json"}, {"Content-Type", form}}},
      {"post sends the encoded parameters as its body",
       Auth(),
       "POST",
       "",
       {{"request", "verifyUser"}, {"b", "x y"}},
       std::nullopt,
       std::nullopt,
       "/api/",
       false,
       "",
       "b=x+y&clientCode=acme&request=verifyUser&sessionKey=sk-5f2c1e",
       {{"Clientcode", "acme"},
        {"Sessionkey", kSessionKey},
        {"Accept", "application/json"},
        {"Content-Type", form}}},
      {"put sends its own body",
       Auth(),
       "PUT",
       "https://conf.api.test/v1/account/franchise-pavo-conf/7",
       {{"ignored", "1"}},
       std::string(R"({"a":1})"),
       std::nullopt,
       "/v1/account/franchise-pavo-conf/7",
       false,
       "",
       R"({"a":1})",
       {{"Clientcode", "acme"},
        {"Sessionkey", kSessionKey},
        {"Accept", "application/json"},
        {"Content-Type", "application/json"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.Clear();
    Client client(Http(), settings, c.auth);
    auto r = client.Request(c.method, c.url, c.params, c.body, c.options ? &*c.options : nullptr);
    ASSERT_TRUE(r) << r.error().text();
    auto seen = api.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].host, c.url.empty() ? "acme.api.test" : "conf.api.test");
    EXPECT_EQ(seen[0].path, c.want_path);
    EXPECT_EQ(seen[0].had_query, c.want_query);
    EXPECT_EQ(seen[0].query, c.want_query_text);
    EXPECT_EQ(seen[0].body, c.want_body);
    EXPECT_EQ(OwnHeaders(seen[0]), c.want_headers);
  }
}

TEST(TarvoApiClientTest, HeaderNamesLeaveInCanonicalCapitalisation) {
  AccountApiServer api;
  ASSERT_GT(api.port(), 0);
  const build::Settings settings = api.Settings();
  api.SetReply([](httpserver::ResponseWriter& w, const httpserver::Request&) {
    AccountApiServer::Json(w, Envelope("[]"));
  });
  httpserver::testing::ScopedLogCapture log;
  AuthData a = Auth("acme", "");
  a.HmacAuth = "mac";
  a.Timestamp = "17";
  a.PartnerKey = "pk";
  Client client(Http(), settings, a);
  client.SetHeaders({{"x-extra-NAME", "v"}, {"accept", "text/plain"}});
  ASSERT_TRUE(client.Request("GET", "", {}));
  std::string dump;
  for (const auto& l : log->lines()) {
    if (l.text.starts_with("HTTP REQUEST: ")) dump = l.text;
  }
  ASSERT_FALSE(dump.empty());
  // The names as they were sent; the extra headers come last and replace earlier values.
  for (const char* line :
       {"\r\nClientcode: acme\r\n", "\r\nHmac-Auth: ***\r\n", "\r\nTimestamp: 17\r\n",
        "\r\nPartnerkey: ***\r\n", "\r\nAccept: text/plain\r\n",
        "\r\nContent-Type: application/x-www-form-urlencoded\r\n", "\r\nX-Extra-Name: v\r\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(dump.find(line), std::string::npos) << dump;
  }
  EXPECT_EQ(api.requests().at(0).Header("Accept"), "text/plain");
}

TEST(TarvoApiClientTest, UnknownMethodsAndUnsafeHeaderValuesAreRefusedWithoutTraffic) {
  AccountApiServer api;
  ASSERT_GT(api.port(), 0);
  const build::Settings settings = api.Settings();
  struct Case {
    std::string method;
    AuthData auth;
    std::string want;
  };
  AuthData bad_key = Auth("acme", "sk\r\nX-Injected: 1");
  AuthData bad_jwt = Auth();
  bad_jwt.Jwt = std::string("a\nb");
  const std::vector<Case> cases = {
      {"DELETE", Auth(), "unknown method"},
      {"get", Auth(), "unknown method"},
      {"GET", bad_key, "create request error: invalid value of header \"Sessionkey\""},
      {"POST", bad_jwt, "create request error: invalid value of header \"Jwt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.want);
    Client client(Http(), settings, c.auth);
    auto r = client.Request(c.method, "", {{"a", "1"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_TRUE(api.requests().empty());
}

TEST(TarvoApiClientTest, TransportFailuresAreTriedThreeTimesAndBounded) {
  testing::ClosingListener closing;
  ASSERT_GT(closing.port(), 0);
  AccountApiServer silent;
  ASSERT_GT(silent.port(), 0);
  silent.HangForever();
  struct Case {
    std::string name;
    int port;
    std::chrono::milliseconds timeout;
    std::string detail;  // part of the transport's text
  };
  const std::vector<Case> cases = {
      {"connections closed at once", closing.port(), 20s, ""},
      {"an answer that never comes", silent.port(), 300ms, "imed out"},
  };
  httpserver::testing::ScopedLogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const build::Settings settings = silent.SettingsFor(c.port);  // both behind the test CA's names
    Client client(Http(c.timeout), settings, Auth());
    auto r = client.Request("GET", "", {{"request", "x"}});
    ASSERT_FALSE(r);
    const std::string& text = r.error().text();
    EXPECT_TRUE(
        text.starts_with("request error: HTTP request error: GET \"https://acme.api.test/api/"
                         "?clientCode=acme&request=x&sessionKey=***\": "))
        << text;
    EXPECT_NE(text.find(c.detail), std::string::npos) << text;
    EXPECT_EQ(text.find(kSessionKey), std::string::npos) << text;
  }
  EXPECT_EQ(closing.accepted(), 3);  // three attempts, no more
  EXPECT_GE(silent.requests().size(), 1u);
  EXPECT_LE(silent.requests().size(), 3u);
  // Every failed attempt has its error line; none of them shows the session key.
  EXPECT_GE(log->CountContaining(log::Level::Error, "HTTP RESPONSE error: GET "), 4);
  for (const auto& line : log->lines()) {
    EXPECT_EQ(line.text.find(kSessionKey), std::string::npos) << line.text;
  }
}

TEST(TarvoApiClientTest, AnswersAreCheckedInOrder) {
  AccountApiServer api;
  ASSERT_GT(api.port(), 0);
  const build::Settings settings = api.Settings();
  struct Case {
    std::string name;
    int code;
    std::string body;
    std::string location;  // a redirect's target
    std::string want;      // "" for success
  };
  const std::vector<Case> cases = {
      {"not found", 404, "{}", "", "request failed, error: 404 Not Found"},
      {"server error with a good envelope", 500, Envelope("[1]"), "",
       "request failed, error: 500 Internal Server Error"},
      {"a redirect is not followed", 302, "", "https://elsewhere.api.test/api/",
       "request failed, error: 302 Found"},
      {"envelope error code", 200, R"({"status":{"errorCode":1002,"responseStatus":"error"}})", "",
       "error code: 1002, message: error"},
      {"error code wins over the status code", 200,
       R"({"status":{"errorCode":1003,"responseStatus":"bad"},"statusCode":"401"})", "",
       "error code: 1003, message: bad"},
      {"status code 401", 200, R"({"statusCode":"401","message":"session expired"})", "",
       "status code: 401, message: session expired"},
      {"status code not a number", 200, R"({"statusCode":"4x1","message":"what"})", "",
       "bad status code: 4x1 what"},
      {"status code 204 is fine", 200, R"({"statusCode":"204","records":[]})", "", ""},
      {"bare JSON array", 200, R"([{"a":1},{"b":2}])", "", ""},
      {"not JSON", 200, "<html>", "", "invalid character '<' looking for beginning of value"},
      {"cut short", 200, R"({"sessionKey":"new-key)", "", "unexpected end of JSON input"},
      {"empty", 200, "", "", "unexpected end of JSON input"},
      {"two values", 200, "{} {}", "", "invalid character '{' after top-level value"},
      {"other JSON", 200, "42", "",
       "json: cannot unmarshal number 42 into Go value of type "
       "messages.Response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.Clear();
    api.SetReply([&c](httpserver::ResponseWriter& w, const httpserver::Request&) {
      if (!c.location.empty()) w.Header().Set("Location", c.location);
      AccountApiServer::Json(w, c.body, c.code);
    });
    Client client(Http(), settings, Auth());
    auto r = client.Request("GET", "", {{"request", "x"}});
    EXPECT_EQ(api.requests().size(), 1u);  // an answer of any kind ends the attempts
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->RawResponse(), c.body);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(TarvoApiClientTest, BodiesLargerThanTheLimitAreRefused) {
  AccountApiServer api;
  ASSERT_GT(api.port(), 0);
  const build::Settings settings = api.Settings();
  api.SetReply([](httpserver::ResponseWriter& w, const httpserver::Request&) {
    w.Header().Set("Content-Type", "application/json");
    const std::string piece(1 << 20, ' ');
    for (std::size_t sent = 0; sent <= kMaxBodyBytes; sent += piece.size()) {
      if (!w.Write(piece)) return;
    }
  });
  Client client(Http(), settings, Auth());
  auto r = client.Request("GET", "", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            fmt::format("reading body error: body larger than {} bytes", kMaxBodyBytes));
}

TEST(TarvoApiClientTest, VerifyUserSendsThePlainPasswordAndReadsOneRecord) {
  AccountApiServer api;
  ASSERT_GT(api.port(), 0);
  const build::Settings settings = api.Settings();
  const std::string user_record =
      R"({"userID":"7","userName":"cashier","employeeID":"12","sessionKey":"new-session-91",)"
      R"("sessionLength":3600,"isPasswordExpired":true,"identityToken":"id-token-77",)"
      R"("token":"tok-55","cayanGatewayURLs":[{"url":"https://cayan.test","port":443}],)"
      R"("remindUserToUpdateUsername":1})";
  struct Case {
    std::string name;
    std::string body;
    bool flag;
    std::string want;  // "" for success
  };
  const std::vector<Case> cases = {
      {"one record", Envelope("[" + user_record + "]"), false, ""},
      {"no record", Envelope("[]"), true, "empty response"},
      {"no records member", R"({"status":{"errorCode":0}})", false, "empty response"},
      {"bare array", "[" + user_record + "]", false, "empty response"},
      {"two records", Envelope("[" + user_record + "," + user_record + "]"), false,
       "too many records"},
      {"a field of the wrong type", Envelope(R"([{"sessionLength":"long"}])"), false,
       "json: cannot unmarshal string into Go struct field UserInfo.sessionLength of type "
       "int64"},
  };
  httpserver::testing::ScopedLogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.Clear();
    api.SetReply([&c](httpserver::ResponseWriter& w, const httpserver::Request&) {
      AccountApiServer::Json(w, c.body);
    });
    AuthData auth = Auth();
    auto encrypted = encrypt::Encrypt(kPassword, kPassPhrase);
    ASSERT_TRUE(encrypted);
    auth.Password = encrypt::String(kPassPhrase, *encrypted);
    Client client(Http(), settings, auth);
    auto r = client.VerifyUser(7200, c.flag);
    auto seen = api.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/api/");
    EXPECT_EQ(seen[0].body, std::string("clientCode=acme&doNotGenerateIdentityToken=") +
                                (c.flag ? "1" : "") +
                                "&password=p%40ss+word%261&request=verifyUser&sessionKey=sk-5f2c1e"
                                "&sessionLength=7200&username=cashier");
    if (!c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->UserID, "7");
    EXPECT_EQ(r->SessionKey, "new-session-91");
    EXPECT_EQ(r->SessionLength, 3600);
    EXPECT_TRUE(r->IsPasswordExpired);
    EXPECT_EQ(r->IdentityToken, "id-token-77");
    ASSERT_EQ(r->CayanGatewayURLs.size(), 1u);
    EXPECT_EQ(r->CayanGatewayURLs[0].Port, 443);
    EXPECT_EQ(r->RemindUserToUpdateUsername, 1);
  }
  EXPECT_EQ(log->CountContaining(log::Level::Debug,
                                 "unmarshal user info, error: json: cannot unmarshal string"),
            1);
  // The exchanges were dumped, and no secret of either side reached a line.
  EXPECT_GT(log->CountContaining(log::Level::Debug, "HTTP REQUEST: POST /api/"), 0);
  EXPECT_GT(log->CountContaining(log::Level::Debug, "HTTP RESPONSE: "), 0);
  for (const auto& line : log->lines()) {
    for (const std::string& secret :
         {std::string(kPassword), std::string("p%40ss+word%261"), std::string(kSessionKey),
          std::string("new-session-91"), std::string("id-token-77"), std::string("tok-55")}) {
      EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
    }
  }
}

TEST(TarvoApiClientTest, DiscoveryNeedsExactlyOneRecordAndSendsNoSessionKey) {
  AccountApiServer api;
  ASSERT_GT(api.port(), 0);
  const build::Settings settings = api.Settings();
  const std::string one =
      R"({"command-broker":{"isSandbox":false,"url":"https://broker.api.test/api/",)"
      R"("documentation":"d"},"account-admin":{"url":"https://admin.api.test/"}})";
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // "" for success
  };
  const std::vector<Case> cases = {
      {"one record", Envelope("[" + one + "]"), ""},
      {"two records", Envelope("[" + one + "," + one + "]"), "bad response"},
      {"no records", Envelope("[]"), "bad response"},
      {"bare array", "[" + one + "]", "bad response"},
      {"records not a list", Envelope("{}"),
       "decode TARVO API response, error: json: cannot unmarshal object into Go value of type "
       "[]json.RawMessage"},
      {"record not a map", Envelope("[[1]]"),
       "unmarshal response error: json: cannot unmarshal array into Go value of type "
       "map[string]tarvoapi.ServiceEndpoint"},
      {"api error", R"({"status":{"errorCode":1054,"responseStatus":"error"}})",
       "get Point of Sale endpoint error: error code: 1054, message: error"},
  };
  httpserver::testing::ScopedLogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.Clear();
    api.SetReply([&c](httpserver::ResponseWriter& w, const httpserver::Request&) {
      AccountApiServer::Json(w, c.body);
    });
    Client client(Http(), settings, Auth());
    auto st = client.RefreshApiEndpoints();
    auto seen = api.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].query, "clientCode=acme&request=getServiceEndpoints&sendContentType=1");
    EXPECT_EQ(seen[0].Header("Clientcode"), "acme");
    EXPECT_FALSE(seen[0].HasHeader("Sessionkey"));
    if (!c.want.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want);
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    auto broker = client.GetApiEndpoint("command-broker");
    ASSERT_TRUE(broker) << broker.error().text();
    EXPECT_EQ(*broker, "https://broker.api.test/api/");
    EXPECT_EQ(api.requests().size(), 1u);  // a hit asks nobody
  }
  // Two records, none, and a bare array (no records at all).
  EXPECT_EQ(log->CountContaining(log::Level::Debug, "bad response: "), 3);
}

TEST(TarvoApiClientTest, AMissingEndpointRefreshesOncePerCall) {
  AccountApiServer api;
  ASSERT_GT(api.port(), 0);
  const build::Settings settings = api.Settings();
  api.SetReply(Discovery(R"([{"command-broker":{"url":"https://broker.api.test/api/"}}])"));
  Client client(Http(), settings, Auth());
  struct Step {
    std::string name;
    std::string want;  // the URL, or the error
    int refreshes;     // discovery requests so far
  };
  const std::vector<Step> steps = {
      {"command-broker", "https://broker.api.test/api/", 1},
      {"command-broker", "https://broker.api.test/api/", 1},
      {"nope", "endpoint not found: nope", 2},
      {"nope", "endpoint not found: nope", 3},
      {"command-broker", "https://broker.api.test/api/", 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name + " " + std::to_string(s.refreshes));
    auto r = client.GetApiEndpoint(s.name);
    EXPECT_EQ(r ? *r : r.error().text(), s.want);
    EXPECT_EQ(api.CountRequests("request=getServiceEndpoints"), s.refreshes);
  }
}

TEST(TarvoApiClientTest, PointsOfSaleComeFromAnHttpsAccountAdmin) {
  AccountApiServer api;
  ASSERT_GT(api.port(), 0);
  const build::Settings settings = api.Settings();
  struct Case {
    std::string name;
    std::string admin_url;
    std::string data;
    std::string want;  // "" for success
  };
  const std::vector<Case> cases = {
      {"https", "https://admin.api.test/account/",
       R"([{"pointOfSaleId":3,"type":{"kind":"store"},"name":"Main","warehouseId":1,)"
       R"("printSalespersonName":true,"addedBy":"me"},{"pointOfSaleId":4,"type":"kiosk"}])",
       ""},
      {"plain http", "http://admin.api.test/account/", "[]",
       "account-admin endpoint is not https: \"http://admin.api.test/account/\""},
      {"no scheme", "admin.api.test/account/", "[]",
       "account-admin endpoint is not https: \"admin.api.test/account/\""},
      {"data not a list", "https://admin.api.test/account/", R"({"a":1})",
       "json: cannot unmarshal object into Go value of type []tarvoapi.PosInfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.Clear();
    api.SetReply(Discovery(R"([{"account-admin":{"url":")" + c.admin_url + R"("}}])",
                           [&c](httpserver::ResponseWriter& w, const httpserver::Request& r) {
                             if (r.path != "/account/v1/pointofsale")
                               return httpserver::NotFound(w, r);
                             AccountApiServer::Json(w, R"({"data":)" + c.data + "}");
                           }));
    Client client(Http(), settings, Auth());
    auto r = client.AccountAdminGetPosInfo();
    auto seen = api.requests();
    if (!c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
      if (c.name != "data not a list") {
        EXPECT_EQ(seen.size(), 1u);  // discovery only
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].PointOfSaleId, 3);
    EXPECT_EQ((*r)[0].Type, gojson::Json::parse(R"({"kind":"store"})"));
    EXPECT_EQ((*r)[0].Name, "Main");
    EXPECT_TRUE((*r)[0].PrintSalespersonName);
    EXPECT_EQ((*r)[1].Type, "kiosk");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].host, "admin.api.test");
    EXPECT_EQ(seen[1].path, "/account/v1/pointofsale");
    EXPECT_FALSE(seen[1].had_query);  // the credentials travel only in headers
    EXPECT_EQ(seen[1].Header("Clientcode"), "acme");
    EXPECT_EQ(seen[1].Header("Sessionkey"), kSessionKey);
  }
}

TEST(TarvoApiClientTest, TheConfigurationFindsTheCommandBrokerThroughTheClient) {
  AccountApiServer api;
  ASSERT_GT(api.port(), 0);
  const build::Settings settings = api.Settings();
  struct Case {
    std::string broker_url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://broker.api.test/api/", "broker.api.test:443"},
      {"https://broker.api.test:443/", "broker.api.test:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker_url);
    api.Clear();
    api.SetReply(Discovery(R"([{"command-broker":{"url":")" + c.broker_url + R"("}}])"));
    auto sdk = config::ServiceConfig::Defaults(settings.C);
    models::Credentials cred;
    cred.ClientCode = "acme";
    cred.SessionKey = kSessionKey;
    sdk->SetCredentials(&cred, false);
    auto name = sdk->GetGrpcServerName(settings);
    ASSERT_TRUE(name) << name.error().text();
    EXPECT_EQ(*name, c.want);
    EXPECT_EQ(sdk->CmdBrokerServerName, c.want);
    auto seen = api.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].host, "acme.api.test");
  }
  // An answer without the broker is the client's error, and nothing is stored.
  api.SetReply(Discovery(R"([{"account-admin":{"url":"https://admin.api.test/"}}])"));
  auto sdk = config::ServiceConfig::Defaults(settings.C);
  models::Credentials cred;
  cred.ClientCode = "acme";
  sdk->SetCredentials(&cred, false);
  auto name = sdk->GetGrpcServerName(settings);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().text(), "endpoint not found: command-broker");
  EXPECT_EQ(sdk->CmdBrokerServerName, "");
}

}  // namespace
}  // namespace tarvo::tarvoapi

namespace tarvo::tarvoapi {
namespace {

// With a proxy configured the account API is reached through a CONNECT tunnel to the address
// the `Resolve` setting gives, TLS still checking the API's own name.
TEST(TarvoApiClientProxyTest, CallsGoThroughTheConfiguredProxy) {
  tarvo::testing::ConnectProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  AccountApiServer api;
  ASSERT_GT(api.port(), 0);
  build::Settings settings = api.Settings();
  settings.Proxy = proxy.url();
  api.SetReply([](httpserver::ResponseWriter& w, const httpserver::Request&) {
    AccountApiServer::Json(w, Envelope("[]"));
  });
  Client client(Http(), settings, Auth());
  auto r = client.Request("GET", "", {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(api.requests().size(), 1u);
  ASSERT_EQ(proxy.Seen().size(), 1u);
  EXPECT_EQ(proxy.Seen()[0].method, "CONNECT");
  EXPECT_TRUE(proxy.SawPort(api.port())) << proxy.Seen()[0].authority;
}

}  // namespace
}  // namespace tarvo::tarvoapi
