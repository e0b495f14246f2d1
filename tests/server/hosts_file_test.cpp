/*
 * Runs UpdateHostsFile on etc/hosts below a temporary root, so the machine's own file is not
 * touched. The tests cover the appended entry and the errors for a file that cannot be read or
 * opened for writing.
 */
#include "server/hosts_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testutil/tempdir.h"

namespace tarvo::server {
namespace {

using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

build::Settings Rooted(const std::string& root) {
  build::Settings s;
  s.RootDir = root;
  s.LocalHostName = "pos.tarvo.test";
  return s;
}

TEST(HostsFileTest, AppendsTheEntryOnceOnItsOwnLine) {
  // The entry is written after a newline of its own: text that lacks a final newline gets its line
  // ended, while text that has one gets a blank line. The host name found anywhere, even in a
  // comment, counts as present.
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {"127.0.0.1\tlocalhost\n", "127.0.0.1\tlocalhost\n\n127.0.0.1\tpos.tarvo.test\n"},
      {"127.0.0.1\tlocalhost", "127.0.0.1\tlocalhost\n127.0.0.1\tpos.tarvo.test\n"},
      {"# pos.tarvo.test mentioned in a comment\n", "# pos.tarvo.test mentioned in a comment\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    TempDir root;
    const build::Settings settings = Rooted(root.path());
    std::string hosts = root / "etc/hosts";
    WriteFile(hosts, c.before);
    // A mode unlike the usual 0644, so a file recreated with default permissions would be noticed.
    ASSERT_EQ(::chmod(hosts.c_str(), 0640), 0);
    ASSERT_TRUE(UpdateHostsFile(settings).ok());
    ASSERT_TRUE(UpdateHostsFile(settings).ok());  // a second run adds nothing
    EXPECT_EQ(ReadFile(hosts), c.after);
    struct stat st {};
    ASSERT_EQ(::stat(hosts.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
}

TEST(HostsFileTest, MissingFileIsAReadError) {
  TempDir root;
  const build::Settings settings = Rooted(root.path());
  Status e = UpdateHostsFile(settings);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(ErrorOf(e).text(),
            "reading file, error: open " + (root / "etc/hosts") + ": no such file or directory");
}

TEST(HostsFileTest, UnwritableFileIsAnOpenError) {
  // Permission bits do not stop root, so the open would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
  TempDir root;
  const build::Settings settings = Rooted(root.path());
  WriteFile(root / "etc/hosts", "127.0.0.1 localhost\n");
  ASSERT_EQ(::chmod((root / "etc/hosts").c_str(), 0444), 0);
  Status e = UpdateHostsFile(settings);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(ErrorOf(e).text().rfind("openning file, error: ", 0), 0u);
}

}  // namespace
}  // namespace tarvo::server
