// The free-space helpers of a download: the unpacked size from an archive's directory, folder
// sizes, the free bytes of a file system and the check with its margin.
#include "core/buildinst/space.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <regex>

#include "core/buildinst/archive.h"
#include "lib/core/build/settings.h"
#include "testutil/tempdir.h"
#include "testutil/tmpfs_mount.h"
#include "testutil/zip_builder.h"

namespace tarvo::buildinst {
namespace {

using tarvo::testing::MakeZip;
using tarvo::testing::TempDir;
using tarvo::testing::ZipItem;

// The sum is 70000 + 5, with nothing added for the folder entry. The run of equal characters
// compresses to far less, so the result cannot come from the packed size, and the stored item
// covers an entry without compression.
TEST(UnpackedSizeTest, SumsTheDeclaredSizesWithoutUnpacking) {
  TempDir dir;
  const std::string archive = dir.path() + "/build.zip";
  ASSERT_NO_FATAL_FAILURE(
      MakeZip(archive, {{.name = "bin", .content = std::string(70000, 'x')},
                        {.name = "docs/", .kind = ZipItem::kFolder},
                        {.name = "docs/a.md", .content = "hello", .stored = true}}));
  auto size = UnpackedSize(archive);
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_EQ(*size, 70005u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/bin"));

  tarvo::testing::WriteFile(dir.path() + "/not.zip", "not an archive");
  auto bad = UnpackedSize(dir.path() + "/not.zip");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("open zip archive " + dir.path() + "/not.zip: "));
}

// The expected 123 is 100 + 23, including the file one level down. Following the link would add
// the 1000 bytes outside and give 1123. A missing folder counts as 0 and is no error.
TEST(FolderSizeTest, CountsRegularFilesBelowAndNoLinks) {
  TempDir dir;
  tarvo::testing::WriteFile(dir.path() + "/v1/a", std::string(100, 'a'));
  tarvo::testing::WriteFile(dir.path() + "/v1/logs/b", std::string(23, 'b'));
  tarvo::testing::WriteFile(dir.path() + "/outside", std::string(1000, 'c'));
  std::filesystem::create_symlink(dir.path() + "/outside", dir.path() + "/v1/link");
  EXPECT_EQ(FolderSize(dir.path() + "/v1"), 123u);
  EXPECT_EQ(FolderSize(dir.path() + "/missing"), 0u);
}

TEST(CheckFreeSpaceTest, NeedAndMarginAgainstTheFileSystem) {
  TempDir dir;
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &fs), 0);
  // None of these folders exist, so the answer has to come from the file system of an existing
  // parent; a download asks before its target folder is made.
  auto free = FreeBytes(dir.path() + "/not/made/yet");
  ASSERT_TRUE(free) << free.error().text();
  const std::uint64_t about = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  // Other programs may write between the two readings, so they may differ by up to 16 MiB.
  // Subtracting the smaller from the larger keeps the unsigned difference from wrapping.
  EXPECT_LE(*free > about ? *free - about : about - *free, 16u << 20);

  // The last row guards the addition: its margin is the largest 64-bit value, so a plain sum with
  // 10 would wrap to 9 and seem to fit.
  struct Case {
    const char* what;
    std::string margin;
    std::uint64_t need;
    bool fits;
  } cases[] = {
      {"small need, no margin", "0", 1, true},
      {"margin beyond the disk", std::to_string(std::uint64_t{1} << 62), 1, false},
      {"need beyond the disk", "0", std::uint64_t{1} << 62, false},
      {"both at the top", "18446744073709551615", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    build::Settings s;
    s.DiskSpaceMarginBytes = c.margin;
    Status st = CheckFreeSpace(s, dir.path() + "/v1.0.0", c.need);
    if (c.fits) {
      EXPECT_TRUE(st.ok()) << st.error().text();
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.Is(ErrNotEnoughSpace()));
    std::uint64_t need = AddBytes(c.need, std::stoull(c.margin));
    // The needed amount is matched exactly, but the free amount just as digits, because it can
    // change at any moment.
    EXPECT_TRUE(std::regex_match(
        st.error().text(),
        std::regex("not enough disk space: need " + std::to_string(need) + ", have \\d+")))
        << st.error().text();
  }

  // A margin that is not a number gives an error that quotes the value, even though the need is a
  // single byte.
  build::Settings s;
  s.DiskSpaceMarginBytes = "lots";
  Status invalid = CheckFreeSpace(s, dir.path(), 1);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().text(), "invalid DiskSpaceMarginBytes setting: \"lots\"");
}

// On a file system of 1 MiB the limit can be tested to the byte. 1044480 plus the margin of 4096
// is 1048576, exactly what is free, and passes; one byte more makes 1048577 and is refused.
TEST(CheckFreeSpaceTest, ExactOnASmallTmpfs) {
  TempDir dir;
  tarvo::testing::TmpfsMount small(dir.path() + "/fs", "1m");
  // Mounting usually takes privileges, so the test is skipped with the reason where that is not
  // possible.
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.why();
  build::Settings s;
  s.DiskSpaceMarginBytes = "4096";
  EXPECT_TRUE(CheckFreeSpace(s, dir.path() + "/fs/a/b", (1 << 20) - 4096).ok());
  Status st = CheckFreeSpace(s, dir.path() + "/fs/a/b", (1 << 20) - 4095);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "not enough disk space: need 1048577, have 1048576");
}

}  // namespace
}  // namespace tarvo::buildinst
