#include "services/self_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testutil/tempdir.h"

namespace tarvo::services {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(UpdateFileTest, TakesTheSourceContentWithTheDestinationModeAndRemovesTheSource) {
  TempDir dir;
  WriteFile(dir / "installer2_darwin", "old binary");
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
  ASSERT_TRUE(UpdateFile(dir / "dest", dir / "src", nullptr).ok());
  EXPECT_EQ(ReadFile(dir / "dest"), "new");
}

// Runs `body` with the working folder set to `folder`, and restores it.
template <typename F>
void InFolder(const std::string& folder, F body) {
  auto saved = fs::current_path();
  fs::current_path(folder);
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
  InFolder(folder, [] { ASSERT_TRUE(DeleteOldInstaller().ok()); });
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"v2.3.0"});
  EXPECT_TRUE(fs::exists(folder + "/v2.3.0/installer2_v2.3.0_darwin_amd64"));
}

TEST(DeleteOldInstallerTest, RemovesNothingOutsideOldInstallerMode) {
  TempDir dir;
  const std::string folder = dir / "installer3";
  WriteFile(folder + "/config.json", "{}");
  InFolder(folder, [] { ASSERT_TRUE(DeleteOldInstaller().ok()); });
  EXPECT_TRUE(fs::exists(folder + "/config.json"));
}

}  // namespace
}  // namespace tarvo::services
