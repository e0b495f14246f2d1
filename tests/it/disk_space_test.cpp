// The free-space check before a download, with real sample builds: on a file system too small
// for the build (a tmpfs, where mounting is permitted) and, on any machine, with a margin
// larger than any disk. A refused download writes nothing and answers "not enough disk
// space: need N, have M".
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <regex>

#include "it/manager_fixture.h"
#include "lib/core/build/settings.h"
#include "services/installer_service.h"
#include "testutil/mirror_server.h"
#include "testutil/process.h"
#include "testutil/tmpfs_mount.h"

namespace tarvo::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kName[] = "sample-ms";

std::uint64_t UnpackedBytes(const std::string& archive) {
  int code = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  EXPECT_NE(z, nullptr) << archive;
  if (z == nullptr) return 0;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    EXPECT_EQ(zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st), 0);
    total += st.size;
  }
  zip_discard(z);
  return total;
}

std::uint64_t TreeBytes(const std::string& folder) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file() && !e.is_symlink()) total += e.file_size();
  }
  return total;
}

std::uint64_t Available(const std::string& path) {
  struct statvfs st {};
  EXPECT_EQ(::statvfs(path.c_str(), &st), 0) << path;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

class DiskSpaceTest : public testing::ManagerFixture {
 protected:
  void SetSpace(const std::string& check, const std::string& margin) {
    build::Settings s = settings_;
    s.DiskSpaceCheck = check;
    s.DiskSpaceMarginBytes = margin;
    UseSettings(s);
  }
  std::string Archive(const std::string& version) const {
    return kBuild + "/sample-repository/test/builds/sample-ms/" + version +
           "/darwin/amd64/sample-ms_" + version + "_darwin_amd64.zip";
  }
  // The build's need: its archive and what it unpacks to.
  std::uint64_t BuildBytes(const std::string& version) const {
    return fs::file_size(Archive(version)) + UnpackedBytes(Archive(version));
  }
  // Checks "not enough disk space: need N, have M": N exactly, M near `have` (within a few
  // pages: a change record took one while the check ran).
  static void ExpectShort(const std::string& text, std::uint64_t need, std::uint64_t have_about) {
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(text, m, std::regex("not enough disk space: need (\\d+), have (\\d+)$")))
        << text;
    EXPECT_EQ(m[1].str(), std::to_string(need));
    const std::uint64_t have = std::stoull(m[2].str());
    EXPECT_LE(have > have_about ? have - have_about : have_about - have, 64u * 1024)
        << have << " vs " << have_about;
    EXPECT_LT(have, need);
  }
  std::string Base() const { return root_.path() + "/Library/Tarvo"; }
};

TEST_F(DiskSpaceTest, AMarginBeyondAnyDiskRefusesTheDownloadAndWritesNothing) {
  const std::uint64_t margin = std::uint64_t{1} << 62;
  struct Case {
    const char* what;
    const char* check;
    bool refused;
  } cases[] = {{"check on", "1", true}, {"check off", "0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetSpace(c.check, std::to_string(margin));
    fs::create_directories(Base());
    auto reply = svc_->Download(Context(), Request(kName, "v1.0.0"));
    ASSERT_TRUE(reply);
    if (!c.refused) {
      EXPECT_EQ(reply->Message, "sample-ms version v1.0.0 was downloaded");
      EXPECT_TRUE(fs::exists(Dir(kName, "v1.0.0") + "/sample-ms_v1.0.0_darwin_amd64"));
      continue;
    }
    EXPECT_EQ(reply->Status, "FAIL");
    EXPECT_TRUE(
        reply->Message.starts_with("sample-ms v1.0.0 unable to download zip file: "
                                   "not enough disk space: need "))
        << reply->Message;
    ExpectShort(reply->Message, BuildBytes("v1.0.0") + margin, Available(Base()));
    EXPECT_FALSE(fs::exists(Base() + "/sample-ms"));
  }
}

TEST_F(DiskSpaceTest, ASmallFileSystemRefusesAnUpdateThatWouldNotFitWithItsUndo) {
  // 8 MiB: one build downloads (archive and unpacked files), a second one beside the first
  // and room to bring the first back do not.
  testing::TmpfsMount small(Base(), "8m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.why();
  SetSpace("1", "0");
  auto downloaded = svc_->Download(Context(), Request(kName, "v1.0.0"));
  ASSERT_TRUE(downloaded);
  ASSERT_EQ(downloaded->Status, "OK") << downloaded->Message;
  int port = testing::FreeLoopbackPort();
  testing::WriteFile(Dir(kName, "v1.0.0") + "/config.json",
                     "{\"Port\": " + std::to_string(port) + "}");
  ASSERT_EQ(svc_->Install(Context(), Request(kName, "v1.0.0"))->Status, "OK");
  ASSERT_TRUE(testing::WaitForPort(port, 15s));
  const std::uint64_t current = TreeBytes(Dir(kName, "v1.0.0"));

  auto updated = svc_->Update(Context(), Request(kName, "v1.1.0"));
  ASSERT_FALSE(updated);
  ExpectShort(updated.error().text(), BuildBytes("v1.1.0") + current, Available(Base()));
  EXPECT_TRUE(updated.error().text().starts_with("not enough disk space: "));
  // Nothing of the new version was written; the old one runs on.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(Base() + "/sample-ms")) {
    entries.push_back(e.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{"v1.0.0"});
  EXPECT_TRUE(testing::CanConnect(port));
  auto status = svc_->Status(Context(), Request(kName, "v1.0.0"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Message, "StatusRunning");
  ASSERT_EQ(svc_->Remove(Context(), Request(kName, "v1.0.0"))->Status, "OK");
}

TEST_F(DiskSpaceTest, OverHttpTheUnpackedSizeIsCheckedOnceTheArchiveIsThere) {
  // 3 MiB: the archive (about 1.3 MB, as listed) fits; what it unpacks to (about 4.3 MB) does
  // not, which only the downloaded archive's directory tells.
  testing::TmpfsMount small(Base(), "3m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.why();
  SetSpace("1", "0");
  testing::MirrorServer mirror(kBuild + "/sample-repository");
  ASSERT_GT(mirror.port(), 0);
  cfg_->GetSdkConfig()->Source = mirror.url();

  const std::uint64_t before = Available(Base());
  auto reply = svc_->Download(Context(), Request(kName, "v1.0.0"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, "FAIL");
  // Checked with the archive on the disk: the need is what unpacking adds, and the archive's
  // room is gone from what the file system has.
  ExpectShort(reply->Message, UnpackedBytes(Archive("v1.0.0")),
              before - fs::file_size(Archive("v1.0.0")));
  EXPECT_TRUE(reply->Message.starts_with(
      "sample-ms v1.0.0 unable to download zip file: not enough disk space: need "))
      << reply->Message;
  EXPECT_FALSE(fs::exists(Base() + "/sample-ms"));
  EXPECT_EQ(Available(Base()), before);
}

}  // namespace
}  // namespace tarvo::services
