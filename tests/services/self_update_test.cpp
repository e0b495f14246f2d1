/*
 * Tests the steps by which the installer replaces itself: moving a new binary over the old one
 * with an undo step, clearing the folder of an old installer, and removing version folders. The
 * two cleanups act on the current working folder and decide by its name whether to do anything, so
 * the tests call them through InFolder. That folder belongs to the whole process, so these tests
 * must not run side by side in threads. Each test then checks what is left on disk and, for the
 * version folders, what was logged.
 */
#include "services/self_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "lib/microservice/server/log_capture.h"
#include "testutil/tempdir.h"
#include "testutil/tmpfs_mount.h"

namespace tarvo::services {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::TmpfsMount;
using tarvo::testing::WriteFile;

// The mask drops the file type and keeps the permission bits: octal 100750 becomes 0750. EXPECT is
// used because ASSERT cannot stand in a function that returns a value; after a failed stat the
// zeroed record gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(UpdateFileTest, TakesTheSourceContentWithTheDestinationModeAndRemovesTheSource) {
  TempDir dir;
  WriteFile(dir / "installer2_darwin", "old binary");
  // The two files get different modes, 0750 and 0600, so the result shows which one was kept.
  fs::permissions(dir / "installer2_darwin", fs::perms(0750));
  WriteFile(dir / "v2.5.0/new", "new binary");
  fs::permissions(dir / "v2.5.0/new", fs::perms(0600));

  Rollback undo;
  ASSERT_TRUE(MoveFileWithRollback(dir / "installer2_darwin", dir / "v2.5.0/new", undo).ok());
  EXPECT_EQ(ReadFile(dir / "installer2_darwin"), "new binary");
  EXPECT_EQ(ModeOf(dir / "installer2_darwin"), 0750u);
  EXPECT_FALSE(fs::exists(dir / "v2.5.0/new"));
  ASSERT_EQ(undo.size(), 1u);

  // The undo step moves the file back where it came from.
  undo.DoRollback();
  EXPECT_EQ(ReadFile(dir / "v2.5.0/new"), "new binary");
  // The undo moves the new file away again and does not bring the old content back, so the
  // destination is absent afterwards.
  EXPECT_FALSE(fs::exists(dir / "installer2_darwin"));
}

TEST(UpdateFileTest, AFailureLeavesBothFilesAndRegistersNoUndo) {
  struct Case {
    const char* name;
    bool destination_exists;
    bool source_exists;
  };
  for (const Case& c : {Case{"no destination", false, true}, Case{"no source", true, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.destination_exists) WriteFile(dir / "dest", "kept");
    if (c.source_exists) WriteFile(dir / "src", "new");
    Rollback undo;
    Status err = MoveFileWithRollback(dir / "dest", dir / "src", undo);
    ASSERT_FALSE(err.ok());
    // A step registered for a move that did not happen would make a later rollback move the wrong
    // file.
    EXPECT_EQ(undo.size(), 0u);
    if (c.destination_exists) {
      EXPECT_EQ(ReadFile(dir / "dest"), "kept");
    }
    if (c.source_exists) {
      EXPECT_EQ(ReadFile(dir / "src"), "new");
    }
  }
  TempDir dir;
  WriteFile(dir / "dest", "kept");
  WriteFile(dir / "src", "new");
  // The undo list is optional: with a null pointer the file is replaced and no step is recorded.
  ASSERT_TRUE(UpdateFile(dir / "dest", dir / "src", nullptr).ok());
  EXPECT_EQ(ReadFile(dir / "dest"), "new");
}

// Runs `body` with the working folder set to `folder`, and restores it.
template <typename F>
void InFolder(const std::string& folder, F body) {
  auto saved = fs::current_path();
  fs::current_path(folder);
  // A failed ASSERT inside a lambda body returns from that lambda alone, so the working folder is
  // still restored.
  body();
  fs::current_path(saved);
}

TEST(DeleteOldInstallerTest, RemovesEverythingButVersionFoldersInOldInstallerMode) {
  TempDir dir;
  const std::string folder = dir / "Installer2";  // the mode ignores letter case
  WriteFile(folder + "/installer2_darwin", "bin");
  WriteFile(folder + "/config.json", "{}");
  WriteFile(folder + "/logs/a.log", "log");
  WriteFile(folder + "/v2.3.0/installer2_v2.3.0_darwin_amd64", "bin");
  InFolder(folder, [] { ASSERT_TRUE(DeleteOldInstaller("/").ok()); });
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"v2.3.0"});
  EXPECT_TRUE(fs::exists(folder + "/v2.3.0/installer2_v2.3.0_darwin_amd64"));
}

TEST(DeleteOldInstallerTest, RemovesNothingOutsideOldInstallerMode) {
  TempDir dir;
  // One character away from the name that switches the mode on, so nothing may be deleted.
  const std::string folder = dir / "installer3";
  WriteFile(folder + "/config.json", "{}");
  InFolder(folder, [] { ASSERT_TRUE(DeleteOldInstaller("/").ok()); });
  EXPECT_TRUE(fs::exists(folder + "/config.json"));
}

TEST(IsVersionFolderNameTest, OnlyAVAndThreeDecimalNumbers) {
  // The number of digits is free and leading zeros are allowed, as in v002.30.4000.
  for (const char* name : {"v2.3.0", "v10.0.1", "v0.0.0", "v002.30.4000"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(IsVersionFolderName(name));
  }
  for (const char* name :
       {"", "v", "2.3.0", "V2.3.0", "v2.4.0-beta", "vx.1.2", "v1.2", "v1.2.3.4", "v1..2.3", "v1.2.",
        "v.1.2.3", "v1.2.3 ", " v1.2.3", "v1.2.3/", "vv1.2.3", "v1.2.3\n"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsVersionFolderName(name));
  }
}

// A folder is read in no fixed order, so the names are sorted before they are compared.
std::vector<std::string> SortedEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RemoveOldVersionsTest, RemovesOnlyVersionEntriesOfTheInstallerFolder) {
  TempDir dir;
  const std::string folder = dir / "installer2";
  WriteFile(folder + "/installer2_darwin", "bin");
  WriteFile(folder + "/v2.3.0/installer2_v2.3.0_darwin_amd64", "bin");
  WriteFile(folder + "/v2.3.0/docs/readme.md", "doc");
  WriteFile(folder + "/v2.4.0-beta/installer2_darwin", "beta");
  WriteFile(folder + "/v10.0.1/installer2_darwin", "ten");
  WriteFile(folder + "/vx.1.2/keep", "x");
  WriteFile(folder + "/v1.0.0", "a file named like a version");
  // A link named like a version that points out of the folder: the link goes, its target stays.
  WriteFile(dir / "outside/v9.9.9/precious", "kept");
  fs::create_directory_symlink(dir / "outside/v9.9.9", folder + "/v9.9.9");

  httpserver::testing::ScopedLogCapture log;
  InFolder(folder, [] { RemoveOldVersions(); });

  // The plain file and the link named like versions are gone along with the folders, so the name
  // decides and not the kind of entry. v2.4.0-beta and vx.1.2 do not have the exact form and stay.
  EXPECT_EQ(SortedEntries(folder),
            (std::vector<std::string>{"installer2_darwin", "v2.4.0-beta", "vx.1.2"}));
  EXPECT_EQ(ReadFile(folder + "/v2.4.0-beta/installer2_darwin"), "beta");
  EXPECT_EQ(ReadFile(dir / "outside/v9.9.9/precious"), "kept");
  for (const char* name : {"v2.3.0", "v10.0.1", "v1.0.0", "v9.9.9"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(log->CountContaining(log::Level::Info, std::string(name) + " removed"), 1);
  }
  EXPECT_EQ(log->CountPlain(log::Level::Debug, {"removeOldVersions - started"}), 1);
  EXPECT_EQ(log->CountPlain(log::Level::Debug, {"removeOldVersions - stoped"}), 1);
  EXPECT_EQ(log->CountContaining(log::Level::Info, "can't be removed"), 0);
}

TEST(RemoveOldVersionsTest, AFailedRemovalIsLoggedAndTheOthersGoOn) {
  TempDir dir;
  const std::string folder = dir / "Installer2";
  WriteFile(folder + "/v1.0.1/file", "y");
  // v1.0.0 cannot go: as the superuser it is a mount point (busy), otherwise a folder whose
  // entries cannot be removed.
  std::optional<TmpfsMount> mount;
  // Permission bits do not stop the superuser, so the locked folder of the other branch would
  // simply be removed.
  if (::geteuid() == 0) {
    mount.emplace(folder + "/v1.0.0", "1m");
    if (!mount->mounted()) GTEST_SKIP() << "no tmpfs: " << mount->why();
    WriteFile(folder + "/v1.0.0/file", "x");
  } else {
    WriteFile(folder + "/v1.0.0/locked/file", "x");
    // Mode 0500 lets the folder be listed and entered, but without write permission the file in it
    // cannot be deleted.
    fs::permissions(folder + "/v1.0.0/locked", fs::perms(0500));
  }
  httpserver::testing::ScopedLogCapture log;
  InFolder(folder, [] { RemoveOldVersions(); });
  // Gives the write permission back, without which the leftover file could not be cleared away
  // after the test.
  if (!mount) fs::permissions(folder + "/v1.0.0/locked", fs::perms(0700));
  EXPECT_TRUE(fs::exists(folder + "/v1.0.0"));
  EXPECT_FALSE(fs::exists(folder + "/v1.0.1"));
  // The reason after the colon is left open, as it differs between a busy mount and a locked
  // folder.
  EXPECT_EQ(log->CountContaining(log::Level::Info, "v1.0.0 can't be removed, error: "), 1);
  EXPECT_EQ(log->CountContaining(log::Level::Info, "v1.0.1 removed"), 1);
}

TEST(RemoveOldVersionsTest, RemovesNothingOutsideTheInstallerFolder) {
  TempDir dir;
  // The second name begins like the installer's folder, which shows that the whole name has to
  // match and not its start.
  for (const char* name : {"service", "installer2-copy"}) {
    SCOPED_TRACE(name);
    const std::string folder = dir / name;
    WriteFile(folder + "/v1.2.3/file", "someone's");
    WriteFile(folder + "/v1.2.4", "someone's");
    httpserver::testing::ScopedLogCapture log;
    InFolder(folder, [] { RemoveOldVersions(); });
    EXPECT_EQ(SortedEntries(folder), (std::vector<std::string>{"v1.2.3", "v1.2.4"}));
    EXPECT_EQ(log->CountPlain(log::Level::Debug, {"removeOldVersions - started"}), 1);
    EXPECT_EQ(log->CountPlain(log::Level::Debug, {"removeOldVersions - stoped"}), 1);
    // Just the start and end messages: no entry was even reported as removed or as failing.
    EXPECT_EQ(log->lines().size(), 2u);
  }
}

}  // namespace
}  // namespace tarvo::services
