#include "lib/core/build/settings.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvo::build
