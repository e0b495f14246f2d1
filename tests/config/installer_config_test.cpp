/*
 * Takes installer settings through real files: each fixture test has a temporary folder, builds or
 * loads a config there, and compares what the getters return or what Save writes. Init gives back
 * a usable config whether the file is absent, broken or partly filled, so these checks are on
 * values and not on load errors. Init and GetDefaults read the settings object when called, so a
 * test changes it beforehand. The last tests need no file and cover turning a broker address into
 * host and port form.
 */
#include "config/installer_config.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/core/encrypt/encrypt.h"
#include "testutil/config_file_guard.h"
#include "testutil/tempdir.h"

namespace tarvo::config {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::ConfigFileGuard;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

class InstallerConfigTest : public ::testing::Test {
 protected:
  // Members are built in this order and lean on those before: path_ needs dir_, and file_ needs
  // path_. Destruction runs in reverse, so the guard goes before the folder does.
  TempDir dir_;
  std::string path_ = dir_ / "config.json";
  ConfigFileGuard file_{path_};
  build::Settings settings_;
};

TEST_F(InstallerConfigTest, NoFileWritesEveryKeyInOrder) {
  auto cfg = InstallerConfig::Init(settings_);
  ASSERT_TRUE(cfg->Save().ok());
  std::string seven =
      "[\n    false,\n    false,\n    false,\n    false,\n    false,\n    false,\n    false\n  ]";
  // The whole text is compared, so key order, the two-space indent and the lack of a final newline
  // all count as part of the file format.
  EXPECT_EQ(
      ReadFile(path_),
      "{\n"
      "  \"logLevel\": \"DEBUG\",\n  \"logTarget\": \"FILE\",\n  \"logFormat\": \"JSON\",\n"
      "  \"Port\": 7777,\n  \"SSLEnable\": true,\n"
      "  \"SSLKeyPath\": \"cert/star_localhost_tarvo_com.key\",\n"
      "  \"SSLCertPath\": \"cert/star_localhost_tarvo_com.crt\",\n"
      // Written as null from the defaults, read back as an empty text (see NumberString).
      "  \"production\": true,\n  \"websocket\": false,\n  \"logSentryDuration\": \"\",\n"
      "  \"source\": \"\",\n  \"autoUpdate\": false,\n  \"monthDay\": 0,\n"
      "  \"weekDay\": " +
          seven +
          ",\n"
          "  \"runTime\": \"00:00:00\",\n  \"randomTime\": false,\n  \"msDynamicPort\": false,\n"
          "  \"readTimeout\": 120,\n  \"writeTimeout\": 120,\n"
          "  \"installServices\": [\n    {\n      \"entity\": \"logger-ms\"\n    },\n"
          "    {\n      \"entity\": \"metrics-collector-ms\"\n    }\n  ],\n"
          "  \"register\": \"\",\n  \"clientCode\": \"\",\n  \"userName\": \"\",\n"
          "  \"posId\": \"\",\n  \"warehouseId\": \"\",\n  \"password\": \"\",\n"
          "  \"sessionLength\": 86400,\n  \"expiresAt\": \"0001-01-01T00:00:00Z\"\n"
          "}");
  EXPECT_EQ(cfg->AppInfo()->Name, "installer2");
  EXPECT_EQ(cfg->AppInfo()->Version, "v2.4.1");
  EXPECT_EQ(cfg->AppInfo()->OS, "darwin");
}

TEST_F(InstallerConfigTest, FileValuesAreNormalised) {
  // Zero and negative timeouts both fall back to 120. A port given as text is accepted, and Save
  // writes it back as the bare number 8080.
  WriteFile(path_, R"({"readTimeout": 0, "writeTimeout": -5, "Port": "8080",
                       "weekDay": [true, false, true], "userID": "u1"})");
  auto cfg = InstallerConfig::Init(settings_);
  auto sdk = cfg->GetSdkConfig();
  EXPECT_EQ(sdk->ReadTimeout, 120);
  EXPECT_EQ(sdk->WriteTimeout, 120);
  EXPECT_EQ(sdk->WeekDay.size(), 3u);  // the live section keeps the file's length
  // Copy pads the week to seven days: true, false, true keep their places and four false values
  // follow.
  EXPECT_EQ(cfg->Copy()->GetSdkConfig()->WeekDay,
            (std::vector<bool>{true, false, true, false, false, false, false}));
  ASSERT_TRUE(sdk->UserInfo);
  EXPECT_EQ(sdk->UserInfo->UserID, "u1");
  EXPECT_EQ(cfg->SrvCfg()->Port.String(), "8080");
  ASSERT_TRUE(cfg->Save().ok());
  std::string text = ReadFile(path_);
  EXPECT_NE(text.find("\"Port\": 8080,"), std::string::npos);
  // One user field in the file brings in the whole user section, so Save adds its three keys after
  // expiresAt, the unset ones as empty text. Without user data the file ends at expiresAt, as in
  // the first test.
  EXPECT_NE(text.find("\"expiresAt\": \"0001-01-01T00:00:00Z\",\n  \"userID\": \"u1\",\n"
                      "  \"employeeID\": \"\",\n  \"loginUrl\": \"\"\n}"),
            std::string::npos);
}

TEST_F(InstallerConfigTest, BrokenFileStartsOnDefaultsAndTheNextSaveIsComplete) {
  settings_.LocalHostName = "pos.tarvo.test";  // the defaults keep naming its certificate
  // Broken in three ways: not JSON, one field of the wrong type, and JSON that is not an object.
  // In the second, runTime is well formed but is dropped with the rest, so it does not mix with
  // the defaults.
  for (const char* body :
       {"{not json", "{\"autoUpdate\": \"yes\", \"runTime\": \"01:00:00\"}", "[]"}) {
    SCOPED_TRACE(body);
    WriteFile(path_, body);
    auto cfg = InstallerConfig::Init(settings_);
    EXPECT_EQ(cfg->SrvCfg()->Port.Int(), 7777);
    EXPECT_EQ(cfg->GetSdkConfig()->RunTime, "00:00:00");
    // The host name goes in with its dots turned to underscores: pos.tarvo.test gives
    // star_pos_tarvo_test, plus .crt or .key.
    EXPECT_EQ(cfg->SrvCfg()->SSLCertPath, "cert/star_pos_tarvo_test.crt");
    EXPECT_EQ(cfg->Copy()->SrvCfg()->SSLKeyPath, "cert/star_pos_tarvo_test.key");
    ASSERT_TRUE(cfg->Save().ok());
    auto again = InstallerConfig::Init(settings_);
    EXPECT_EQ(again->SrvCfg()->Port.Int(), 7777);
    EXPECT_EQ(again->GetSdkConfig()->InstallServices.size(), 2u);
  }
}

TEST_F(InstallerConfigTest, PlainPasswordIsAcceptedAndWrittenBackEncrypted) {
  settings_.C = "keystore-phrase";
  WriteFile(path_, R"({"clientCode": "acme", "userName": "joe", "password": "s3cret"})");
  auto cfg = InstallerConfig::Init(settings_);
  auto cred = cfg->GetSdkConfig()->GetCopyCredentials();
  EXPECT_EQ(cred.PasswordValue(), "s3cret");
  ASSERT_TRUE(cfg->Save().ok());
  auto j = gojson::Parse(ReadFile(path_));
  ASSERT_TRUE(j);
  std::string stored = (*j)["password"].get<std::string>();
  // Differing from the plain text is not enough, so the stored value is also decrypted and must
  // give s3cret again.
  EXPECT_NE(stored, "s3cret");
  auto plain = encrypt::Decrypt(stored, "keystore-phrase");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "s3cret");
  // Read back, the encrypted form gives the same password.
  EXPECT_EQ(InstallerConfig::Init(settings_)->GetSdkConfig()->GetCopyCredentials().PasswordValue(),
            "s3cret");
}

TEST_F(InstallerConfigTest, ShortSessionLengthIsNormalisedWhenTheSectionIsRead) {
  WriteFile(path_, R"({"sessionLength": 600})");
  auto cfg = InstallerConfig::Init(settings_);
  EXPECT_EQ(cfg->GetSdkConfig()->GetCopyCredentials().SessionLength, 86400);
}

TEST_F(InstallerConfigTest, StringNamesSectionsButNoCredentialValues) {
  WriteFile(path_,
            R"({"clientCode": "acme-secret-code", "sessionKey": "sk-123", "password": "pw"})");
  auto cfg = InstallerConfig::Init(settings_);
  std::string s = cfg->String();
  // With a start of 0, rfind can match only at the beginning, so this is a starts-with test.
  EXPECT_EQ(s.rfind(" SdkCfg: &{Source:", 0), 0u) << s;
  EXPECT_NE(s.find(" AppInfo: &{Name:installer2"), std::string::npos);
  EXPECT_NE(s.find(" SrvCfg: &{Port:7777"), std::string::npos);
  EXPECT_NE(s.find(" LogCfg: &{Level:DEBUG"), std::string::npos);
  EXPECT_EQ(s.find("acme-secret-code"), std::string::npos);
  EXPECT_EQ(s.find("sk-123"), std::string::npos);
}

TEST_F(InstallerConfigTest, IsEqualComparesTheScheduleOnly) {
  auto a = InstallerConfig::GetDefaults(settings_);
  auto b = InstallerConfig::GetDefaults(settings_);
  // Neither the source nor the service list belongs to the schedule, so these changes must leave
  // the two equal.
  b->GetSdkConfig()->Source = "/elsewhere";
  b->GetSdkConfig()->InstallServices.clear();
  EXPECT_TRUE(InstallerConfig::IsEqual(*a, *b));
  b->GetSdkConfig()->WeekDay = {false, false, false};  // padded to seven: still equal
  EXPECT_TRUE(InstallerConfig::IsEqual(*a, *b));
  // Padding gives false, true and five more false values, so the second day differs from the
  // default.
  b->GetSdkConfig()->WeekDay = {false, true};
  EXPECT_FALSE(InstallerConfig::IsEqual(*a, *b));
  auto c = InstallerConfig::GetDefaults(settings_);
  c->GetSdkConfig()->RunTime = "01:00:00";
  EXPECT_FALSE(InstallerConfig::IsEqual(*a, *c));
}

TEST_F(InstallerConfigTest, CopiesAreDeep) {
  auto cfg = InstallerConfig::Init(settings_);
  auto copy = cfg->Copy();
  // A list, an object behind a pointer and a server value are changed through the copy. If one
  // were shared, the original would show it below.
  copy->GetSdkConfig()->InstallServices.clear();
  copy->GetSdkConfig()->Credentials->ClientCode = "changed";
  copy->SrvCfg()->Port.SetInt(1);
  EXPECT_EQ(cfg->GetSdkConfig()->InstallServices.size(), 2u);
  EXPECT_EQ(cfg->GetSdkConfig()->GetCopyCredentials().ClientCode, "");
  EXPECT_EQ(cfg->SrvCfg()->Port.Int(), 7777);
}

TEST_F(InstallerConfigTest, ReloadAppliesAScheduleChangeAndSignalsTheScheduler) {
  auto cfg = InstallerConfig::Init(settings_);
  ASSERT_TRUE(cfg->Save().ok());
  auto [ctx, cancel] = Context::WithCancel(Context());
  // The one-hour interval far outlasts the test, so the reloads come from signals on
  // ConfigFileUpdated. The lambda refers to cfg, which must outlive the thread.
  std::thread reload([&, c = ctx] { cfg->UpdatePeriodically(c, 1h); });

  // A change of the source alone is not applied.
  std::string text = ReadFile(path_);
  auto j = *gojson::Parse(text);
  j["source"] = "/new/source";
  WriteFile(path_, gojson::MarshalIndent(j, "  "));
  ASSERT_TRUE(cfg->ConfigFileUpdated->TrySend(Signal{}));
  // A change of the run time is applied and signalled.
  j["runTime"] = "03:30:00";
  // The pause lets the loop handle the first signal while the file still has the old run time.
  // Without it, that signal could already find 03:30:00.
  std::this_thread::sleep_for(50ms);
  WriteFile(path_, gojson::MarshalIndent(j, "  "));
  // A signal that is not taken is tried again, up to 100 times at 10 ms, about one second in all.
  for (int i = 0; i < 100 && !cfg->ConfigFileUpdated->TrySend(Signal{}); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // The wait ends after ten seconds, so a signal that never comes fails the check instead of
  // hanging the run.
  auto [wait_ctx, c2] = Context::WithTimeout(Context(), 10s);
  EXPECT_TRUE(cfg->AutoUpdateConfig->Receive(wait_ctx));
  EXPECT_EQ(cfg->GetSdkConfig()->RunTime, "03:30:00");
  // The section was replaced whole, from the file of that moment.
  EXPECT_EQ(cfg->GetSdkConfig()->Source, "/new/source");
  // Cancel must come before join: the loop ends through its context, and join would otherwise wait
  // on.
  cancel();
  reload.join();
}

TEST(ServiceConfigTest, BrokerHostName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://broker.example.com/api/", "broker.example.com:443"},
      {"https://broker.example.com/api", "broker.example.com:443"},
      {"broker.example.com:443", "broker.example.com:443"},
      {"https://broker.example.com:443/", "broker.example.com:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Together the two calls take off scheme and path and add 443 only where no port is given, so
    // an address that has one does not get a second.
    EXPECT_EQ(AddPort(GetHostName(c.in)), c.out);
  }
}

TEST(ServiceConfigTest, GrpcServerNameNeedsAClientCodeAndStoresTheResult) {
  auto sdk = ServiceConfig::Defaults("");
  auto r = sdk->GetGrpcServerName(build::Settings{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "clientCode is empty");
  models::Credentials cred;
  cred.ClientCode = "acme";
  sdk->SetCredentials(&cred, false);
  auto ok = sdk->GetGrpcServerName(
      build::Settings{},
      [](const std::string& code, const std::string& name) -> Result<std::string> {
        if (name != "command-broker") return Fail(Error::New("unexpected endpoint " + name));
        return "https://" + code + ".broker.example/api/";
      });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "acme.broker.example:443");
  EXPECT_EQ(sdk->CmdBrokerServerName, "acme.broker.example:443");
}

}  // namespace
}  // namespace tarvo::config
