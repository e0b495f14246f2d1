/*
 * Checks how a root, a service name and a version become the work folder, binary and config paths,
 * and which error reports a missing piece. Each test builds its folders under a fresh temporary
 * root, laid out as Library/Tarvo, then service, then version.
 */
#include "core/buildinst/paths.h"

#include <gtest/gtest.h>

#include "testutil/tempdir.h"

namespace tarvo::buildinst {
namespace {

using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

class BuildPathsTest : public ::testing::Test {
 protected:
  std::string Root() const { return root_.path(); }
  std::string Base() const { return root_.path() + "/Library/Tarvo"; }
  TempDir root_;
};

// Names compare as text: v1.10.0 comes before v1.9.0 because '1' sorts before '9'. The logs folder
// would sort earlier still, but it is not a version folder and is passed over.
TEST_F(BuildPathsTest, EmptyVersionPicksTheFirstVersionFolderByName) {
  std::filesystem::create_directories(Base() + "/svc/v1.9.0");
  std::filesystem::create_directories(Base() + "/svc/v1.10.0");
  std::filesystem::create_directories(Base() + "/svc/logs");
  EXPECT_EQ(ServicePath(Root(), "svc", ""), Base() + "/svc/v1.10.0");
  // A given version is joined to the path without looking at the disk; no v2.0.0 folder exists
  // here.
  EXPECT_EQ(ServicePath(Root(), "svc", "v2.0.0"), Base() + "/svc/v2.0.0");
  EXPECT_EQ(ServicePath(Root(), "none", ""), "");  // cannot be listed: logged, empty
}

TEST_F(BuildPathsTest, NoVersionFolderGivesThePathDoesNotExistError) {
  std::filesystem::create_directories(Base() + "/svc/logs");
  BuildPaths p(Root(), "svc", "");
  auto dir = p.GetWorkingDir();
  ASSERT_FALSE(dir);
  // The resolved path is empty, which explains the gaps after "exist:" and "stat" in the text.
  EXPECT_EQ(dir.error().text(), "path does not exist: , error; stat : no such file or directory");
}

TEST_F(BuildPathsTest, BinaryAndConfigResolution) {
  std::string work = Base() + "/svc/v1.2.0";
  WriteFile(work + "/svc_v1.2.0_darwin_amd64.jar", "jar");
  WriteFile(work + "/config.json", "{}");
  BuildPaths p(Root(), "svc", "v1.2.0");
  EXPECT_EQ(p.FileName(), "svc_v1.2.0_darwin_amd64");
  // FileName has no extension; the .jar comes from the file found in the work folder.
  EXPECT_EQ(p.GetBinaryName(), "svc_v1.2.0_darwin_amd64.jar");
  EXPECT_EQ(*p.GetExePath(), work + "/svc_v1.2.0_darwin_amd64.jar");
  EXPECT_EQ(*p.GetConfigPath(), work + "/config.json");

  BuildPaths missing(Root(), "svc", "v1.3.0");
  EXPECT_EQ(missing.GetExePath().error().text(), "path does not exist: " + Base() +
                                                     "/svc/v1.3.0, error; stat " + Base() +
                                                     "/svc/v1.3.0: no such file or directory");
  std::filesystem::create_directories(Base() + "/svc/v1.4.0");
  BuildPaths empty(Root(), "svc", "v1.4.0");
  EXPECT_EQ(empty.GetExePath().error().text(), "binary file does not exist in the work directory");
  EXPECT_FALSE(empty.GetConfigPath());

  // The installer has no version level, and its path is returned although nothing was created
  // there.
  BuildPaths self(Root(), "installer2", "");
  EXPECT_EQ(*self.GetExePath(), Base() + "/installer2/installer2_darwin");
  EXPECT_EQ(self.FileName(), "installer2_darwin");
}

}  // namespace
}  // namespace tarvo::buildinst
