/*
 * Checks the link, download, replace and self-update steps for the installer binary against
 * temporary folders that play the source and the installed location. A source keeps the binary
 * under a test or a production subfolder, picked by the boolean argument. DownloadInstaller hands
 * back a file in a folder of its own, so the tests that receive one delete that parent folder.
 * Self update chains the download with the replacement, and its tests compare inode numbers,
 * because content alone cannot tell an untouched file from one swapped for an equal copy.
 */
#include "core/buildinst/installer_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/buildinst/checksum.h"
#include "testutil/mirror_server.h"
#include "testutil/tempdir.h"

namespace tarvo::buildinst {
namespace {

using tarvo::testing::MirrorServer;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

// The mask drops the file type bits that st_mode also carries and keeps permission, setuid, setgid
// and sticky bits, so the result compares directly with a value such as 0751.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

TEST(InstallerPackageTest, FileNameAndLink) {
  build::Settings s;
  s.PublicBucketUrl = "https://public.example";
  EXPECT_EQ(InstallerBinaryFileInSource(), "installer2_darwin");
  // An empty source, an s3 address and an http address all end at the public bucket URL; the host
  // in the http row does not reach the link. Just the plain folder path becomes the base itself.
  struct Case {
    const char* source;
    bool production;
    const char* want;
  } cases[] = {
      {"", true, "https://public.example/production/f"},
      {"s3://bucket", false, "https://public.example/test/f"},
      {"http://127.0.0.1:1/bucket", true, "https://public.example/production/f"},
      {"/srv/repo", false, "/srv/repo/test/f"},
      {"/srv/repo", true, "/srv/repo/production/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(GetLink(s.PublicBucketUrl, "f", c.source, c.production), c.want);
  }
}

TEST(InstallerPackageTest, LocalSourceIsCopiedWithoutAChecksum) {
  TempDir repo;
  WriteFile(repo / "test/installer2_darwin", "new installer");
  // The tag "ignored" is no checksum of the content, so success shows that a folder source is
  // copied without comparing it.
  auto path = DownloadInstaller(Context(), build::Settings(), repo.path(), "ignored", false);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(ReadFile(*path), "new installer");
  EXPECT_EQ(std::filesystem::path(*path).filename(), "installer2_darwin");
  EXPECT_TRUE(
      std::filesystem::path(*path).parent_path().filename().string().starts_with("installer"));
  std::filesystem::remove_all(std::filesystem::path(*path).parent_path());

  // The binary exists under test but the flag now asks for production, so opening the source file
  // fails.
  auto missing = DownloadInstaller(Context(), build::Settings(), repo.path(), "", true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("error downloading a new file: open source file "))
      << missing.error().text();
}

TEST(InstallerPackageTest, UrlDownloadIsCheckedAgainstTheGivenTag) {
  TempDir repo;
  WriteFile(repo / "production/installer2_darwin", std::string(9 << 20, 'i'));
  MirrorServer mirror(repo.path());
  build::Settings s;
  s.PublicBucketUrl = mirror.url();
  auto tag = GetS3MultipartMD5Sum(repo / "production/installer2_darwin");
  ASSERT_TRUE(tag);

  // The bucket named here plays no part in the transfer: the bytes come from the mirror set as
  // PublicBucketUrl, and the tag was computed from the file it serves.
  auto good = DownloadInstaller(Context(), s, "s3://any-bucket", *tag, true);
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(ReadFile(*good), ReadFile(repo / "production/installer2_darwin"));
  std::filesystem::remove_all(std::filesystem::path(*good).parent_path());

  auto bad = DownloadInstaller(Context(), s, "", "abc-1", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "download error, source checksum:abc-1, the checksum of the "
            "downloaded file:" +
                *tag);
}

TEST(InstallerPackageTest, ReplaceExecutableKeepsTheModeAndCleansUp) {
  TempDir dir;
  std::string dst = dir / "installer2_darwin";
  std::string src = dir / "downloaded";
  WriteFile(dst, "old");
  ::chmod(dst.c_str(), 0751);
  WriteFile(src, "new");
  ASSERT_TRUE(ReplaceExecutable(dst, src).ok());
  EXPECT_EQ(ReadFile(dst), "new");
  // The old file's unusual 0751 must come through the swap, which shows the mode is taken from the
  // replaced file.
  EXPECT_EQ(ModeOf(dst), 0751u);
  EXPECT_FALSE(std::filesystem::exists(dst + ".new"));
  EXPECT_FALSE(std::filesystem::exists(dst + ".old"));
  EXPECT_FALSE(std::filesystem::exists(src));
}

TEST(InstallerPackageTest, ReplaceExecutableLeavesTheDestinationWhenTheSourceIsMissing) {
  TempDir dir;
  std::string dst = dir / "installer2_darwin";
  WriteFile(dst, "old");
  // A failed replacement must leave the old binary in place under its own name, with no backup
  // beside it.
  EXPECT_FALSE(ReplaceExecutable(dst, dir / "missing").ok());
  EXPECT_EQ(ReadFile(dst), "old");
  EXPECT_FALSE(std::filesystem::exists(dst + ".old"));
}

TEST(InstallerPackageTest, SelfUpdateReplacesOnlyADifferentFile) {
  TempDir repo, bin;
  std::string exe = bin / "installer2_darwin";
  WriteFile(exe, "same");
  ::chmod(exe.c_str(), 0755);
  WriteFile(repo / "test/installer2_darwin", "same");
  // Taken before the update, since a replacement by rename would put another inode at the same
  // path even with identical bytes.
  ino_t before = InodeOf(exe);
  ASSERT_TRUE(SelfUpdateExecutable(Context(), build::Settings(), exe, repo.path(), false, "").ok());
  EXPECT_EQ(InodeOf(exe), before);  // equal: nothing replaced

  WriteFile(repo / "test/installer2_darwin", "newer");
  ASSERT_TRUE(SelfUpdateExecutable(Context(), build::Settings(), exe, repo.path(), false, "").ok());
  EXPECT_EQ(ReadFile(exe), "newer");
  EXPECT_EQ(ModeOf(exe), 0755u);

  Status err = SelfUpdateExecutable(Context(), build::Settings(), exe, repo / "none", false, "");
  ASSERT_FALSE(err.ok());
  // The download prefix appears twice because the self update wraps an error that already begins
  // with it.
  EXPECT_TRUE(
      ErrorOf(err).text().starts_with("selfupdate, error downloading a new file: error downloading "
                                      "a new file: "))
      << ErrorOf(err).text();
}

TEST(InstallerPackageTest, SelfUpdateOfTheRunningExecutableWithTheSameFileChangesNothing) {
  // SelfUpdate gets no target path and works on the running program, which here is the test
  // binary. The source therefore has to hold an exact copy, or the test would replace its own
  // executable.
  auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
  TempDir repo;
  std::filesystem::create_directories(repo / "production");
  std::filesystem::copy_file(exe, repo / "production/installer2_darwin");
  ino_t before = InodeOf(exe);
  EXPECT_TRUE(SelfUpdate(Context(), build::Settings{}, repo.path(), true, "").ok());
  EXPECT_EQ(InodeOf(exe), before);
}

}  // namespace
}  // namespace tarvo::buildinst
