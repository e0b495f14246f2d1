#include "lib/core/config/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/core/config/config.h"
#include "lib/core/config/formats.h"
#include "testutil/tempdir.h"

namespace tarvo::coreconfig {
namespace {

using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

std::shared_ptr<Config> Defaults() {
  return DefaultConfig("svc", 7000, nullptr, "localhost.tarvo.com");
}

LoadSaver At(const std::string& path, std::string type = "json") {
  LoadSaver ls;
  ls.full_path = path;
  ls.file_type = std::move(type);
  return ls;
}

TEST(LoaderTest, MissingOrEmptyFileIsCreatedFromTheRecord) {
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty" : "missing");
    TempDir dir;
    std::string path = dir / "config.json";
    if (empty) WriteFile(path, "");
    auto cfg = Defaults();
    ASSERT_TRUE((At(path).Load(*cfg)).ok());
    EXPECT_EQ(
        ReadFile(path),
        "{\n  \"logLevel\": \"DEBUG\",\n  \"logTarget\": \"FILE\",\n  \"logFormat\": \"JSON\",\n"
        "  \"Port\": 7000,\n  \"SSLEnable\": true,\n"
        "  \"SSLKeyPath\": \"cert/star_localhost_tarvo_com.key\",\n"
        "  \"SSLCertPath\": \"cert/star_localhost_tarvo_com.crt\",\n"
        "  \"production\": true,\n  \"websocket\": false,\n  \"logSentryDuration\": null\n}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

TEST(LoaderTest, FileValuesOverrideDefaultsAndAbsentKeysKeepThem) {
  TempDir dir;
  std::string path = dir / "config.json";
  WriteFile(path, R"({"logLevel":"info","Port":"8080","production":false,"unknown":1})");
  auto cfg = Defaults();
  ASSERT_TRUE((At(path).Load(*cfg)).ok());
  EXPECT_EQ(cfg->LogCfg->Level, "info");
  EXPECT_EQ(cfg->LogCfg->Target, "FILE");
  EXPECT_EQ(cfg->SrvCfg->Port.String(), "8080");
  EXPECT_FALSE(cfg->SrvCfg->Production);
  EXPECT_TRUE(cfg->SrvCfg->SSLEnable);
}

TEST(LoaderTest, UndecodableFileGivesDefaultsAndTheReaderErrorAndIsLeftAlone) {
  const char* bodies[] = {"{\"logLevel\": ", "{\"SSLEnable\": \"yes\"}", "[1,2]"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    TempDir dir;
    std::string path = dir / "config.json";
    WriteFile(path, body);
    auto cfg = Defaults();
    cfg->SrvCfg->Port.SetInt(1234);
    Status e = At(path).Load(*cfg);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(ErrorOf(e).text().rfind("config file parsing error: ", 0), 0u) << ErrorOf(e).text();
    EXPECT_EQ(ReadFile(path), body);
  }
}

TEST(LoaderTest, LoadConfigFallsBackToFreshDefaults) {
  TempDir dir;
  WriteFile(dir / "config.json", "{oops");
  LoadSaver saved = DefaultLoadSaver();
  DefaultLoadSaver() = At(dir / "config.json");
  auto cfg = Defaults();
  cfg->LogCfg->Level = "TRACE";
  auto [result, err] = LoadConfig(cfg);
  DefaultLoadSaver() = saved;
  ASSERT_FALSE(err.ok());
  auto fresh = std::dynamic_pointer_cast<Config>(result);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh.get(), cfg.get());
  EXPECT_EQ(fresh->LogCfg->Level, "DEBUG");
  EXPECT_EQ(fresh->SrvCfg->Port.Int(), 7000);
}

TEST(LoaderTest, UnsupportedTypeFailsWithCode108) {
  TempDir dir;
  auto cfg = Defaults();
  Status e = At(dir / "config.json", "xml").Save(*cfg);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(ErrorOf(e).code(), 108u);
  EXPECT_EQ(ErrorOf(e).text(), "unsupported configuration file type xml");
}

TEST(LoaderTest, SaveReplacesTheFileWholeAndKeepsItsMode) {
  TempDir dir;
  std::string path = dir / "config.json";
  WriteFile(path, std::string(5000, ' ') + "{}");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto cfg = Defaults();
  ASSERT_TRUE((At(path).Save(*cfg)).ok());
  std::string text = ReadFile(path);
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(LoaderTest, UnwritableFolderGivesTheOpenError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  auto cfg = Defaults();
  Status e = At(dir / "config.json").Save(*cfg);
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(ErrorOf(e).code(), 108u);
  EXPECT_EQ(
      ErrorOf(e).text().rfind("failed opening config file by path: " + (dir / "config.json"), 0),
      0u);
}

TEST(LoaderTest, AbsentServiceSectionWritesLogAndServerMembersOnly) {
  auto cfg = Defaults();
  auto j = cfg->ToJson();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->size(), 10u);
  EXPECT_EQ(j->begin().key(), "logLevel");
}

TEST(FormatsTest, EveryReaderYieldsTheSameRecord) {
  struct Case {
    const char* name;
    const char* content;
  } cases[] = {
      {"c.json", R"({"logLevel":"WARN","Port":9000,"production":false})"},
      {"c.YAML", "logLevel: WARN\nPort: 9000\nproduction: false\n"},
      {"c.yml", "logLevel: \"WARN\"\nPort: 9000\nproduction: false\n"},
      {"c.toml", "logLevel = \"WARN\"\nPort = 9000\nproduction = false\n"},
      {"c.edn", "{:logLevel \"WARN\", :Port 9000 :production false} ; comment"},
      {"c.env", "# comment\nlogLevel=WARN\nPort=9000\nproduction=false\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / c.name, c.content);
    auto cfg = Defaults();
    ASSERT_TRUE((At(dir / c.name).Load(*cfg)).ok());
    EXPECT_EQ(cfg->LogCfg->Level, "WARN");
    EXPECT_EQ(cfg->SrvCfg->Port.Int(), 9000);
    EXPECT_FALSE(cfg->SrvCfg->Production);
  }
}

TEST(FormatsTest, UnknownExtensionIsAnError) {
  EXPECT_FALSE(ParseByExtension("config.ini", "a=b"));
}

// The EDN reader recurses once per nested collection: a file of many opening brackets is an
// error, not a stack overflow.
TEST(FormatsTest, EdnNestingIsBounded) {
  auto nested = [](std::size_t depth, bool closed) {
    return std::string(depth, '[') + (closed ? std::string(depth, ']') : std::string());
  };
  auto ok = ParseEdn(nested(1000, true));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->is_array());
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"one level too deep", nested(1001, true)},
      {"200000 opening brackets", nested(200000, false)},
      {"200000 nested maps", std::string(200000, '{')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseEdn(c.content);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("nested too deep"), std::string::npos) << r.error().text();
  }
}

TEST(FormatsTest, WritersProduceWhatTheReadersRead) {
  auto cfg = Defaults();
  cfg->LogCfg->Level = "TRACE";
  for (const char* type : {"toml", "yaml", "json"}) {
    SCOPED_TRACE(type);
    TempDir dir;
    std::string path = dir / (std::string("c.") + type);
    ASSERT_TRUE((At(path, type).Save(*cfg)).ok());
    auto back = Defaults();
    ASSERT_TRUE((At(path, type).Load(*back)).ok()) << ReadFile(path);
    EXPECT_EQ(back->LogCfg->Level, "TRACE");
    EXPECT_EQ(back->SrvCfg->SSLKeyPath, cfg->SrvCfg->SSLKeyPath);
  }
}

}  // namespace
}  // namespace tarvo::coreconfig
