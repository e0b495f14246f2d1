/*
 * Checks that ReplaceFile leaves the new content, the right permission bits and no stray files.
 * The first test covers a writable folder with and without an existing file, the second a folder
 * where no new entry can be created.
 */
#include "lib/core/utils/replace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "testutil/tempdir.h"

namespace tarvo::utils {
namespace {

using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission, setuid, setgid and
  // sticky bits.
  return st.st_mode & 07777;
}

int EntriesIn(const std::string& dir) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++n;
  return n;
}

TEST(ReplaceFileTest, ContentReplacedWholeAndModeKeptOrMasked) {
  struct Case {
    std::string name;
    std::optional<mode_t> existing;  // mode of the file already there; none: no file
    mode_t mask, new_file_mode, expected;
  } cases[] = {
      {"existing file keeps its bits", 0600, 022, 0666, 0600},
      {"existing file ignores the mask", 0664, 077, 0644, 0664},
      {"new file: mode less the mask", std::nullopt, 022, 0666, 0644},
      {"new file, stricter mask", std::nullopt, 027, 0666, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "config.json";
    if (c.existing) {
      // The old content is far longer than the new, so any leftover tail would show in the
      // comparison.
      WriteFile(path, std::string(4096, 'x'));
      ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
    }
    // The umask belongs to the whole process, so it is set just around the call and restored
    // before an assertion can leave the test. For a new file, 0666 less 027 gives 0640.
    mode_t saved = ::umask(c.mask);
    bool open_failed = true;
    Status e = ReplaceFile(path, "{}\n", c.new_file_mode, &open_failed);
    ::umask(saved);
    ASSERT_TRUE(e.ok()) << ErrorOf(e).text();
    EXPECT_FALSE(open_failed);
    EXPECT_EQ(ReadFile(path), "{}\n");
    EXPECT_EQ(ModeOf(path), c.expected);
    EXPECT_EQ(EntriesIn(dir.path()), 1);  // no sibling left behind
  }
}

TEST(ReplaceFileTest, UnwritableFolderRewritesTheFileInPlace) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir dir;
  const std::string path = dir / "config.json";
  WriteFile(path, "a longer old content");
  // Mode 0500 forbids new entries in the folder, but the existing file can still be opened for
  // writing. The mode is put back before the assertions on the results.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  bool open_failed = true;
  Status e = ReplaceFile(path, "new", 0644, &open_failed);
  Status absent = ReplaceFile(dir / "absent.json", "new", 0644, &open_failed);
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_TRUE(e.ok()) << ErrorOf(e).text();
  EXPECT_EQ(ReadFile(path), "new");
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(open_failed);
  EXPECT_EQ(ErrorOf(absent).text(), "open " + (dir / "absent.json") + ": permission denied");
  EXPECT_EQ(EntriesIn(dir.path()), 1);
}

}  // namespace
}  // namespace tarvo::utils
