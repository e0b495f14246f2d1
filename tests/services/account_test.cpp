// The workstation's account against real loopback peers: the account API (login, points of
// sale) and a stand-in for the local logger and metrics collector at the local host name, both
// over HTTPS with a certificate of a test CA. The configuration is saved to a file in a
// temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/container.h"
#include "app/router.h"
#include "config/installer_config.h"
#include "core/platform/platform.h"
#include "lib/core/encrypt/encrypt.h"
#include "lib/core/utils/gojson.h"
#include "lib/microservice/server/log_capture.h"
#include "lib/microservice/server/response_recorder.h"
#include "lib/microservice/transport/tarvoapi/account_api_server.h"
#include "services/installer_service.h"
#include "testutil/config_file_guard.h"
#include "testutil/tempdir.h"

namespace tarvo::services {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::ConfigFileGuard;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;
using tarvoapi::testing::AccountApiServer;
using tarvoapi::testing::SeenRequest;

// Goes into the settings and into the password holders. The tests decrypt the saved password with
// it, which shows that the file was written with the installation's pass phrase.
constexpr const char* kPassPhrase = "installation secret";
// The '@', the space and the '&' change in form encoding, so the login's body must carry
// `p%40ss+word%261`. An unencoded '&' would end the field early.
constexpr const char* kPassword = "p@ss word&1";
// The account API's login returns this one and StoreSession() stores the old one, so the key in a
// result tells whether a login took place.
constexpr const char* kNewSession = "sess-new-5f2c";
constexpr const char* kOldSession = "sess-old-9a1b";
constexpr const char* kIdentityToken = "id-token-77";
constexpr const char* kToken = "tok-55";
// Has to agree in three places: the certificate's names, the `Resolve` entry and the test in
// IsLocal().
constexpr const char* kLocalHost = "localhost.tarvo.com";

// `records` is inserted as JSON text, so the caller supplies the brackets of the array.
std::string Envelope(const std::string& records) {
  return R"({"status":{"errorCode":0,"responseStatus":"ok"},"records":)" + records + "}";
}

// The session length is written as a JSON number and the ids as strings. The user ids 7 and 12
// differ from those of StoreSession(), so a test can tell which user information it got.
std::string UserRecord(std::int64_t session_length) {
  return R"({"userID":"7","employeeID":"12","loginUrl":"https://login.api.test/","sessionKey":")" +
         std::string(kNewSession) + R"(","sessionLength":)" + std::to_string(session_length) +
         R"(,"identityToken":")" + kIdentityToken + R"(","token":")" + kToken + R"("})";
}

// Ids count up from 11 and warehouses from 21 by position: for "Front", "Default POS", "Default
// POS" the last entry has id 13 and warehouse 23.
std::string PosList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += (i ? "," : "") + std::string(R"({"pointOfSaleId":)") + std::to_string(11 + i) +
           R"(,"name":")" + names[i] + R"(","warehouseId":)" + std::to_string(21 + i) + "}";
  }
  return out + "]";
}

// Text that does not parse is recorded as a failure with the text shown, and the test goes on with
// a default value.
gojson::Json Parse(const std::string& text) {
  auto j = gojson::Parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : gojson::Json();
}

// The seconds from now until `t`.
std::int64_t SecondsFromNow(const utils::Timestamp& t) {
  // Whole seconds, negative for a time in the past. The callers allow a difference of 5 for the
  // time the test itself takes.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return t.unix_seconds() - now;
}

// One loopback HTTPS server, certified for the account API's hosts and the local host name,
// stands in for both peers (one test CA: two CAs of the same name would not verify together);
// requests go to the account API or to the local services by their host.
class Peers {
 public:
  Peers()
      : server_("*.api.test", std::string("DNS:*.api.test,DNS:") + kLocalHost + ",IP:127.0.0.1") {}

  int port() const { return server_.port(); }
  build::Settings Settings() const { return server_.Settings(); }
  // Storing the reply is not enough: the server holds copies of both replies, so each setter must
  // install them again.
  void SetAccount(AccountApiServer::Reply reply) {
    account_ = std::move(reply);
    Install();
  }
  void SetLocal(AccountApiServer::Reply reply) {
    local_ = std::move(reply);
    Install();
  }
  std::vector<SeenRequest> AccountRequests() const { return Requests(false); }
  std::vector<SeenRequest> LocalRequests() const { return Requests(true); }
  void Clear() { server_.Clear(); }

 private:
  // A prefix test, because the Host field carries a port here, as in "localhost.tarvo.com:40123".
  static bool IsLocal(const std::string& host) { return host.starts_with(kLocalHost); }
  // The server keeps one list for both peers, in which the host is what separates them. The order
  // within each peer is kept.
  std::vector<SeenRequest> Requests(bool local) const {
    std::vector<SeenRequest> out;
    for (const auto& r : server_.requests()) {
      if (IsLocal(r.host) == local) out.push_back(r);
    }
    return out;
  }
  void Install() {
    // Captures copies of the replies, so the installed handler does not read the members that a
    // later SetAccount() or SetLocal() changes from the test's thread.
    server_.SetReply([account = account_, local = local_](httpserver::ResponseWriter& w,
                                                          const httpserver::Request& r) {
      const auto& reply = IsLocal(r.host) ? local : account;
      // A peer without a reply answers 404.
      if (reply) return reply(w, r);
      httpserver::NotFound(w, r);
    });
  }

  AccountApiServer server_;
  AccountApiServer::Reply account_;
  AccountApiServer::Reply local_;
};

// The test and the service share `cfg_`: a test puts credentials straight into it, calls the
// service, then compares the stored credentials, the saved file and the requests that reached the
// peers.
class AccountTest : public ::testing::Test {
 protected:
  AccountTest() {
    build::Settings s = peers_.Settings();
    s.RootDir = root_.path();
    // Nothing creates this file, so the service manager finds no launchctl to run in the tests.
    s.LaunchctlPath = root_ / "no-launchctl";
    s.LocalHostName = kLocalHost;
    s.C = kPassPhrase;
    const std::string lp = std::to_string(peers_.port());
    // The first entry leads the local host name to the test server at its own port. The second
    // names no host and covers port 443, which the account API's addresses imply, since they are
    // https without a port.
    s.Resolve = {std::string(kLocalHost) + ":" + lp + ":127.0.0.1:" + lp, ":443:127.0.0.1:" + lp};
    settings_ = s;
    // While this guard lives, the service's saves go to ConfigPath() in the temporary folder. It
    // is set before the configuration and the service are made.
    config_file_ = std::make_unique<ConfigFileGuard>(ConfigPath());
    // The logger and the metrics collector are the same stand-in.
    for (const char* name : {"logger-ms", "metrics-collector-ms"}) {
      // The service looks up the port of a local service in that service's own config.json under
      // its version folder. Both files name the test server's port.
      WriteFile(root_ / ("Library/Tarvo/" + std::string(name) + "/v1.0.0/config.json"),
                R"({"Port":)" + lp + "}");
    }
    peers_.SetLocal([](httpserver::ResponseWriter& w, const httpserver::Request&) {
      AccountApiServer::Json(w, "{}");
    });
    // Defaults for tests that set nothing else: a login with a 7200 s session and three points of
    // sale, of which two have the default name.
    SetAccountApi(Envelope("[" + UserRecord(7200) + "]"),
                  PosList({"Front", "Default POS", "Default POS"}));
    cfg_ = config::InstallerConfig::GetDefaults(settings_);
    svc_ = InstallerService::New(Context::Background(), cfg_, nullptr, platform::Real(settings_));
  }

  std::string ConfigPath() const { return root_ / "config.json"; }
  // Starts a case of a table. A login starts a wake-up that refreshes the session 5 s later
  // (a login again when it has ended): the cases before must not add requests to this one, so
  // their wake-ups end with their manager.
  void NextCase() {
    // The old manager must be gone before the new one is made and the list is cleared; otherwise a
    // late request of its wake-up could be counted in the next case. `cfg_` is kept, so
    // credentials stored by one case are still there in the next.
    svc_.reset();
    svc_ = InstallerService::New(Context::Background(), cfg_, nullptr, platform::Real(settings_));
    peers_.Clear();
  }
  // Tells just that the file exists. A case that may follow a save has to remove the file first.
  bool Saved() const { return std::filesystem::exists(ConfigPath()); }

  // The account API: discovery, then `verify` for the login and `pos` for the points of sale
  // (a status other than 200 answers that status).
  void SetAccountApi(std::string verify, std::string pos, int verify_code = 200,
                     int pos_code = 200) {
    // Captures the answers by value, since the reply runs long after this call has returned.
    peers_.SetAccount([=](httpserver::ResponseWriter& w, const httpserver::Request& r) {
      if (r.raw_query.find("request=getServiceEndpoints") != std::string::npos) {
        // The address given here is where the points of sale are then asked for. It is a host
        // under the certificate's wildcard.
        AccountApiServer::Json(
            w, Envelope(R"([{"account-admin":{"url":"https://admin.api.test/"}}])"));
      } else if (r.method == "POST" && r.path == "/api/") {
        // `verify` is the whole body, so a caller wraps its records in Envelope() itself. `pos` is
        // the bare list and gets its `data` member below.
        AccountApiServer::Json(w, verify, verify_code);
      } else if (r.method == "GET" && r.path == "/v1/pointofsale") {
        AccountApiServer::Json(w, R"({"data":)" + pos + "}", pos_code);
      } else {
        httpserver::NotFound(w, r);
      }
    });
  }

  // Picks the logins by the form field in the body, leaving out discovery and the points of sale.
  std::vector<SeenRequest> VerifyRequests() const {
    std::vector<SeenRequest> out;
    for (const auto& r : peers_.AccountRequests()) {
      if (r.body.find("request=verifyUser") != std::string::npos) out.push_back(r);
    }
    return out;
  }
  // Needs the full path to match, which separates the registration from the metrics collector's
  // wake-up at the same peer.
  std::vector<SeenRequest> LocalRequests(const std::string& path) const {
    std::vector<SeenRequest> out;
    for (const auto& r : peers_.LocalRequests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // A password holder as the local API makes it: the installation's pass phrase.
  static std::unique_ptr<encrypt::String> Password(const std::string& value) {
    // A new holder for each call, because the credentials own theirs through a unique pointer.
    auto p = std::make_unique<encrypt::String>(kPassPhrase, value);
    p->SetFlagSourceMayNotBeEncoded(true);
    return p;
  }
  // "Back" is not among the fixture's points of sale, so a login with the default name falls to
  // the last "Default POS".
  static models::InstallerRequest LoginRequest(const std::string& register_name = "Back") {
    models::InstallerRequest req;
    req.Creds = std::make_unique<models::Credentials>();
    req.Creds->ClientCode = "acme";
    req.Creds->UserName = "cashier";
    req.Creds->Register = register_name;
    req.Creds->Password = Password(kPassword);
    return req;
  }
  // Stores a logged-in record whose session ends `valid_for` from now, with user information.
  void StoreSession(std::chrono::seconds valid_for, const std::string& register_name = "Back") {
    // Changes the configuration in memory and writes no file, so Saved() still tells whether the
    // service wrote one.
    auto sdk = cfg_->GetSdkConfig();
    // Exclusive, because the service's wake-up may use the same credentials from another thread.
    std::unique_lock lock(sdk->mu);
    auto& c = *sdk->Credentials;
    c.ClientCode = "acme";
    c.UserName = "cashier";
    c.Register = register_name;
    c.Password = Password(kPassword);
    c.SessionKey = kOldSession;
    c.SessionLength = 7200;
    // The ids 31 and 41 do not occur in the lists of PosList() used here, so finding them later
    // means that the stored values were kept.
    c.PosId = "31";
    c.WarehouseId = "41";
    // A negative `valid_for` gives a session that has already ended.
    c.ExpiresAt = utils::Timestamp::FromSys(std::chrono::system_clock::now() + valid_for);
    sdk->UserInfo = std::make_shared<models::UserInfo>(models::UserInfo{"5", "6", "https://u/"});
  }
  models::Credentials Stored() const { return cfg_->GetSdkConfig()->GetCopyCredentials(); }

  // No secret of the test reached a log line.
  static void ExpectNoSecretIn(const httpserver::testing::CapturingLog& log) {
    for (const auto& line : log.lines()) {
      // The password is looked for in its form-encoded shape as well, since that is how a logged
      // request body would show it.
      for (const auto& secret :
           {std::string(kPassword), std::string("p%40ss+word%261"), std::string(kNewSession),
            std::string(kOldSession), std::string(kIdentityToken), std::string(kToken)}) {
        EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
      }
    }
  }

  // Members are destroyed in reverse order: the service first, then the configuration, the file
  // guard, the server and last the folder. Moving one up or down could leave the service running
  // without something it still uses.
  TempDir root_;
  Peers peers_;
  build::Settings settings_;
  std::unique_ptr<ConfigFileGuard> config_file_;
  std::shared_ptr<config::InstallerConfig> cfg_;
  std::unique_ptr<InstallerService> svc_;
};

// An exact match with the register name wins, and the first one if there are several. Without a
// match the last "Default POS" is taken, and without that the first entry.
TEST(SelectPosInfoTest, RegisterNameThenLastDefaultThenFirst) {
  struct Case {
    std::vector<std::string> names;
    std::string register_name;
    // The index in the list, or no value for an empty list. With "Front", "Default POS", "Default
    // POS" and the register "Back" it is 2.
    std::optional<std::size_t> want;
  } cases[] = {
      {{}, "Front", std::nullopt},
      {{"Back office"}, "Front", 0},
      {{"Front", "Default POS", "Default POS"}, "Back", 2},
      {{"Front", "Default POS", "Default POS"}, "Front", 0},
      {{"Default POS", "Front", "Front"}, "Front", 1},
      {{"A", "B"}, "C", 0},
      {{"Default POS", "front"}, "Front", 0},  // names compare exactly
      {{"Default POS", "B", "Default POS "}, "C", 0},
  };
  for (const auto& c : cases) {
    std::vector<tarvoapi::PosInfo> list;
    for (const auto& n : c.names) {
      list.emplace_back();
      // The other fields keep their defaults, as the choice depends on the name alone.
      list.back().Name = n;
    }
    SCOPED_TRACE(c.register_name + " among " + std::to_string(c.names.size()));
    EXPECT_EQ(InstallerService::selectPosInfo(list, c.register_name), c.want);
  }
}

TEST_F(AccountTest, LoginWithRequestCredentialsLogsInSavesAndAnswersWithoutThePassword) {
  httpserver::testing::ScopedLogCapture log;
  // The request brings its own credentials, so a login is made without looking at a stored
  // session.
  auto reply = svc_->Login(LoginRequest("Back"));
  ASSERT_TRUE(reply) << reply.error().text();

  // One login with the stored default session length, then discovery and the points of sale.
  auto verify = VerifyRequests();
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_NE(verify[0].body.find("password=p%40ss+word%261"), std::string::npos);
  // No login came before this one, so the default of 86400 s is what is asked for.
  EXPECT_NE(verify[0].body.find("sessionLength=86400"), std::string::npos);
  EXPECT_NE(verify[0].body.find("username=cashier"), std::string::npos);
  // The field is sent with an empty value. The '&' in the search makes sure that nothing follows
  // the equals sign.
  EXPECT_NE(verify[0].body.find("doNotGenerateIdentityToken=&"), std::string::npos);
  // One request each for the login, the discovery and the points of sale.
  EXPECT_EQ(peers_.AccountRequests().size(), 3u);

  // The answer: no status, the login's user record, the credentials without the password.
  EXPECT_EQ(reply->Status, "");
  EXPECT_EQ(reply->Message, "");
  ASSERT_TRUE(reply->UserInfo);
  EXPECT_EQ((*reply->UserInfo)["userID"], "7");
  EXPECT_EQ((*reply->UserInfo)["sessionKey"], kNewSession);
  EXPECT_EQ((*reply->UserInfo)["sessionLength"], 7200);
  ASSERT_TRUE(reply->Creds);
  EXPECT_FALSE(reply->Creds->Password);
  EXPECT_EQ(reply->Creds->SessionKey, kNewSession);
  EXPECT_EQ(reply->Creds->SessionLength, 7200);
  EXPECT_EQ(reply->Creds->Register, "Back");
  // "Back" is not a point of sale: the last "Default POS".
  EXPECT_EQ(reply->Creds->PosId, "13");
  EXPECT_EQ(reply->Creds->WarehouseId, "23");
  // The stored end lies 600 s before the session's real end, so a session is renewed while it is
  // still good: 7200 - 600 = 6600 s from now.
  EXPECT_NEAR(SecondsFromNow(reply->Creds->ExpiresAt), 7200 - 600, 5);
  EXPECT_FALSE(reply->HostName.empty());
  auto json = reply->ToJson();
  ASSERT_TRUE(json);
  // The member must be missing from the JSON altogether. GetCurrentCredentials() differs here, as
  // it gives an empty password.
  EXPECT_FALSE(json->contains("password")) << json->dump();

  // Stored and saved: the password only encrypted, the user information beside it.
  models::Credentials stored = Stored();
  EXPECT_EQ(stored.SessionKey, kNewSession);
  EXPECT_EQ(stored.PosId, "13");
  // The answer loses the password but the stored credentials keep it, as a later login without
  // request credentials needs it.
  EXPECT_EQ(stored.PasswordValue(), kPassword);
  const std::string text = ReadFile(ConfigPath());
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  auto file = Parse(text);
  EXPECT_EQ(file["clientCode"], "acme");
  EXPECT_EQ(file["posId"], "13");
  EXPECT_EQ(file["warehouseId"], "23");
  EXPECT_EQ(file["sessionKey"], kNewSession);
  EXPECT_EQ(file["sessionLength"], 7200);
  EXPECT_EQ(file["userID"], "7");
  EXPECT_EQ(file["employeeID"], "12");
  EXPECT_EQ(file["loginUrl"], "https://login.api.test/");
  // That the plain password is missing from the file is not enough: it must also come back with
  // the pass phrase, or the next login from the file would fail.
  auto plain = encrypt::Decrypt(file["password"].get<std::string>(), kPassPhrase);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, kPassword);
  ExpectNoSecretIn(*log);
}

// A caller's password holder without a pass phrase is still saved encrypted.
TEST_F(AccountTest, APlainPasswordHolderIsSavedEncrypted) {
  auto req = LoginRequest();
  req.Creds->Password = std::make_unique<encrypt::String>("", kPassword);
  ASSERT_TRUE(svc_->Login(req));
  const std::string text = ReadFile(ConfigPath());
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  // Decrypted with the installation's pass phrase, so the save must encrypt with that and not with
  // what the caller's holder had.
  auto plain = encrypt::Decrypt(Parse(text)["password"].get<std::string>(), kPassPhrase);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, kPassword);
}

// A request without credentials works on the stored ones. A valid session is answered from memory
// with no login and no save; an ended one goes through the whole login.
TEST_F(AccountTest, LoginWithoutRequestCredentialsLogsInOnlyWhenTheSessionEnded) {
  struct Case {
    std::string name;
    std::chrono::seconds valid_for;
    bool logs_in;
  } cases[] = {
      {"valid session", 3600s, false},
      {"ended session", -1s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file of an earlier case would make Saved() true for this one.
    std::filesystem::remove(ConfigPath());
    NextCase();
    StoreSession(c.valid_for);
    auto reply = svc_->Login(models::InstallerRequest{});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(VerifyRequests().size(), c.logs_in ? 1u : 0u);
    EXPECT_EQ(Saved(), c.logs_in);
    ASSERT_TRUE(reply->UserInfo);
    ASSERT_TRUE(reply->Creds);
    EXPECT_FALSE(reply->Creds->Password);
    // The same key is expected in the credentials, in the user information and in the store, so
    // the three cannot drift apart.
    const std::string session = c.logs_in ? kNewSession : kOldSession;
    EXPECT_EQ(reply->Creds->SessionKey, session);
    EXPECT_EQ((*reply->UserInfo)["sessionKey"], session);
    EXPECT_EQ(Stored().SessionKey, session);
    if (c.logs_in) {
      EXPECT_EQ((*reply->UserInfo)["userID"], "7");
      EXPECT_EQ((*reply->UserInfo)["identityToken"], kIdentityToken);
      // The stored register "Back" matches no point of sale, so the new login gives the last
      // default, 13, in place of the stored 31.
      EXPECT_EQ(reply->Creds->PosId, "13");
    } else {
      // The stored user information with the stored session.
      EXPECT_EQ((*reply->UserInfo)["userID"], "5");
      EXPECT_EQ((*reply->UserInfo)["employeeID"], "6");
      EXPECT_EQ((*reply->UserInfo)["loginUrl"], "https://u/");
      EXPECT_EQ((*reply->UserInfo)["sessionLength"], 7200);
      EXPECT_EQ(reply->Creds->PosId, "31");
    }
  }
}

// The login and the points of sale must both succeed before anything is stored. In the last case
// the login itself is accepted, yet its session is dropped because the second step fails.
TEST_F(AccountTest, AFailedLoginStoresNothing) {
  struct Case {
    std::string name;
    bool with_request;
    std::string verify;
    int verify_code;
    int pos_code;
    std::string error;
    // 0 means that the call ends before it reaches the account API. 1 for the refused and failed
    // logins means that they are not tried again.
    std::size_t verify_calls;
  } cases[] = {
      {"no credentials", false, UserRecord(7200), 200, 200, "there are no credentials", 0},
      {"refused login", true,
       R"({"status":{"errorCode":1011,"responseStatus":"wrong password"},"records":[]})", 200, 200,
       "error code: 1011, message: wrong password", 1},
      {"login answered 500", true, "{}", 500, 200,
       "request failed, error: 500 Internal Server Error", 1},
      {"points of sale answered 503", true, Envelope("[" + UserRecord(7200) + "]"), 200, 503,
       "request failed, error: 503 Service Unavailable", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpserver::testing::ScopedLogCapture log;
    NextCase();
    // `cfg_` is shared by the cases and no case stores anything in it, so the first one and those
    // after it start from the same empty credentials.
    SetAccountApi(c.verify, PosList({"Front"}), c.verify_code, c.pos_code);
    auto reply = svc_->Login(c.with_request ? LoginRequest() : models::InstallerRequest{});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), c.error);
    EXPECT_EQ(VerifyRequests().size(), c.verify_calls);
    EXPECT_FALSE(Saved());
    models::Credentials stored = Stored();
    EXPECT_EQ(stored.ClientCode, "");
    EXPECT_EQ(stored.SessionKey, "");
    EXPECT_EQ(stored.PasswordValue(), "");
    // The default length is still there, not the 7200 that the last case's login answered.
    EXPECT_EQ(stored.SessionLength, 86400);
    auto sdk = cfg_->GetSdkConfig();
    std::shared_lock lock(sdk->mu);
    EXPECT_FALSE(sdk->UserInfo);
    ExpectNoSecretIn(*log);
  }
}

// The two limits differ at 3600. A stored length is asked for only above 3600, so 3600 asks for
// 86400 and 3601 for itself. An answered length is kept from 3600 on, so 3600 stays and 3599
// becomes 86400.
TEST_F(AccountTest, SessionLengthsAskedAndKept) {
  struct Case {
    std::int64_t stored;    // before the login
    std::int64_t answered;  // by the account API
    std::int64_t asked;     // sent with the login
    std::int64_t kept;      // stored after it
  } cases[] = {
      {3600, 3600, 86400, 3600}, {3601, 7200, 3601, 7200},   {3600, 3599, 86400, 86400},
      {100, 0, 86400, 86400},    {7200, 86400, 7200, 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored) + " " + std::to_string(c.answered));
    NextCase();
    SetAccountApi(Envelope("[" + UserRecord(c.answered) + "]"), PosList({"Front"}));
    // An ended session makes Login() go to the account API even without request credentials.
    StoreSession(-1s);
    {
      auto sdk = cfg_->GetSdkConfig();
      std::unique_lock lock(sdk->mu);
      // Must come after StoreSession(), which sets the length to 7200.
      sdk->Credentials->SessionLength = c.stored;
    }
    auto reply = svc_->Login(models::InstallerRequest{});
    ASSERT_TRUE(reply) << reply.error().text();
    auto verify = VerifyRequests();
    ASSERT_EQ(verify.size(), 1u);
    // The closing '&' keeps a longer number from matching: "sessionLength=3601" alone would also
    // be found in "sessionLength=36010".
    EXPECT_NE(verify[0].body.find("sessionLength=" + std::to_string(c.asked) + "&"),
              std::string::npos)
        << verify[0].body;
    EXPECT_EQ(Stored().SessionLength, c.kept);
    EXPECT_EQ((*reply->UserInfo)["sessionLength"], c.kept);
    // The end follows the length that was kept, not the one answered: for 3600 answered with 3599
    // it is 86400 - 600 = 85800 s from now.
    EXPECT_NEAR(SecondsFromNow(Stored().ExpiresAt), c.kept - 600, 5);
    EXPECT_EQ(Parse(ReadFile(ConfigPath()))["sessionLength"], c.kept);
  }
}

TEST_F(AccountTest, CurrentCredentialsNeverShowThePasswordWhichStaysStored) {
  ASSERT_TRUE(svc_->Login(LoginRequest()));
  auto reply = svc_->GetCurrentCredentials();
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->Creds);
  // Here the holder is present but empty, whereas Login() answers with no holder. The JSON
  // therefore has a `password` member with empty text.
  ASSERT_TRUE(reply->Creds->Password);
  EXPECT_EQ(reply->Creds->PasswordValue(), "");
  EXPECT_EQ(reply->Creds->SessionKey, kNewSession);
  EXPECT_EQ(reply->Creds->ClientCode, "acme");
  ASSERT_TRUE(reply->UserInfo);
  EXPECT_EQ((*reply->UserInfo)["userID"], "7");
  EXPECT_FALSE(reply->HostName.empty());
  auto json = reply->ToJson();
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["password"], "");
  EXPECT_EQ(json->dump().find(kPassword), std::string::npos);

  // The stored password is untouched: an ended session logs in with it again.
  {
    auto sdk = cfg_->GetSdkConfig();
    std::unique_lock lock(sdk->mu);
    // An end at the present moment has passed by the time Login() looks at it.
    sdk->Credentials->ExpiresAt = utils::Timestamp::FromSys(std::chrono::system_clock::now());
  }
  peers_.Clear();
  ASSERT_TRUE(svc_->Login(models::InstallerRequest{}));
  auto verify = VerifyRequests();
  ASSERT_EQ(verify.size(), 1u);
  // The real password is sent, so emptying it for the answer changed a copy and not the stored
  // credentials.
  EXPECT_NE(verify[0].body.find("password=p%40ss+word%261"), std::string::npos);
}

// A refresh needs an ended session and login fields to renew it with. A record without a user name
// gives back its old session, ended or not.
TEST_F(AccountTest, RefreshCredentialsLogsInOnlyAnEndedSession) {
  struct Case {
    std::string name;
    std::chrono::seconds valid_for;
    bool with_user;  // false: a session-only record
    bool save;
    bool logs_in;
  } cases[] = {
      {"valid", 600s, true, true, false},
      {"ended, saved", -1s, true, true, true},
      {"ended, not saved", -1s, true, false, true},
      {"ended, session only", -1s, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(ConfigPath());
    NextCase();
    // "Front" is the first point of sale of the default list, so a login gives the id 11, which
    // differs from the stored 31.
    StoreSession(c.valid_for, "Front");
    if (!c.with_user) {
      auto sdk = cfg_->GetSdkConfig();
      std::unique_lock lock(sdk->mu);
      sdk->Credentials->UserName.clear();
    }
    auto creds = svc_->refreshCreds(c.save);
    ASSERT_TRUE(creds) << creds.error().text();
    EXPECT_EQ(VerifyRequests().size(), c.logs_in ? 1u : 0u);
    EXPECT_EQ(creds->SessionKey, c.logs_in ? kNewSession : kOldSession);
    EXPECT_EQ(creds->PosId, c.logs_in ? "11" : "31");  // the register's point of sale
    // Without `save` the caller gets the new session but neither the file nor the stored
    // credentials change, so both expectations below hang on the same condition.
    const bool stored = c.logs_in && c.save;
    EXPECT_EQ(Saved(), stored);
    EXPECT_EQ(Stored().SessionKey, stored ? kNewSession : kOldSession);
  }
}

TEST_F(AccountTest, RefreshCredentialsLogsItsFailures) {
  // The login is refused.
  {
    httpserver::testing::ScopedLogCapture log;
    SetAccountApi("{}", PosList({"Front"}), 401);
    StoreSession(-1s);
    auto creds = svc_->refreshCreds(true);
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().text(), "request failed, error: 401 Unauthorized");
    EXPECT_EQ(log->CountContaining(log::Level::Error,
                                   "refresh credentials, perform login, error: request failed, "
                                   "error: 401 Unauthorized"),
              1);
    EXPECT_FALSE(Saved());
    // A refused login leaves the old credentials in place. They are still ended, which is why the
    // second block logs in without storing a session of its own.
    EXPECT_EQ(Stored().SessionKey, kOldSession);
    ExpectNoSecretIn(*log);
  }
  // The configuration cannot be written: its folder is a file.
  {
    httpserver::testing::ScopedLogCapture log;
    SetAccountApi(Envelope("[" + UserRecord(7200) + "]"), PosList({"Front"}));
    // No file can be created below a regular file, whatever rights the user running the test has.
    WriteFile(root_ / "not-a-folder", "x");
    // Takes the place of the fixture's configuration path until the end of this block.
    ConfigFileGuard unwritable(root_ / "not-a-folder/config.json");
    auto creds = svc_->refreshCreds(true);
    ASSERT_FALSE(creds);
    // The error returned to the caller is the one logged, with a prefix that names the step.
    EXPECT_EQ(log->CountContaining(
                  log::Level::Error,
                  "save credentials in the config.json file, error: " + creds.error().text()),
              1);
    ExpectNoSecretIn(*log);
  }
}

// With no register name stored, the session in the request is the one registered, and it then
// replaces the stored credentials in memory and in the file.
TEST_F(AccountTest, RegisterDeviceWithoutRegisterNameStoresTheRequestSession) {
  httpserver::testing::ScopedLogCapture log;
  // The empty register name is what makes the service take the request's session. The test after
  // this one stores "Front" and gets the opposite.
  StoreSession(3600s, "");
  models::InstallerRequest req;
  req.Creds = std::make_unique<models::Credentials>();
  req.Creds->ClientCode = "acme2";
  req.Creds->SessionKey = kNewSession;
  req.Creds->WarehouseId = "22";
  req.Creds->PosId = "12";
  // Must not arrive in the store: the client code, the session and the two ids are what is taken
  // over.
  req.Creds->UserName = "ignored";
  auto reply = svc_->RegisterDevice(Context::Background(), req);

  auto seen = LocalRequests("/registerDevice");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].host, std::string(kLocalHost) + ":" + std::to_string(peers_.port()));
  EXPECT_EQ(seen[0].Header("Clientcode"), "acme2");
  EXPECT_EQ(seen[0].Header("Sessionkey"), kNewSession);
  EXPECT_EQ(seen[0].Header("Warehouseid"), "22");
  EXPECT_EQ(seen[0].Header("Posid"), "12");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, "");

  // Every stored field replaced: the login fields are gone.
  models::Credentials stored = Stored();
  EXPECT_EQ(stored.ClientCode, "acme2");
  EXPECT_EQ(stored.SessionKey, kNewSession);
  EXPECT_EQ(stored.PosId, "12");
  EXPECT_EQ(stored.WarehouseId, "22");
  EXPECT_EQ(stored.UserName, "");
  EXPECT_EQ(stored.PasswordValue(), "");
  EXPECT_EQ(stored.Register, "");
  // The request says nothing about the session's end, and the old end belonged to another session,
  // so it is cleared.
  EXPECT_TRUE(stored.ExpiresAt.IsZero());
  auto file = Parse(ReadFile(ConfigPath()));
  EXPECT_EQ(file["clientCode"], "acme2");
  EXPECT_EQ(file["userName"], "");

  // The answer follows the metrics collector's wake-up with the stored session.
  auto wake = svc_->metricsCollectorWakeUp(Context::Background());
  // The test accepts either result of the wake-up and asks for agreement: success gives the
  // "device registered" answer, failure gives the wake-up's error.
  if (wake) {
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->Status, "OK");
    EXPECT_EQ(reply->Message, "device registered");
  } else {
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), wake.error().text());
  }
  ExpectNoSecretIn(*log);
}

// With a register name stored, the session in the request is ignored: the headers carry the stored
// values, and neither the file nor the credentials change.
TEST_F(AccountTest, RegisterDeviceWithRegisterNameUsesTheStoredSession) {
  StoreSession(3600s, "Front");
  models::InstallerRequest req;
  req.Creds = std::make_unique<models::Credentials>();
  req.Creds->ClientCode = "other";
  req.Creds->SessionKey = "other-session";
  req.Creds->WarehouseId = "99";
  req.Creds->PosId = "98";
  auto reply = svc_->RegisterDevice(Context::Background(), req);

  auto seen = LocalRequests("/registerDevice");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Clientcode"), "acme");
  EXPECT_EQ(seen[0].Header("Sessionkey"), kOldSession);
  EXPECT_EQ(seen[0].Header("Warehouseid"), "41");
  EXPECT_EQ(seen[0].Header("Posid"), "31");
  EXPECT_FALSE(Saved());
  EXPECT_EQ(Stored().UserName, "cashier");
  EXPECT_EQ(Stored().PasswordValue(), kPassword);

  auto wake = svc_->metricsCollectorWakeUp(Context::Background());
  // The registration reached the logger in either case, so a failure of the answer can come from
  // the wake-up alone and must have its text.
  EXPECT_EQ(reply.has_value(), wake.has_value());
  if (!wake && !reply) {
    EXPECT_EQ(reply.error().text(), wake.error().text());
  }
}

// Registration stops at its first failure: without complete credentials or a logger port nothing
// is sent, and after an error from the logger the session is not stored and the collector is not
// woken.
TEST_F(AccountTest, RegisterDeviceFailuresSendOrStoreNothingMore) {
  struct Case {
    std::string name;
    bool with_request;
    std::string warehouse;
    int logger_code;
    bool logger_folder;
    // Compared as a prefix because the last message ends with a path in the temporary folder,
    // which differs from run to run.
    std::string error;  // prefix
    std::size_t sent;
  } cases[] = {
      {"no credentials at all", false, "", 200, true, "there are no credentials for the logger-ms",
       0},
      {"no warehouse id", true, "", 200, true, "there are no credentials for the logger-ms", 0},
      {"logger answers 500", true, "22", 500, true, "500 Internal Server Error", 1},
      {"no logger installed", true, "22", 200, false,
       "check MS port, getting config path, error: path does not exist: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    peers_.SetLocal(
        [code = c.logger_code](httpserver::ResponseWriter& w, const httpserver::Request&) {
          AccountApiServer::Json(w, "{}", code);
        });
    const std::string folder = root_ / "Library/Tarvo/logger-ms";
    // Hides the logger's folder for the one call. It is put back before the first ASSERT, so a
    // failure there cannot leave it hidden.
    if (!c.logger_folder) std::filesystem::rename(folder, folder + ".away");
    models::InstallerRequest req;
    if (c.with_request) {
      req.Creds = std::make_unique<models::Credentials>();
      req.Creds->ClientCode = "acme2";
      req.Creds->SessionKey = kNewSession;
      req.Creds->WarehouseId = c.warehouse;
      req.Creds->PosId = "12";
    }
    auto reply = svc_->RegisterDevice(Context::Background(), req);
    if (!c.logger_folder) std::filesystem::rename(folder + ".away", folder);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text().rfind(c.error, 0), 0u) << reply.error().text();
    EXPECT_EQ(LocalRequests("/registerDevice").size(), c.sent);
    // Counts the requests to both local services. A total equal to `sent` leaves no room for a
    // wake-up.
    EXPECT_EQ(peers_.LocalRequests().size(), c.sent);  // nor the collector's wake-up
    EXPECT_FALSE(Saved());
    EXPECT_EQ(Stored().ClientCode, "");
  }
}

TEST_F(AccountTest, TheRegistrationEndsWithItsContext) {
  // The logger never answers (10 s at most); the client's deadline ends the request.
  peers_.SetLocal([](httpserver::ResponseWriter&, const httpserver::Request& r) {
    // Looks every 20 ms whether the client has gone, so the handler ends soon after the deadline.
    // The 10 s limit keeps it from holding up the server's shutdown if that is missed.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!r.ctx().Done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
  });
  // The 300 ms start here and cover both calls below. The first one fails before sending, so it
  // uses up next to nothing.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  // Without request credentials the stored ones are used, and nothing has been stored yet.
  auto st = svc_->sendRegisterDeviceRequest(ctx, nullptr);
  ASSERT_FALSE(st);  // the stored credentials are empty
  EXPECT_EQ(st.error().text(), "there are no credentials for the logger-ms");
  StoreSession(3600s, "Front");
  st = svc_->sendRegisterDeviceRequest(ctx, nullptr);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.Is(DeadlineExceeded())) << st.error().text();
  // The one request is from the second call, which also shows that a missed deadline is not
  // followed by another try.
  EXPECT_EQ(LocalRequests("/registerDevice").size(), 1u);
}

// Through the local API's routes: the login's answer and the credentials' answer.
TEST_F(AccountTest, RoutesAnswerWithoutThePassword) {
  // Works on the same `cfg_` as the fixture, so its login is saved to ConfigPath() as well.
  auto controller = app::ServiceContainer().InjectInstallerController(
      Context::Background(), cfg_, [] {}, platform::Real(settings_));
  auto mux = app::MuxRouter().InitRouter(Context::Background(), controller);
  ASSERT_TRUE(mux);
  // Passes the request straight to the router and records the answer, so the local API needs no
  // port. The account API is still reached through the loopback server.
  auto call = [&](const std::string& method, const std::string& target, const std::string& body) {
    httpserver::ResponseRecorder w;
    auto r = httpserver::NewRequest(method, target, body);
    (*mux)->ServeHTTP(w, r);
    return w;
  };
  httpserver::testing::ScopedLogCapture log;
  auto login = call("POST", "/api/v1/createSession",
                    R"({"clientCode":"acme","userName":"cashier","password":")" +
                        std::string(kPassword) + R"(","register":"Front","posId":"999"})");
  EXPECT_EQ(login.code(), 200);
  auto body = Parse(login.body());
  // Login() leaves the status empty, as the first login test shows, so "OK" is added on the way
  // through the route.
  EXPECT_EQ(body["status"], "OK");
  EXPECT_FALSE(body.contains("password")) << login.body();
  EXPECT_EQ(body["posId"], "11");  // the request's ids are not taken
  EXPECT_EQ(body["sessionKey"], kNewSession);
  EXPECT_EQ(body["userInfo"]["userID"], "7");
  EXPECT_FALSE(body["hostName"].get<std::string>().empty());
  // The password came in as plain JSON text in the request and must still reach the file encrypted
  // with the installation's pass phrase.
  auto plain =
      encrypt::Decrypt(Parse(ReadFile(ConfigPath()))["password"].get<std::string>(), kPassPhrase);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, kPassword);

  auto creds = call("GET", "/api/v1/credentials", "");
  EXPECT_EQ(creds.code(), 200);
  body = Parse(creds.body());
  // This route keeps the member with empty text, while the login's answer leaves it out. A client
  // may see both forms.
  EXPECT_EQ(body["password"], "");
  EXPECT_EQ(body["clientCode"], "acme");
  EXPECT_EQ(body["userInfo"]["employeeID"], "12");
  EXPECT_EQ(creds.body().find(kPassword), std::string::npos);
  ExpectNoSecretIn(*log);
}

}  // namespace
}  // namespace tarvo::services
