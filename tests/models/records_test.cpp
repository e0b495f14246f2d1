/*
 * Checks how the request, response and credential records turn into JSON and back, and how
 * credentials are tested for emptiness, expiry and merging. Most JSON checks compare the full
 * text, so key order and the choice between leaving a key out, null and an empty list are part of
 * what is fixed here. Records are filled by hand or with FromJson, then written through ToJson and
 * the Json helper. The tests share no state.
 */
#include <gtest/gtest.h>

#include "models/installer_request.h"
#include "models/installer_response.h"

namespace tarvo::models {
namespace {

std::string Json(const gojson::Json& j) { return gojson::Marshal(j); }

// An empty message is left out, as are the parts never set, such as data and the host name. Once
// the message has text, its key follows the status.
TEST(RecordsTest, ResponseOmissionRules) {
  InstallerResponse r;
  r.StatusCode = 200;
  r.DateTime = "20261216104500";
  r.Status = "OK";
  EXPECT_EQ(Json(*r.ToJson()), R"({"httpCode":200,"dateTime":"20261216104500","status":"OK"})");
  r.Message = "done";
  EXPECT_EQ(Json(*r.ToJson()),
            R"({"httpCode":200,"dateTime":"20261216104500","status":"OK","message":"done"})");
}

// A default record has unset lists, written as null, while NewInstallerData turns them into empty
// lists and adds the version. The empty config string is left out. The version text is fixed here
// and in the key order test below, so both must follow a change of it.
TEST(RecordsTest, DataWritesNullOrEmptyLists) {
  InstallerData bare;
  EXPECT_EQ(Json(bare.ToJson()), R"({"builds":null,"integrations":null})");
  InstallerData standard = NewInstallerData({}, "");
  EXPECT_EQ(Json(standard.ToJson()), R"({"builds":[],"version":"v2.4.1","integrations":[]})");
}

// Credentials are not nested: their keys stand at the top level of the response, and once Creds is
// set even the empty ones are written. An expiry that was never set appears as year 1. The date is
// also written when empty, unlike the message.
TEST(RecordsTest, ResponseKeyOrderWithEveryPart) {
  InstallerResponse r;
  r.StatusCode = 200;
  r.Status = "OK";
  auto i = std::make_shared<Integration>();
  i->Name = "logger-ms";
  i->Port = 9100;
  i->Status = "StatusRunning";
  r.Data = NewInstallerData(Integrations{std::vector<std::shared_ptr<Integration>>{i}}, "{}");
  r.ServiceList = Integrations{std::vector<std::shared_ptr<Integration>>{i}};
  r.HttpResp = HttpResponse{
      "200 OK", 200, {{"Content-Type", {"application/json"}}}, gojson::Json{{"a", 1}}, nullptr};
  r.HostName = "pos-1";
  r.Creds = std::make_unique<Credentials>();
  r.Creds->ClientCode = "acme";
  r.Creds->SessionKey = "sk";
  EXPECT_EQ(
      Json(*r.ToJson()),
      R"({"httpCode":200,"dateTime":"","status":"OK","data":{"builds":[],"config":"{}","version":"v2.4.1",)"
      R"("integrations":[{"name":"logger-ms","port":9100,"status":"StatusRunning"}]},)"
      R"("serviceList":[{"name":"logger-ms","port":9100,"status":"StatusRunning"}],)"
      R"("httpResponse":{"status":"200 OK","statusCode":200,"headers":{"Content-Type":["application/json"]},"body":{"a":1}},)"
      R"("hostName":"pos-1","register":"","clientCode":"acme","userName":"","posId":"","warehouseId":"",)"
      R"("sessionKey":"sk","sessionLength":0,"expiresAt":"0001-01-01T00:00:00Z"})");
  // Reading the text back and writing it again must give the same text, which covers the fields
  // without needing a comparison operator on the records.
  auto back = gojson::Parse(Json(*r.ToJson()));
  InstallerResponse parsed;
  ASSERT_TRUE(parsed.FromJson(*back).ok());
  EXPECT_EQ(Json(*parsed.ToJson()), Json(*r.ToJson()));
}

// The entity and version keys land in the nested Desc, and a client code at the top level is
// enough to create Creds. Without a credential key Creds stays null, and writing the record back
// adds no keys for the unset fields.
TEST(RecordsTest, RequestFillsDescriptionAndCredentialsFromTheTopLevel) {
  auto j = gojson::Parse(R"({"entity":"logger-ms","version":"v1.2.0","clientCode":"acme",
                             "restartService":true,"config":"{}"})");
  InstallerRequest r;
  ASSERT_TRUE(r.FromJson(*j).ok());
  EXPECT_EQ(r.Desc.Entity, "logger-ms");
  EXPECT_EQ(r.Desc.Version, "v1.2.0");
  ASSERT_TRUE(r.Creds);
  EXPECT_EQ(r.Creds->ClientCode, "acme");
  EXPECT_TRUE(r.RestartService);
  InstallerRequest plain;
  ASSERT_TRUE(plain.FromJson(*gojson::Parse(R"({"entity":"x"})")).ok());
  EXPECT_FALSE(plain.Creds);
  EXPECT_EQ(Json(*plain.ToJson()), R"({"entity":"x"})");
}

// In JSON the relayed body is base64, in memory it is the plain bytes, so the eight characters
// here become "hello" and turn back into the same text.
TEST(RecordsTest, RelayedRequestBodyIsBase64) {
  InstallerRequest r;
  ASSERT_TRUE(
      r
          .FromJson(*gojson::Parse(
              R"({"httpRequest":{"noTls":true,"endpoint":"/a?b=1","method":"POST","body":"aGVsbG8="}})"))
          .ok());
  ASSERT_TRUE(r.Request);
  EXPECT_EQ(r.Request->Body, "hello");
  EXPECT_EQ(Json(r.Request->ToJson()),
            R"({"noTls":true,"endpoint":"/a?b=1","method":"POST","body":"aGVsbG8="})");
  // The three bad inputs are missing padding, a character outside the alphabet, and data after the
  // padding.
  for (const char* bad : {"aGVsbG8", "a*b=", "aGVsbG8=x"}) {
    SCOPED_TRACE(bad);
    InstallerRequest b;
    Status e =
        b.FromJson(*gojson::Parse(std::string(R"({"httpRequest":{"body":")") + bad + "\"}}"));
    ASSERT_FALSE(e.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the byte number that follows is left open.
    EXPECT_EQ(ErrorOf(e).text().rfind("illegal base64 data at input byte ", 0), 0u)
        << ErrorOf(e).text();
  }
}

TEST(RecordsTest, RequestStringNeverShowsThePassword) {
  InstallerRequest r = NewInstallerRequest("logger-ms", "v1");
  r.Creds = std::make_unique<Credentials>();
  r.Creds->UserName = "joe";
  r.Creds->Password = std::make_unique<encrypt::String>("", "hunter2");
  std::string s = r.String();
  EXPECT_EQ(
      s.rfind("InstallerRequest: Entity: logger-ms, Version: v1, Config: , RestartService: false",
              0),
      0u);
  EXPECT_EQ(s.find("hunter2"), std::string::npos);
  // The text still tells that a password is there, without its value.
  EXPECT_NE(s.find("Password:<present>"), std::string::npos);
}

// With true, IsEmpty needs a user name next to the client code and password; with false, those
// three are not enough. A null pointer counts as empty.
TEST(CredentialsTest, Operations) {
  Credentials c;
  c.ClientCode = "acme";
  c.UserName = "";
  c.Password = std::make_unique<encrypt::String>("", "pw");
  EXPECT_TRUE(IsEmpty(&c, true));  // no user name
  c.UserName = "joe";
  EXPECT_FALSE(IsEmpty(&c, true));
  EXPECT_TRUE(IsEmpty(&c, false));
  EXPECT_TRUE(IsEmpty(nullptr, false));

  c.SessionKey = "sk";
  c.ExpiresAt =
      utils::Timestamp::FromSys(std::chrono::system_clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(c.IsExpired());
  c.ExpiresAt = utils::Timestamp::FromSys(std::chrono::system_clock::now() + std::chrono::hours(1));
  EXPECT_FALSE(c.IsExpired());

  Credentials only_pos;
  only_pos.PosId = "p1";
  // The password sits behind a unique pointer, so this copy gets a holder of its own; the checks
  // below show that its value came along.
  Credentials dst = c;
  // Without force only filled fields are taken, so PosId arrives and the client code stays. The
  // result tells whether anything was copied: an empty source gives false. With force, empty
  // fields overwrite too.
  EXPECT_TRUE(dst.Copy(only_pos, false));
  EXPECT_EQ(dst.PosId, "p1");
  EXPECT_EQ(dst.ClientCode, "acme");
  EXPECT_EQ(dst.PasswordValue(), "pw");
  EXPECT_FALSE(dst.Copy(Credentials(), false));
  EXPECT_TRUE(dst.Copy(only_pos, true));
  EXPECT_EQ(dst.ClientCode, "");
  ASSERT_TRUE(dst.Password);  // an absent password copied with force is a new empty holder
  EXPECT_EQ(dst.PasswordValue(), "");
  EXPECT_FALSE(CopyCredentials(nullptr, &c, true));
}

// The lookup is case-sensitive and returns the same shared object that is in the list. No match
// and an unset list both give null.
TEST(IntegrationsTest, GetServiceIsExact) {
  auto a = std::make_shared<Integration>();
  a->Name = "logger-ms";
  Integrations list{std::vector<std::shared_ptr<Integration>>{a}};
  EXPECT_EQ(list.GetService("logger-ms"), a);
  EXPECT_EQ(list.GetService("Logger-ms"), nullptr);
  EXPECT_EQ(Integrations{}.GetService("logger-ms"), nullptr);
}

}  // namespace
}  // namespace tarvo::models
