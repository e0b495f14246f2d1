/*
 * Checks how build packages are found and chosen: a source is listed as keys, from a bucket's XML
 * or a local folder, and a key is split by position into the fields of a build. Keys that do not
 * fit the layout are dropped silently, while an unusable source or listing gives an error. The
 * tests work on literals and temporary folders, and the order of listed keys is part of what they
 * expect.
 */
#include "core/buildinst/catalogue.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testutil/tempdir.h"

namespace tarvo::buildinst {
namespace {

using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

// Seven elements in order: environment, section, name, version, system, architecture and file
// name.
constexpr const char* kGood =
    "production/builds/pay-ms/1.2/darwin/amd64/pay-ms_1.2_darwin_amd64.zip";

TEST(GetBuildsTest, KeepsOnlyKeysOfTheLayout) {
  // The version has the strictest form: an optional small v, then one to three groups of digits
  // with dots between, where the last group may be a single star. So v2.* and 1.2.* pass, but *.1,
  // 1..2 and a v alone do not.
  struct Case {
    const char* key;
    bool kept;
  } cases[] = {
      {kGood, true},
      {"production/builds/pay-ms/v1.2.3.4/darwin/amd64/f.zip", false},  // four groups
      {"production/builds/pay-ms/1.2/darwin/arm64/f.zip", false},
      {"beta/builds/pay-ms/1.2/darwin/amd64/f.zip", false},
      {"test/drivers/pay-ms/*/linux/386/f", true},
      {"test/installer/pay-ms/v2.*/windows/amd64/f.exe", true},
      {"test/other/pay-ms/1/darwin/amd64/f.zip", false},
      {"test/builds/pay-ms/1/solaris/amd64/f.zip", false},
      {"test/builds/pay-ms/1/darwin/amd64/", false},  // empty file element
      {"test/builds/pay-ms/1/darwin/amd64", false},   // six elements
      {"test/builds/pay-ms", false},
      {"", false},
      {"test/builds/pay-ms/v/darwin/amd64/f.zip", false},
      {"test/builds/pay-ms/1./darwin/amd64/f.zip", false},
      {"test/builds/pay-ms/1..2/darwin/amd64/f.zip", false},
      {"test/builds/pay-ms/**/darwin/amd64/f.zip", false},
      {"test/builds/pay-ms/*.1/darwin/amd64/f.zip", false},
      {"test/builds/pay-ms/vv1/darwin/amd64/f.zip", false},
      {"test/builds/pay-ms/V1/darwin/amd64/f.zip", false},
      {"test/builds/pay-ms/1.2.*/darwin/amd64/f.zip", true},
      {"test/builds/pay-ms/1.2.3/darwin/amd64/f.zip", true},
      {"test/builds/pay-ms/\xd9\xa1/darwin/amd64/f.zip", false},  // non-ASCII digit
      {"test/builds//1/darwin/amd64/f.zip", true},                // the name may be any text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Keys go in one at a time, so a size of 1 or 0 speaks for just that key.
    EXPECT_EQ(GetBuilds("src", {c.key}).size(), c.kept ? 1u : 0u);
  }
}

TEST(GetBuildsTest, FillsEveryFieldFromTheKey) {
  auto builds = GetBuilds("s3://bucket", {kGood, "test/builds/x/v1/linux/386/a/b/c"});
  ASSERT_EQ(builds.size(), 2u);
  // The URL is the source, a slash and the whole key. Production comes from the first element:
  // production gives true, and test gives false in the second build.
  EXPECT_EQ(builds[0], (BuildInfo{.Name = "pay-ms",
                                  .Os = "darwin",
                                  .Arch = "amd64",
                                  .Version = "1.2",
                                  .Section = "builds",
                                  .Filename = "pay-ms_1.2_darwin_amd64.zip",
                                  .Url = std::string("s3://bucket/") + kGood,
                                  .Production = true}));
  // An eighth element: the seventh is the file name, the URL keeps the whole key.
  EXPECT_EQ(builds[1].Filename, "a");
  EXPECT_EQ(builds[1].Url, "s3://bucket/test/builds/x/v1/linux/386/a/b/c");
  EXPECT_FALSE(builds[1].Production);
  // The flag picks what is shown: the version for true, the name for false.
  EXPECT_EQ(builds[0].String(true), "1.2");
  EXPECT_EQ(builds[0].String(false), "pay-ms");
}

TEST(BuildInfoTest, SatisfyConditions) {
  // This build meets every condition and each case below changes one field, so a refusal can come
  // only from that field.
  BuildInfo base{.Name = "a",
                 .Os = "darwin",
                 .Arch = "amd64",
                 .Version = "1",
                 .Section = "builds",
                 .Filename = "a.zip",
                 .Url = "u",
                 .Production = true};
  // A production build passes when true is asked for and fails for false, with all else the same.
  EXPECT_TRUE(base.SatisfyConditions(true));
  EXPECT_FALSE(base.SatisfyConditions(false));
  struct Case {
    const char* what;
    BuildInfo b;
  } cases[] = {
      {"linux",
       [&] {
         // The lambda works on its own copy and is called on the spot, so base stays intact for
         // the other cases and the last check.
         auto b = base;
         b.Os = "linux";
         return b;
       }()},
      {"386",
       [&] {
         auto b = base;
         b.Arch = "386";
         return b;
       }()},
      {"drivers",
       [&] {
         auto b = base;
         b.Section = "drivers";
         return b;
       }()},
      {"no zip",
       [&] {
         auto b = base;
         b.Filename = "a.tar";
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.b.SatisfyConditions(true));
  }
  auto zipped = base;
  zipped.Filename = "a.zipped.bin";  // "zip" anywhere is enough
  EXPECT_TRUE(zipped.SatisfyConditions(true));
}

TEST(IsURLTest, LooksForTheTwoWordsAnywhere) {
  EXPECT_TRUE(IsURL("https://mirror"));
  EXPECT_TRUE(IsURL("s3://bucket"));
  EXPECT_TRUE(IsURL("/home/pos3/repo"));  // a folder that merely contains "s3"
  EXPECT_FALSE(IsURL("/srv/repository"));
}

TEST(ParseBucketListingTest, ReadsEveryContentsElementInOrder) {
  // An XML declaration must be the very first text, so it follows the opening bracket directly.
  // Contents counts only right under the root, whose name does not matter.
  auto list = ParseBucketListing(
      R"(<?xml version="1.0" encoding="UTF-8"?>
<AnyRoot><Name>b</Name><IsTruncated>false</IsTruncated>
 <Contents><Key>a&amp;b</Key><LastModified>2026-01-02T03:04:05.000Z</LastModified>
  <ETag>&quot;0cc175b9c0f1b6a831c399e269772661&quot;</ETag><Size>1</Size><StorageClass>STANDARD</StorageClass></Contents>
 <Other><Contents><Key>nested is ignored</Key></Contents></Other>
 <Contents>text<Key>second</Key></Contents>
</AnyRoot>)");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  // Escaped characters are decoded: the key has a plain ampersand, and the quote marks stay part
  // of the ETag below.
  EXPECT_EQ((*list)[0].Key, "a&b");
  EXPECT_EQ((*list)[0].LastModified, "2026-01-02T03:04:05.000Z");
  EXPECT_EQ((*list)[0].ETag, "\"0cc175b9c0f1b6a831c399e269772661\"");
  EXPECT_EQ((*list)[0].Size, "1");
  EXPECT_EQ((*list)[0].StorageClass, "STANDARD");
  EXPECT_EQ((*list)[1].Key, "second");
  EXPECT_EQ((*list)[1].Text, "text");
  // A missing child gives empty text and not an error. Size is kept as text, so this differs from
  // a size of 0.
  EXPECT_EQ((*list)[1].Size, "");
}

TEST(ParseBucketListingTest, RefusesWhatIsNotXml) {
  // An empty body is an error as well, not an empty list. The third body fails because its inner
  // tag is not closed.
  for (const char* body : {"", "not xml at all", "<a><b></a>", "{\"json\": true}"}) {
    SCOPED_TRACE(body);
    auto list = ParseBucketListing(body);
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().text().find("XML"), std::string::npos) << list.error().text();
  }
}

TEST(GetListFromDirTest, WalksDepthFirstInNameOrder) {
  TempDir dir;
  // Names are compared as text, so 10.zip comes before 2.zip. A folder is listed itself, ahead of
  // its content and even when empty.
  WriteFile(dir / "b/2.zip", "x");
  WriteFile(dir / "b/10.zip", "x");
  WriteFile(dir / "a", "x");
  std::filesystem::create_directories(dir / "c/empty");
  std::filesystem::create_symlink(dir / "b", dir / "d");  // not followed
  // A trailing slash on the source must not change the keys, which are relative to it and have no
  // leading slash.
  for (std::string source : {dir.path(), dir.path() + "/"}) {
    SCOPED_TRACE(source);
    auto list = GetListFromDir(source);
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(*list,
              (std::vector<std::string>{"a", "b", "b/10.zip", "b/2.zip", "c", "c/empty", "d"}));
  }
}

TEST(GetListFromDirTest, RefusesMissingSourcesAndFiles) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  auto missing = GetListFromDir(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "stat " + (dir / "none") + ": no such file or directory");
  // A source that exists but is not a folder gets its own text, different from the stat error for
  // a missing one.
  auto file = GetListFromDir(dir / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), "source in config.json file is not a folder: " + (dir / "file"));
}

TEST(GetBucketListTest, UnknownProtocol) {
  // The address contains s3, but the protocol decides here, and ftp is refused.
  auto list = GetBucketList(build::Settings{}, "ftp://mirror/s3", false, true, nullptr);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "unknown protocol");
  // A local folder whose path contains "s3" is taken for a URL.
  auto keys = GetBuildList(build::Settings{}, "/home/pos3/repository", false, false, nullptr);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text(), "unknown protocol");
}

}  // namespace
}  // namespace tarvo::buildinst
