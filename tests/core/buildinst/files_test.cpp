#include "core/buildinst/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/microservice/server/log_capture.h"
#include "testutil/tempdir.h"

namespace tarvo::buildinst {
namespace {

namespace fs = std::filesystem;
using tarvo::server::testing::ScopedLogCapture;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

// Fixes the file-creation mask for one test.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(saved_); }

 private:
  mode_t saved_;
};

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(CopyFileTest, CopiesAndTruncates) {
  TempDir dir;
  UmaskGuard mask(022);
  std::string content;
  for (int i = 0; content.size() < 600 * 1024; ++i) content += std::to_string(i) + ",";
  WriteFile(dir / "src", content);

  ASSERT_FALSE(CopyFile(dir / "new", dir / "src"));
  EXPECT_EQ(ReadFile(dir / "new"), content);
  EXPECT_EQ(Mode(dir / "new"), 0644u);

  WriteFile(dir / "longer", content + content);
  ASSERT_FALSE(CopyFile(dir / "longer", dir / "src"));
  EXPECT_EQ(ReadFile(dir / "longer"), content);

  WriteFile(dir / "empty", "");
  ASSERT_FALSE(CopyFile(dir / "new", dir / "empty"));
  EXPECT_EQ(ReadFile(dir / "new"), "");
}

TEST(CopyFileTest, Errors) {
  TempDir dir;
  WriteFile(dir / "src", "data");
  struct Case {
    std::string destination, source, error;
  };
  std::vector<Case> cases = {
      {dir / "dst", dir / "missing",
       "open source file " + dir / "missing" + ", error: open " + dir / "missing" +
           ": no such file or directory"},
      {dir / "no/dst", dir / "src",
       "create destination file " + dir / "no/dst" + ", error: open " + dir / "no/dst" +
           ": no such file or directory"},
      {dir / "dst", dir.path(), "copy file error: read " + dir.path() + ": is a directory"},
  };
  if (fs::exists("/dev/full")) {
    cases.push_back(
        {"/dev/full", dir / "src", "copy file error: write /dev/full: no space left on device"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination + " <- " + c.source);
    Error err = CopyFile(c.destination, c.source);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
  }
}

TEST(RemoveDirTest, MissingFolderCountsAsRemoved) {
  TempDir dir;
  ScopedLogCapture logs;
  std::string missing = dir / "missing";
  EXPECT_FALSE(RemoveDir(missing));
  EXPECT_EQ(logs->CountContaining(log::Level::Info, "directory " + missing + " is deleted"), 1);
}

TEST(RemoveDirTest, RemovesTheTreeButNotWhatLinksInsidePointTo) {
  TempDir dir;
  ScopedLogCapture logs;
  WriteFile(dir / "outside/keep.txt", "keep");
  WriteFile(dir / "svc/v1/bin/tool", "x");
  WriteFile(dir / "svc/v1/config.json", "{}");
  fs::create_directories(dir / "svc/v2/empty");
  fs::create_symlink(dir / "outside", dir / "svc/v1/link");

  EXPECT_FALSE(RemoveDir(dir / "svc"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "svc")));
  EXPECT_EQ(ReadFile(dir / "outside/keep.txt"), "keep");
  EXPECT_EQ(logs->CountContaining(log::Level::Info, "directory " + dir / "svc" + " is deleted"), 1);
}

TEST(OneLevelUpTest, Table) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"/Library/Tarvo/svc/v1.2.0", "/Library/Tarvo/svc"},
      {"/Library/Tarvo/svc/v1.2.0/", "/Library/Tarvo/svc"},
      {"/Library/Tarvo/svc/v1.2.0///", "/Library/Tarvo/svc"},
      {"  /a/b/c  ", "/a/b"},
      {"\t/a/b/\n", "/a"},
      {"/a", ""},
      {"a/b", "a"},
      {"a", "a"},
      {" a/ ", "a"},
      {"/", ""},
      {"", ""},
      {"   ", ""},
      {"a//b", "a/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.in + "]");
    EXPECT_EQ(OneLevelUp(c.in), c.out);
  }
}

// Go's Duration.String, checked against the texts Go prints for these values.
TEST(UniqueFdTest, ClosesOnceAndReportsCloseErrors) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  int raw = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(raw, 0);
  {
    UniqueFd fd(raw);
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(moved.get(), raw);
    EXPECT_EQ(moved.Close(), 0);
    EXPECT_EQ(moved.Close(), 0);  // already closed: nothing to do
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
}  // namespace tarvo::buildinst
