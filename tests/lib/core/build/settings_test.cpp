#include "lib/core/build/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "testutil/tempdir.h"

namespace tarvo::build {
namespace {

TEST(RootPathTest, PlacesAnAbsolutePathBelowTheRoot) {
  struct Case {
    std::string root, absolute, want;
  } cases[] = {
      {"/", "/Library/Tarvo", "/Library/Tarvo"},
      {"", "/etc/hosts", "/etc/hosts"},
      {"/tmp/root", "/Library/Tarvo", "/tmp/root/Library/Tarvo"},
      {"/tmp/root//", "/etc/hosts", "/tmp/root/etc/hosts"},
      {"/tmp/root", "var/log/", "/tmp/root/var/log/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.absolute);
    EXPECT_EQ(RootPath(c.root, c.absolute), c.want);
  }
}

TEST(LoadSettingsTest, ReadsTheFileBesideTheExecutable) {
  testing::TempDir dir;
  testing::WriteFile(
      dir / "settings.json",
      R"({"RootDir": "/tmp/r", "LocalHostName": "undefined", "Resolve": "a:1:b:2, c:3:d:4"})");
  auto s = LoadSettings(dir / "installer2");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->RootDir, "/tmp/r");
  EXPECT_EQ(s->LocalHostName, Settings().LocalHostName);  // absent keeps the default
  EXPECT_EQ(s->Resolve, (std::vector<std::string>{"a:1:b:2", "c:3:d:4"}));

  testing::WriteFile(dir / "settings.json", R"({"RootDir": 7})");
  auto wrong = LoadSettings(dir / "installer2");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "setting RootDir: a text is expected");
}

// The environment is read through the lookup it is given: TARVO_SETTINGS names the file,
// TARVO_<KEY> overrides it, and the proxy variables are kept, the upper-case name first.
TEST(LoadSettingsTest, TakesTheEnvironmentItIsGiven) {
  testing::TempDir dir;
  testing::WriteFile(dir / "named.json", R"({"RootDir": "/from-file", "ListenHost": "::1"})");
  std::map<std::string, std::string> vars = {
      {"TARVO_SETTINGS", dir / "named.json"},
      {"TARVO_RootDir", "/from-env"},
      {"HTTPS_PROXY", ""},  // empty: the lower-case one stands in
      {"https_proxy", "http://lower:1"},
      {"HTTP_PROXY", "http://upper:2"},
      {"http_proxy", "http://lower:2"},
      {"no_proxy", "a.test"},
  };
  auto env = [&](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto s = LoadSettings(dir / "installer2", env);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->RootDir, "/from-env");
  EXPECT_EQ(s->ListenHost, "::1");
  EXPECT_EQ(s->ProxyEnv.https, "http://lower:1");
  EXPECT_EQ(s->ProxyEnv.http, "http://upper:2");
  EXPECT_EQ(s->ProxyEnv.no_proxy, "a.test");
  EXPECT_EQ(s->Describe().find("lower"), std::string::npos);  // not a setting of its own

  vars = {{"TARVO_SETTINGS", dir / "missing.json"}};
  auto missing = LoadSettings(dir / "installer2", env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "settings file " + (dir / "missing.json") + ": cannot be opened");
  // A made-up environment without proxy variables leaves them empty.
  vars = {};
  auto bare = LoadSettings(dir / "installer2", env);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->ProxyEnv.https.empty() && bare->ProxyEnv.http.empty() &&
              bare->ProxyEnv.no_proxy.empty());
}

}  // namespace
}  // namespace tarvo::build
