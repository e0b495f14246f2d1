// The local API's router and controllers, called in process: route matching (methods,
// preflights, strict slashes, unknown paths), the answer envelopes and the input preparation.
#include "app/router.h"

#include <gtest/gtest.h>

#include <set>

#include "app/container.h"
#include "core/platform/platform.h"
#include "lib/core/log/http_log.h"
#include "lib/core/utils/gojson.h"
#include "lib/microservice/server/log_capture.h"
#include "lib/microservice/server/response_recorder.h"
#include "lib/microservice/server/test_certs.h"
#include "testutil/tempdir.h"

namespace tarvo::app {
namespace {

using httpserver::NewRequest;
using httpserver::ResponseRecorder;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

// Wires the real container, controller and router to two temporary folders, so a test exercises
// the whole path from request to answer without a port or a connection. GoogleTest builds a new
// fixture for each test, so files and TLS settings of one test do not reach the next.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    build::Settings s;
    s.RootDir = root_.path();
    // Whatever is started through this path fails instead of touching the machine's services. The
    // config save test relies on that for its failed restart.
    s.LaunchctlPath = "/bin/false";
    cfg_ = config::InstallerConfig::GetDefaults(s);
    // Builds are listed from this folder, which starts empty; a test that wants some writes them
    // there first.
    cfg_->GetSdkConfig()->Source = repo_.path();
    cfg_->SrvCfg()->Production = false;
    controller_ = ServiceContainer().InjectInstallerController(
        Context::Background(), cfg_, [] {}, platform::Real(s));
    auto mux = MuxRouter().InitRouter(Context::Background(), controller_);
    // An EXPECT because GoogleTest's ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(mux);
    mux_ = *mux;
  }

  // Hands the request straight to the mux and returns the recorder, from which tests read code,
  // headers and body.
  ResponseRecorder Call(const std::string& method, const std::string& target,
                        const std::string& body = "",
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = NewRequest(method, target, body);
    for (auto& [k, v] : headers) r.header.Add(k, v);
    ResponseRecorder w;
    mux_->ServeHTTP(w, r);
    return w;
  }

  // A body that does not parse is recorded as a failure together with its text, and the test
  // carries on with a null value.
  static gojson::Json Json(const ResponseRecorder& w) {
    auto j = gojson::Parse(w.body());
    EXPECT_TRUE(j) << w.body();
    return j ? *j : gojson::Json();
  }

  // The folders are declared first and therefore destroyed last, after the controller and mux that
  // work with them.
  TempDir root_;
  TempDir repo_;
  std::shared_ptr<config::InstallerConfig> cfg_;
  std::shared_ptr<controllers::InstallerController> controller_;
  std::shared_ptr<const Mux> mux_;
};

TEST_F(RouterTest, TheTableHasTwentyEightRoutesEachAlsoAnsweringOptions) {
  ASSERT_EQ(RouteTable().size(), 28u);
  // The key is method and path together, because one path may serve several methods, as
  // /api/v1/list does for GET and POST. emplace reports false for a repeated pair.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& row : RouteTable()) {
    EXPECT_TRUE(seen.emplace(row.method, row.path).second) << row.path;
  }
  // 28 table routes and the document viewer.
  ASSERT_EQ(mux_->Routes().size(), 29u);
  // Compares by position, so the table routes must be registered first and in table order. The
  // document viewer at index 28 is left out of the comparison.
  for (std::size_t i = 0; i < 28; ++i) {
    const Route& route = mux_->Routes()[i];
    EXPECT_EQ(route.name, RouteTable()[i].name);
    EXPECT_EQ(route.methods, (std::vector<std::string>{RouteTable()[i].method, "OPTIONS"}));
  }
  // Two rows share this name, so a route's name alone does not identify it.
  EXPECT_EQ(RouteTable()[10].name, std::string("Config"));
  EXPECT_EQ(RouteTable()[12].name, std::string("Config"));
}

TEST_F(RouterTest, MatchingOutcomes) {
  struct Case {
    const char* method;
    const char* target;
    int code;
    const char* location;
  };
  // A known path with the wrong method gives 405, an unknown path 404. A trailing slash is
  // redirected to the path without it, for POST as well, and the query survives:
  // "/api/v1/info/?x=1" leads to "/api/v1/info?x=1". An empty location stands for no redirect.
  for (const Case& c : {
           Case{"GET", "/api/v1/install", 405, ""},
           Case{"DELETE", "/api/v1/list", 405, ""},
           Case{"POST", "/api/v1/install/", 301, "/api/v1/install"},
           Case{"GET", "/api/v1/info/?x=1", 301, "/api/v1/info?x=1"},
           Case{"GET", "/api/v1/nothing", 404, ""},
           Case{"GET", "/", 404, ""},
           Case{"GET", "/documentation", 404, ""},
       }) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto w = Call(c.method, c.target);
    EXPECT_EQ(w.code(), c.code);
    EXPECT_EQ(w.result_header().Get("Location"), c.location);
    // Outside the middleware: no CORS headers.
    EXPECT_FALSE(w.result_header().Has("Access-Control-Allow-Methods"));
  }
  // The exact text is compared, including the newline at the end; this is plain text and not the
  // JSON envelope.
  EXPECT_EQ(Call("GET", "/api/v1/nothing").body(), "404 page not found\n");
}

TEST_F(RouterTest, APreflightIsAnsweredByTheCorsLayerAlone) {
  auto w = Call("OPTIONS", "/api/v1/install", "", {{"Access-Control-Request-Headers", "X-Pos"}});
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.result_header().Get("Access-Control-Allow-Origin"), "*");
  // GET on this same path is answered with 405, yet it is listed here, so the header is not
  // derived from the methods of the matched route.
  EXPECT_EQ(w.result_header().Get("Access-Control-Allow-Methods"), "HEAD, POST, GET, OPTIONS");
  // The leading comma shows that the requested header is added after others and does not replace
  // them.
  EXPECT_NE(w.result_header().Get("Access-Control-Allow-Headers").find(", X-Pos"),
            std::string::npos);
}

TEST_F(RouterTest, GetAndPostListReachDifferentHandlers) {
  // Service and version are read from the path, so the content can be anything. Two versions of
  // a-ms must still produce a single name in the first list.
  WriteFile(repo_ / "test/builds/a-ms/v1.0.0/darwin/amd64/a-ms_v1.0.0_darwin_amd64.zip", "z");
  WriteFile(repo_ / "test/builds/a-ms/v1.2.0/darwin/amd64/a-ms_v1.2.0_darwin_amd64.zip", "z");
  WriteFile(repo_ / "test/builds/b-ms/v0.1.0/darwin/amd64/b-ms_v0.1.0_darwin_amd64.zip", "z");
  auto names = Json(Call("GET", "/api/v1/list"));
  EXPECT_EQ(names["data"]["builds"], gojson::Json::parse(R"(["a-ms","b-ms"])"));
  auto versions = Json(Call("POST", "/api/v1/list", R"({"entity":"a-ms"})"));
  EXPECT_EQ(versions["data"]["builds"], gojson::Json::parse(R"(["v1.0.0","v1.2.0"])"));
  EXPECT_EQ(versions["httpCode"], 200);
  EXPECT_EQ(versions["status"], "OK");
  // The value depends on the clock, so only its length is checked.
  EXPECT_EQ(versions["dateTime"].get<std::string>().size(), 14u);
}

TEST_F(RouterTest, TheDocumentIsServedOutsideTheMiddleware) {
  auto w = Call("GET", "/documentation/doc.json");
  EXPECT_EQ(w.code(), 200);
  auto doc = Json(w);
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["info"]["title"], "Tarvo services installer API");
  // The preflight test sees this header on an API route; its absence here shows that the document
  // does not pass through the CORS layer.
  EXPECT_FALSE(w.result_header().Has("Access-Control-Allow-Origin"));
}

TEST_F(RouterTest, TheWithdrawnLogRouteIsAnsweredByTheRecoveryLayer) {
  auto w = Call("GET", "/api/v1/service/sendlog");
  EXPECT_EQ(w.code(), 500);
  auto body = Json(w);
  // The recovery layer has an envelope of its own, with errorCode and errorMessage where ordinary
  // failures carry httpCode and message.
  EXPECT_EQ(body["errorCode"], 101);
  // rfind with position 0 is a test for a prefix. The request id that follows differs between
  // calls and is not compared.
  EXPECT_EQ(body["errorMessage"].get<std::string>().rfind(
                "Fatal server error: Deprecated: use ToAWSCloud instead. Check logs for "
                "additional information, request id: ",
                0),
            0u);
}

TEST_F(RouterTest, FailuresOfDecodingAndOperationsAreTheErrorEnvelope) {
  struct Case {
    const char* target;
    const char* body;
    const char* message;
  };
  // The name check removes "./" before it judges, and the message quotes what is left: "x/../y"
  // loses its fourth and fifth characters and becomes "x/.y", and version "./.." becomes "..". For
  // device registration the message names just the missing parameters, and a parameter that is
  // present but empty counts as missing.
  for (const Case& c : {
           Case{"/api/v1/start", "[1]",
                "json: cannot unmarshal array into Go value of type models.InstallerRequest"},
           Case{"/api/v1/install", "\"text\"",
                "json: cannot unmarshal string into Go value of type models.InstallerRequest"},
           Case{"/api/v1/installServices", "{}",
                "json: cannot unmarshal object into Go value of type []models.InstallerRequest"},
           Case{"/api/v1/update", "[]",
                "update request, decode data, unmarshal json error: json: cannot unmarshal "
                "array into Go value of type models.InstallerRequest"},
           Case{"/api/v1/config/get", R"({"entity":"x/../y"})", "invalid service name \"x/.y\""},
           Case{"/api/v1/config/get", R"({"entity":"x-ms","version":"./.."})",
                "invalid version \"..\""},
           Case{"/api/v1/status", R"({"entity":"a/b"})", "invalid service name \"a/b\""},
           Case{"/api/v1/registerDevice?clientCode=1&posId=2", "",
                "there is no sessionKey parameter, there is no warehouseId parameter"},
           Case{"/api/v1/registerDevice?clientCode=&posId=2&sessionKey=s&warehouseId=w", "",
                "there is no clientCode parameter"},
           Case{"/api/v1/sendlog?clientCode=c", R"({"entity":"a-ms"})",
                "entity and version are mandatory"},
       }) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    auto w = Call("POST", c.target, c.body);
    EXPECT_EQ(w.code(), 500);
    EXPECT_EQ(w.result_header().Get("Content-Type"), "application/json");
    auto body = Json(w);
    EXPECT_EQ(body["httpCode"], 500);
    EXPECT_EQ(body["status"], "FAIL");
    EXPECT_EQ(body["message"], c.message);
    EXPECT_EQ(body["dateTime"].get<std::string>().size(), 14u);
  }
}

// A request whose target and entity are megabytes long: every log line of the exchange keeps
// only the head of each. The entity also holds a million "./" pairs, which the name check
// removes in one pass.
TEST_F(RouterTest, AHugeEntityIsLoggedCapped) {
  // Must exist before the call, or the lines of the exchange would not be captured.
  httpserver::testing::ScopedLogCapture logs;
  // The slash near the end is what makes the name invalid once the "./" pairs are gone; the 2 MiB
  // before it make the message huge.
  const std::string name = std::string(2 << 20, 'n') + "/x";
  std::string dotted;
  for (int i = 0; i < 1000000; ++i) dotted += "./";
  const std::string target = "/api/v1/config/get?pad=" + std::string(1 << 20, 'p');
  auto w = Call("POST", target, R"({"entity":")" + dotted + name + R"("})");
  EXPECT_EQ(w.code(), 500);
  const std::string message = Json(w)["message"];
  // Starting with "nnnn" proves that all the leading pairs were removed. On failure only 80
  // characters are printed, to keep megabytes out of the test output.
  EXPECT_TRUE(message.starts_with("invalid service name \"nnnn")) << message.substr(0, 80);
  const auto lines = logs->lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    SCOPED_TRACE(line.text.substr(0, 80));
    // Twice the field limit leaves room for the text around a capped field.
    EXPECT_LE(line.text.size(), 2 * log::kMaxLoggedFieldBytes);
  }
  // The expected text goes through the same capping function, so the test keeps working if the
  // limit changes. A count of exactly one also catches a message that is logged twice.
  EXPECT_EQ(logs->CountContaining(log::Level::Error, log::Capped(message)), 1);
  EXPECT_EQ(logs->CountContaining(log::Level::Info, "SERVER request: " + log::Capped(target)), 1);
}

TEST_F(RouterTest, AFailReplyOfAnOperationIsAnsweredOk) {
  // Installing a version that was never downloaded is a "FAIL" reply, not an error.
  auto w = Call("POST", "/api/v1/install", R"({"entity":"a-ms","version":"v1.0.0"})");
  EXPECT_EQ(w.code(), 200);
  auto body = Json(w);
  // Code and status describe the handling of the request, not the installation, whose failure
  // shows only in the message.
  EXPECT_EQ(body["httpCode"], 200);
  EXPECT_EQ(body["status"], "OK");
  EXPECT_NE(body["message"].get<std::string>().find("unable to get working dir"),
            std::string::npos);
}

TEST_F(RouterTest, ConfigSaveWithAFailedRestartStillAnswersOk) {
  // The old configuration has to be in place, under root, entity and version, for the save to have
  // something to change.
  WriteFile(root_ / "Library/Tarvo/a-ms/v1.0.0/config.json", R"({"Port": 18555})");
  // The new configuration is JSON text inside a JSON string, hence the escaped quotes; decoding
  // turns it into {"Port": 18556}.
  auto w = Call("POST", "/api/v1/config/save",
                R"({"entity":"a-ms","version":"v1.0.0","restartService":true,)"
                R"("config":"{\"Port\": 18556}"})");
  EXPECT_EQ(w.code(), 200);
  auto body = Json(w);
  EXPECT_EQ(body["status"], "OK");
  EXPECT_EQ(body["message"].get<std::string>().rfind(
                "config was changed, but the service restart operation ended with an error: ", 0),
            0u)
      << body["message"];
  // The new text stays although the restart failed, so nothing is rolled back. The comparison is
  // exact, down to the space after the colon, so the text is stored as it was sent.
  EXPECT_EQ(tarvo::testing::ReadFile(root_ / "Library/Tarvo/a-ms/v1.0.0/config.json"),
            R"({"Port": 18556})");
}

TEST_F(RouterTest, DeviceRegistrationTakesItsParametersFromQueryOrHeaders) {
  // Both rounds vary the case of the names, such as "sessionkey" and "SESSIONKEY", because neither
  // source may depend on it.
  for (bool from_headers : {false, true}) {
    SCOPED_TRACE(from_headers ? "headers" : "query");
    auto w =
        from_headers
            ? Call("POST", "/api/v1/registerDevice", "",
                   {{"ClientCode", "c"}, {"sessionkey", "s"}, {"WarehouseId", "w"}, {"PosId", "p"}})
            : Call("POST",
                   "/api/v1/registerDevice?clientCode=c&SESSIONKEY=s&warehouseId=w"
                   "&posId=p");
    // Past the parameter check: the answer is the registration's own (no logger is installed).
    EXPECT_EQ(w.code(), 500);
    const std::string message = Json(w)["message"];
    // A missing parameter would have given "there is no ..." instead, so this prefix proves that
    // all four were found. The path after it varies with the temporary folder.
    EXPECT_EQ(message.rfind("check MS port, getting config path, error: path does not exist: ", 0),
              0u)
        << message;
  }
}

TEST_F(RouterTest, LoginAcceptsAnEmptyBody) {
  auto w = Call("POST", "/api/v1/createSession", "");
  // Decoded as an empty request: the login has no credentials to use.
  EXPECT_EQ(w.code(), 500);
  // A decoding failure would also be a 500, so it is this message that shows the empty body was
  // accepted.
  EXPECT_EQ(Json(w)["message"], "there are no credentials");
}

// The service information lists issuer and validity of every certificate the local server
// serves with, leaf first; without TLS settings it has no "certs".
TEST_F(RouterTest, ServiceInfoReportsTheCertificatesInUse) {
  // Taken from the same controller before TLS is set, so the certificates found later can only
  // come from SetTlsConfig.
  auto before = Json(Call("GET", "/api/v1/service/info"));
  EXPECT_FALSE(before["serviceInfo"].contains("certs")) << before.dump();

  httpserver::testing::TestCert root =
      httpserver::testing::MakeCert("Tarvo Test Root", nullptr, true, 1, {.organization = "Tarvo"});
  httpserver::testing::TestCert leaf = httpserver::testing::MakeCert("localhost", &root, false, 2);
  // The chain is joined leaf first, and the key is the leaf's; the root is included only as a
  // certificate.
  auto pair = httpserver::TlsCertificate::FromPem(leaf.cert_pem + root.cert_pem, leaf.key_pem);
  ASSERT_TRUE(pair.has_value()) << pair.error().text();
  auto tls = std::make_shared<httpserver::TlsConfig>();
  tls->certificates.push_back(*pair);
  // Set after the routes were built: the next request must see it without a new router.
  controller_->SetTlsConfig(tls);

  auto w = Call("GET", "/api/v1/service/info");
  ASSERT_EQ(w.code(), 200);
  const auto certs = Json(w)["serviceInfo"]["certs"];
  ASSERT_EQ(certs.size(), 2u) << w.body();
  for (const auto& c : certs) {
    EXPECT_EQ(c["Issuer"], "CN=Tarvo Test Root,O=Tarvo");  // the leaf's and the root's own
    EXPECT_TRUE(c["NotBefore"].get<std::string>().ends_with("Z"));
    // Compared as text, which orders times correctly only while both use the same fixed-width form
    // with the year first.
    EXPECT_LT(c["NotBefore"].get<std::string>(), c["NotAfter"].get<std::string>());
  }
}

}  // namespace
}  // namespace tarvo::app
