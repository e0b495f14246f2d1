/*
 * Runs the file helpers against real temporary folders: each test builds a small tree, calls a
 * helper and reads back what is on disk. MoveFiles and CopyConfig take the destination before the
 * source, so swapped arguments would still compile. SaveLogs takes the base folder first and files
 * logs under it by service and version. Several tests compare error texts, so rewording a message
 * breaks them.
 */
#include "services/file_steps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testutil/tempdir.h"

namespace tarvo::services {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

TEST(MoveFilesTest, MovesEveryEntryAndToleratesAMissingSource) {
  TempDir dir;
  WriteFile(dir / "src/a.log", "a");
  WriteFile(dir / "src/sub/b.log", "b");
  ASSERT_TRUE(MoveFiles(dir / "dst", dir / "src").ok());
  EXPECT_EQ(ReadFile(dir / "dst/a.log"), "a");
  EXPECT_EQ(ReadFile(dir / "dst/sub/b.log"), "b");
  EXPECT_TRUE(fs::is_empty(dir / "src"));

  // A missing source counts as success, yet the destination folder is still created.
  ASSERT_TRUE(MoveFiles(dir / "fresh", dir / "missing").ok());
  EXPECT_TRUE(fs::is_directory(dir / "fresh"));

  // Only the last path level is created: `no` does not exist, so making `no/parent` fails. The
  // source still exists, though empty, so the error comes from the destination.
  Status err = MoveFiles(dir / "no/parent", dir / "src");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(ErrorOf(err).text(), "error creating directory " + (dir / "no/parent") + ": mkdir " +
                                     (dir / "no/parent") + ": no such file or directory");
}

TEST(MoveFilesTest, OneFailedMoveDoesNotStopTheOthers) {
  TempDir dir;
  WriteFile(dir / "src/a", "a");
  WriteFile(dir / "src/b/inner", "x");
  WriteFile(dir / "src/c", "c");
  WriteFile(dir / "dst/b/occupied", "y");  // a folder that is not empty cannot be replaced
  Status err = MoveFiles(dir / "dst", dir / "src");
  ASSERT_FALSE(err.ok());
  // Only the start is compared, because the system's reason for refusing to replace a filled
  // folder can differ between platforms.
  EXPECT_TRUE(ErrorOf(err).text().starts_with("error moving file from " + (dir / "src/b") + " to " +
                                              (dir / "dst/b") + ": "))
      << ErrorOf(err).text();
  // Directory order is unspecified, so both neighbours of `b` are checked; whichever comes after
  // the failure must still have moved.
  EXPECT_EQ(ReadFile(dir / "dst/a"), "a");
  EXPECT_EQ(ReadFile(dir / "dst/c"), "c");
}

TEST(GetLogDirTest, PrefersLogsThenLog) {
  TempDir dir;
  // The result is a name with a leading slash, not a full path, and `/logs` is also the answer
  // when neither folder exists.
  EXPECT_EQ(GetLogDir(dir.path()), "/logs");
  fs::create_directories(dir / "log");
  EXPECT_EQ(GetLogDir(dir.path()), "/log");
  fs::create_directories(dir / "logs");
  EXPECT_EQ(GetLogDir(dir.path()), "/logs");
}

TEST(CopyConfigTest, LeavesExactlyTheSourceContent) {
  TempDir dir;
  WriteFile(dir / "old.json", "{\"Port\": 1}");
  // Longer than the source on purpose: writing over it without truncating would leave the old tail
  // behind.
  WriteFile(dir / "new.json", "{\"Port\": 2, \"much\": \"longer text than the source\"}");
  ASSERT_TRUE(CopyConfig(dir / "new.json", dir / "old.json").ok());
  EXPECT_EQ(ReadFile(dir / "new.json"), "{\"Port\": 1}");
  ASSERT_TRUE(CopyConfig(dir / "created.json", dir / "old.json").ok());
  EXPECT_EQ(ReadFile(dir / "created.json"), "{\"Port\": 1}");

  Status err = CopyConfig(dir / "new.json", dir / "missing.json");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(ErrorOf(err).text(), "open source file error: open " + (dir / "missing.json") +
                                     ": no such file or directory");
  // A source that cannot be opened must leave the destination's earlier content intact.
  EXPECT_EQ(ReadFile(dir / "new.json"), "{\"Port\": 1}");
}

TEST(SaveLogsTest, MovesTheLogsBelowOldLogs) {
  TempDir root;
  std::string version_folder = root / "Library/Tarvo/a-ms/v1.0.0";
  WriteFile(version_folder + "/logs/out.log", "line");
  ASSERT_TRUE(SaveLogs(root.path(), "a-ms", "v1.0.0", version_folder).ok());
  std::string saved_root = root / "Library/Tarvo/old.logs/a-ms/v1.0.0";
  // The last folder's name is not known beforehand, so it is found by listing.
  auto stamps = std::vector<fs::path>(fs::directory_iterator(saved_root), fs::directory_iterator());
  ASSERT_EQ(stamps.size(), 1u);
  std::string stamp = stamps[0].filename().string();
  EXPECT_EQ(stamp.size(), 14u);
  EXPECT_TRUE(std::all_of(stamp.begin(), stamp.end(), ::isdigit)) << stamp;
  EXPECT_EQ(ReadFile(stamps[0].string() + "/out.log"), "line");
  EXPECT_FALSE(fs::exists(version_folder + "/logs/out.log"));
}

TEST(SaveLogsTest, EveryFolderItMakesIs0755WhateverTheMask) {
  TempDir root;
  std::string version_folder = root / "Library/Tarvo/a-ms/v1.0.0";
  WriteFile(version_folder + "/logs/out.log", "line");
  // The mask belongs to the whole process. With 077, a plain mkdir of 0755 would yield 0700. It is
  // restored before any ASSERT, since a failing one returns early and would leak the mask into
  // later tests.
  mode_t saved_mask = ::umask(077);
  Status err = SaveLogs(root.path(), "a-ms", "v1.0.0", version_folder);
  ::umask(saved_mask);
  ASSERT_TRUE(err.ok());
  const std::string saved = root / "Library/Tarvo/old.logs";
  auto stamps = std::vector<fs::path>(fs::directory_iterator(saved + "/a-ms/v1.0.0"),
                                      fs::directory_iterator());
  ASSERT_EQ(stamps.size(), 1u);
  for (const std::string& folder :
       {saved, saved + "/a-ms", saved + "/a-ms/v1.0.0", stamps[0].string()}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0755));
  }
}

TEST(SaveLogsTest, AVersionFolderWithoutLogsLeavesNothing) {
  TempDir root;
  std::string version_folder = root / "Library/Tarvo/a-ms/v1.0.0";
  fs::create_directories(version_folder);
  ASSERT_TRUE(SaveLogs(root.path(), "a-ms", "v1.0.0", version_folder).ok());
  EXPECT_FALSE(fs::exists(root / "Library/Tarvo/old.logs"));
}

TEST(CleanServiceDirTest, KeepsTheHighestOtherVersion) {
  // Version folders are removed only inside a service folder below the base folder.
  TempDir root;
  const fs::path dir = fs::path(root.path()) / "Library/Tarvo/a-ms";
  // As text, v1.10.0 sorts before v1.9.0; compared by number it ranks above it. `logs` is no
  // version, so it is neither listed nor removed.
  for (const char* v : {"v1.0.0", "v1.10.0", "v1.9.0", "v2.0.0", "logs"}) {
    fs::create_directories(dir / v);
  }
  auto others = DetectOtherVersions(dir.string(), "v2.0.0");
  ASSERT_TRUE(others);
  EXPECT_EQ(*others, (std::vector<std::string>{"v1.0.0", "v1.9.0", "v1.10.0"}));
  // v2.0.0 is the version to spare, and v1.10.0 is the highest of the rest, so just v1.0.0 and
  // v1.9.0 go.
  auto kept = CleanServiceDir(root.path(), dir.string(), "v2.0.0");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "v1.10.0");
  EXPECT_FALSE(fs::exists(dir / "v1.0.0"));
  EXPECT_FALSE(fs::exists(dir / "v1.9.0"));
  EXPECT_TRUE(fs::exists(dir / "v1.10.0"));
  EXPECT_TRUE(fs::exists(dir / "v2.0.0"));
  EXPECT_TRUE(fs::exists(dir / "logs"));

  TempDir only;
  fs::create_directories(only / "v2.0.0");
  // With no other version present, the result is an error rather than an empty name.
  auto none = CleanServiceDir(root.path(), only.path(), "v2.0.0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no service folder found");
  EXPECT_FALSE(DetectOtherVersions(only / "missing", ""));
}

}  // namespace
}  // namespace tarvo::services
