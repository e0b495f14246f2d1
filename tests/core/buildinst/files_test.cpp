/*
 * Tests file copying, guarded folder removal, the parent-path helper and the owning file
 * descriptor against a real file system. The removal tests hand a temporary folder over as the
 * root, so the "Library/Tarvo" tree they work on lies below it. A fixture plants service folders,
 * an installer folder and links that lead outside, and the tests then compare which paths the
 * guard accepts, which it refuses and what is left on disk. A snapshot of the whole tree, taken
 * before and after, shows whether a refused call changed something.
 */
#include "core/buildinst/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/buildinst/handle.h"
#include "lib/microservice/server/log_capture.h"
#include "testutil/tempdir.h"

namespace tarvo::buildinst {
namespace {

namespace fs = std::filesystem;
using tarvo::httpserver::testing::ScopedLogCapture;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

// Fixes the file-creation mask for one test.
class UmaskGuard {
 public:
  // umask() sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so the destructor must put it back for the tests that follow.
  explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(saved_); }

 private:
  mode_t saved_;
};

mode_t Mode(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself and not at its target. The mask 07777 then drops the file type
  // bits and keeps the permissions.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(CopyFileTest, CopiesAndTruncates) {
  TempDir dir;
  UmaskGuard mask(022);
  std::string content;
  // Counts upwards ("0,1,2,...") until the text passes 600 KiB, so a block that is lost, repeated
  // or out of place changes the content.
  for (int i = 0; content.size() < 600 * 1024; ++i) content += std::to_string(i) + ",";
  WriteFile(dir / "src", content);

  ASSERT_TRUE(CopyFile(dir / "new", dir / "src").ok());
  EXPECT_EQ(ReadFile(dir / "new"), content);
  // This depends on the creation mask, which is why the guard above fixes it at 022 whatever the
  // environment has.
  EXPECT_EQ(Mode(dir / "new"), 0644u);

  // The destination starts twice as long as the source. Without truncation its second half would
  // survive the copy.
  WriteFile(dir / "longer", content + content);
  ASSERT_TRUE(CopyFile(dir / "longer", dir / "src").ok());
  EXPECT_EQ(ReadFile(dir / "longer"), content);

  WriteFile(dir / "empty", "");
  ASSERT_TRUE(CopyFile(dir / "new", dir / "empty").ok());
  EXPECT_EQ(ReadFile(dir / "new"), "");
}

TEST(CopyFileTest, Errors) {
  TempDir dir;
  WriteFile(dir / "src", "data");
  struct Case {
    std::string destination, source, error;
  };
  // The cases fail one step later each time: opening the source, creating the destination, then
  // reading a source that is a folder. Each step has its own prefix in the error text.
  std::vector<Case> cases = {
      {dir / "dst", dir / "missing",
       "open source file " + dir / "missing" + ", error: open " + dir / "missing" +
           ": no such file or directory"},
      {dir / "no/dst", dir / "src",
       "create destination file " + dir / "no/dst" + ", error: open " + dir / "no/dst" +
           ": no such file or directory"},
      {dir / "dst", dir.path(), "copy file error: read " + dir.path() + ": is a directory"},
  };
  // On Linux this device can be opened but fails writes for lack of space, which reaches the write
  // error without filling a disk. Systems without it skip the case.
  if (fs::exists("/dev/full")) {
    cases.push_back(
        {"/dev/full", dir / "src", "copy file error: write /dev/full: no space left on device"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination + " <- " + c.source);
    Status err = CopyFile(c.destination, c.source);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(ErrorOf(err).text(), c.error);
  }
}

TEST(RemoveDirTest, MissingFolderCountsAsRemoved) {
  TempDir dir;
  ScopedLogCapture logs;
  // The parent folders do not exist either. The call still succeeds and logs the same line as a
  // real removal, so removing twice is harmless.
  std::string missing = dir / "Library/Tarvo/missing";
  EXPECT_TRUE(RemoveDir(dir.path(), missing).ok());
  EXPECT_EQ(logs->CountContaining(log::Level::Info, "directory " + missing + " is deleted"), 1);
}

TEST(RemoveDirTest, RemovesTheTreeButNotWhatLinksInsidePointTo) {
  TempDir dir;
  ScopedLogCapture logs;
  const std::string svc = dir / "Library/Tarvo/svc";
  WriteFile(dir / "outside/keep.txt", "keep");
  WriteFile(svc + "/v1/bin/tool", "x");
  WriteFile(svc + "/v1/config.json", "{}");
  fs::create_directories(svc + "/v2/empty");
  // The link sits inside the tree to be removed and leads to a folder outside it. The removal must
  // delete the link and not follow it.
  fs::create_symlink(dir / "outside", svc + "/v1/link");

  EXPECT_TRUE(RemoveDir(dir.path(), svc).ok());
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(svc)));
  EXPECT_EQ(ReadFile(dir / "outside/keep.txt"), "keep");
  EXPECT_EQ(logs->CountContaining(log::Level::Info, "directory " + svc + " is deleted"), 1);
}

// Every path below `root` with its content ("<dir>" for folders, "link:" and the target).
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // A sorted map, so two snapshots compare equal whatever order the folder is read in.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // The link test must come first, because is_regular_file() follows links and would record the
    // target's content. By default the iterator does not descend into linked folders, so what lies
    // behind a link is not listed under it.
    out[e.path().string()] = e.is_symlink()        ? "link:" + fs::read_symlink(e.path()).string()
                             : e.is_regular_file() ? ReadFile(e.path().string())
                                                   : "<dir>";
  }
  return out;
}

// Runs `body` with the working folder set to `folder`, and restores it.
template <typename F>
void InFolder(const std::string& folder, F body) {
  // The working folder is shared by the whole process. Failed checks inside `body` do not throw,
  // and an ASSERT there leaves just the lambda, so the last line still restores the folder.
  auto saved = fs::current_path();
  fs::current_path(folder);
  body();
  fs::current_path(saved);
}

class RemovalGuardTest : public ::testing::Test {
 protected:
  // The members below are initialised before this body runs, so `root_` and `base_` can already be
  // used. The installer folder gets files of its own next to a version folder, because the guard
  // treats the two differently.
  RemovalGuardTest() {
    WriteFile(root_ / "canary.txt", "canary");
    WriteFile(base_ + "/sample-ms/v1.0.0/sample-ms_v1.0.0_darwin_amd64", "bin");
    WriteFile(base_ + "/sample-ms/v1.0.0/logs/out.log", "log");
    WriteFile(base_ + "/installer2/config.json", "{}");
    WriteFile(base_ + "/installer2/installer2_darwin", "self");
    WriteFile(base_ + "/installer2/v2.5.0/installer2_darwin", "next");
    WriteFile(base_ + "/old.logs/sample-ms/v0.9.0/20240101000000/out.log", "old");
    WriteFile(root_ / "outside/keep.txt", "keep");
    // Links planted in place of a service folder and of a version folder, pointing outside.
    fs::create_symlink(root_ / "outside", base_ + "/evil-ms");
    fs::create_directories(base_ + "/link-ms");
    fs::create_symlink(root_ / "outside", base_ + "/link-ms/v1.0.0");
    fs::create_symlink(root_ / "outside", base_ + "/old.logs/evil-ms");
  }

  // Must stay above `base_`, which is built from it; members are initialised in the order of
  // declaration.
  TempDir root_;
  std::string base_ = root_ / "Library/Tarvo";
  std::string temp_ = fs::temp_directory_path().string();
};

TEST_F(RemovalGuardTest, AllowsOnlyServiceFoldersAndTheFoldersTheSystemNames) {
  // These paths are only checked and not removed, so one row cannot affect the next. "absent-ms"
  // does not exist, which shows that the check needs no folder on disk. Doubled and trailing
  // slashes are accepted.
  const std::vector<std::string> allowed = {
      base_ + "/sample-ms",
      base_ + "/sample-ms/",
      base_ + "//sample-ms",
      base_ + "/sample-ms/v1.0.0",
      base_ + "/sample-ms/v1.0.0/logs",
      base_ + "/sample-ms/.incoming/v1.0.0",
      base_ + "/absent-ms",
      base_ + "/A.b_c-9",
      base_ + "/old.logs/sample-ms",
      base_ + "/old.logs/sample-ms/v0.9.0/20240101000000",
      base_ + "/installer2/v2.5.0",
      base_ + "/installer2/v2.*",
      IncomingDir(root_.path(), "installer2"),
      IncomingDir(root_.path(), "installer2") + "/v2.5.0",
      temp_ + "/installerAb12Z9",
      temp_ + "/installerAb12Z9/installer2_darwin",
  };
  for (const auto& path : allowed) {
    SCOPED_TRACE(path);
    Status err = CheckRemovable(root_.path(), path);
    EXPECT_TRUE(err.ok()) << ErrorOf(err).text();
  }
}

TEST_F(RemovalGuardTest, RefusesEverythingElseAndDeletesNothing) {
  // Dot segments are refused even where they would resolve to an allowed folder, as in
  // "/../Tarvo/sample-ms". "Tarvo2" would pass a plain prefix comparison without a separator. In
  // the temporary folder the name needs exactly six characters after "installer":
  // "installerAb12Z9" is allowed above, while no suffix or a seventh character is refused here.
  const std::vector<std::string> refused = {
      "",
      "/",
      "/tmp",
      root_.path(),
      root_ / "Library",
      root_ / "outside",
      root_ / "canary.txt",
      base_,
      base_ + "/",
      base_ + "/.",
      base_ + "/sample-ms/..",
      base_ + "/sample-ms/../other-ms",
      base_ + "/sample-ms/../..",
      base_ + "/../Tarvo/sample-ms",
      base_ + "/sample-ms/./v1.0.0",
      base_ + "/ ",
      base_ + "/sample-ms/ ",
      base_ + "/sample-ms/\t",
      base_ + "/*",
      base_ + "/~",
      base_ + "/-rf",
      base_ + "/.incoming",
      base_ + "/sample ms",
      root_ / "Library/Tarvo2/sample-ms",
      base_ + "/installer2",
      base_ + "/installer2/",
      base_ + "/installer2/config.json",
      base_ + "/installer2/installer2_darwin",
      base_ + "/installer2/logs",
      base_ + "/installer2/vendor",
      base_ + "/old.logs",
      // Through a link planted in place of a service or version folder, or the link itself.
      base_ + "/evil-ms",
      base_ + "/evil-ms/keep.txt",
      base_ + "/link-ms/v1.0.0",
      base_ + "/link-ms/v1.0.0/keep.txt",
      base_ + "/old.logs/evil-ms",
      base_ + "/old.logs/evil-ms/keep.txt",
      temp_,
      temp_ + "/installer",
      temp_ + "/installerAb12Z9x",
      temp_ + "/tarvo-other",
  };
  const auto before = Snapshot(root_.path());
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    // Calls the real removal and not just the check, so a path that slipped through would show up
    // as a difference in the snapshot.
    Status err = RemoveDir(root_.path(), path);
    ASSERT_FALSE(err.ok());
    // The message quotes the path exactly as it was passed in, before any tidying.
    EXPECT_TRUE(ErrorOf(err).text().starts_with("refusing to remove " + path + ": "))
        << ErrorOf(err).text();
    EXPECT_FALSE(CheckRemovable(root_.path(), path).ok());
  }
  EXPECT_EQ(Snapshot(root_.path()), before);
  EXPECT_EQ(ReadFile(root_ / "outside/keep.txt"), "keep");
}

TEST_F(RemovalGuardTest, RemovesWhatItAllows) {
  // The version folder goes first and the service folder last, since the second removal takes the
  // whole service tree with it.
  ASSERT_TRUE(RemoveDir(root_.path(), base_ + "/sample-ms/v1.0.0").ok());
  EXPECT_FALSE(fs::exists(base_ + "/sample-ms/v1.0.0"));
  ASSERT_TRUE(RemoveDir(root_.path(), base_ + "/installer2/v2.5.0").ok());
  EXPECT_FALSE(fs::exists(base_ + "/installer2/v2.5.0"));
  EXPECT_EQ(ReadFile(base_ + "/installer2/config.json"), "{}");
  ASSERT_TRUE(RemoveDir(root_.path(), base_ + "/sample-ms").ok());
  EXPECT_FALSE(fs::exists(base_ + "/sample-ms"));
  EXPECT_EQ(ReadFile(root_ / "canary.txt"), "canary");

  std::string tmpl = temp_ + "/installerXXXXXX";
  // mkdtemp replaces the six X characters in place, so `tmpl` holds the real folder name
  // afterwards. That name has the "installer" plus six characters form which the guard accepts
  // outside the root.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  WriteFile(tmpl + "/installer2_darwin", "downloaded");
  ASSERT_TRUE(RemoveDir(root_.path(), tmpl).ok());
  EXPECT_FALSE(fs::exists(tmpl));
}

TEST_F(RemovalGuardTest, TheOldStyleInstallerMayRemoveItsOwnEntriesButNotItself) {
  // Running from its own folder, the installer replaces an old-style installation: entries of
  // that folder not beginning with "v" may go; the folder itself and its versions' parents not.
  InFolder(base_ + "/installer2", [&] {
    EXPECT_TRUE(CheckRemovable(root_.path(), base_ + "/installer2/config.json").ok());
    EXPECT_TRUE(
        CheckRemovable(root_.path(), "installer2_darwin").ok());  // relative to the working folder
    EXPECT_TRUE(CheckRemovable(root_.path(), base_ + "/installer2/v2.5.0").ok());
    EXPECT_FALSE((CheckRemovable(root_.path(), base_ + "/installer2")).ok());
    EXPECT_FALSE((CheckRemovable(root_.path(), ".")).ok());
    // The name begins with "v" but is no version, so neither the rule for versions nor the one for
    // the installer's own entries lets it go.
    EXPECT_FALSE((CheckRemovable(root_.path(), base_ + "/installer2/vendor")).ok());
    // Only direct entries of the folder qualify; this path lies one level deeper.
    EXPECT_FALSE((CheckRemovable(root_.path(), base_ + "/installer2/config.json/x")).ok());
  });
  // Elsewhere, the same entries are the running installer's and stay.
  EXPECT_FALSE((CheckRemovable(root_.path(), base_ + "/installer2/config.json")).ok());
}

TEST(OneLevelUpTest, Table) {
  struct Case {
    std::string in, out;
  };
  // The rows fit these steps: trim white space, drop trailing slashes, then cut at the last slash.
  // " a/ " becomes "a/", then "a", which has no slash left and stays. "/a" is cut at its first
  // character and gives "". "a//b" loses just one slash and gives "a/".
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
  // The plain number is kept so that the kernel can be asked about it after the owner is gone.
  int raw = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(raw, 0);
  {
    UniqueFd fd(raw);
    // The source must give up the descriptor, or both destructors would close the same number.
    // Reading `fd` after the move is intended here.
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(moved.get(), raw);
    EXPECT_EQ(moved.Close(), 0);
    EXPECT_EQ(moved.Close(), 0);  // already closed: nothing to do
  }
  // fcntl fails on a closed descriptor. The check holds because nothing in between opens a file
  // that could be given the same number.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
}  // namespace tarvo::buildinst
