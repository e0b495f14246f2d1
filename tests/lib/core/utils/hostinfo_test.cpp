/*
 * Checks how HostInfo turns a source's answer into a host record or a wrapped error. A source with
 * a preset answer covers the wrapping alone, then LinuxHostInfoSource reads a made-up file tree
 * under a temporary root, so its parsing can be tested without the real system files. The last
 * test runs the default source and compares it with what uname and gethostname report on the
 * running machine.
 */
#include "lib/core/utils/hostinfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil/tempdir.h"

namespace tarvo::utils {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Stands in for a platform whose answer the test chooses.
class FixedSource : public HostInfoSource {
 public:
  // The answer has three forms: an error, an empty optional for a platform that had nothing to
  // say, and a filled record.
  explicit FixedSource(Result<std::optional<HostInfoStat>> answer) : answer_(std::move(answer)) {}
  Result<std::optional<HostInfoStat>> Query() const override { return answer_; }

 private:
  Result<std::optional<HostInfoStat>> answer_;
};

TEST(HostInfoTest, WrapsPlatformFailures) {
  const Error platform = Error::New("open /proc/stat: permission denied");
  struct Case {
    const char* name;
    Result<std::optional<HostInfoStat>> answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"platform error", Fail(platform),
       "getting information error: open /proc/stat: permission denied"},
      {"nothing", std::optional<HostInfoStat>(), "getting information error: empty response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = HostInfo(FixedSource(c.answer));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().text(), c.want);
  }
  // Wrapping adds text in front but must keep the cause, so that callers can still match the
  // platform error with Is.
  EXPECT_TRUE(HostInfo(FixedSource(Fail(platform))).error().Is(platform));
}

TEST(HostInfoTest, PassesThePlatformRecord) {
  HostInfoStat stat;
  stat.Hostname = "pos-17";
  stat.HostID = "ABCD-1";
  stat.BootTime = 42;
  auto info = HostInfo(FixedSource(std::optional<HostInfoStat>(stat)));
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->Hostname, "pos-17");
  EXPECT_EQ(info->HostID, "ABCD-1");
  EXPECT_EQ(info->BootTime, 42u);
}

// Each row is a small file tree. A 32-digit machine id is regrouped 8-4-4-4-12 with dashes, while
// "short-id" is passed on as it is. The firmware UUID comes before the machine id, but a blank one
// is passed over. Missing os-release or id files give empty fields and no error.
TEST(LinuxHostInfoSourceTest, ReadsFilesUnderRoot) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string platform;
    std::string version;
    std::string host_id;
    std::uint64_t boot_time;
  };
  // The btime line sits between others, so the reader has to find it by name and not by position.
  const std::string stat = "cpu  1 2 3\nintr 5\nbtime 1712345678\nprocesses 9\n";
  const std::vector<Case> cases = {
      {"machine id as uuid",
       {{"etc/os-release",
         "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"
         "VERSION_ID=\"12\"\n"},
        {"etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n"},
        {"proc/stat", stat}},
       "debian",
       "12",
       "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4",
       1712345678},
      {"firmware uuid first",
       {{"usr/lib/os-release", "ID='ubuntu'\nVERSION_ID='22.04'\n"},
        {"sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510-8052-B4C04F384833\n"},
        {"etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n"},
        {"proc/stat", "btime 7\n"}},
       "ubuntu",
       "22.04",
       "4C4C4544-0042-3510-8052-B4C04F384833",
       7},
      {"odd machine id kept, no os-release",
       {{"sys/class/dmi/id/product_uuid", "  \n"},
        {"etc/machine-id", "short-id\n"},
        {"proc/stat", stat}},
       "",
       "",
       "short-id",
       1712345678},
      {"no host id", {{"proc/stat", stat}}, "", "", "", 1712345678},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each row keeps files of an earlier row from supplying a value that this row
    // expects to be absent.
    TempDir root;
    for (const auto& [path, content] : c.files) WriteFile(root / path, content);
    auto info = HostInfo(LinuxHostInfoSource(root.path()));
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->Platform, c.platform);
    EXPECT_EQ(info->PlatformVersion, c.version);
    EXPECT_EQ(info->HostID, c.host_id);
    EXPECT_EQ(info->BootTime, c.boot_time);
    EXPECT_EQ(info->OS, "linux");
  }
}

// Unlike the other files, proc/stat is mandatory. "btimex 5" shows that the key must match as a
// whole word, and "btime 12x" that a partly numeric value counts as not found.
TEST(LinuxHostInfoSourceTest, BootTimeIsRequired) {
  struct Case {
    const char* name;
    // No value means the file is not created, which differs from a file without the wanted line.
    std::optional<std::string> stat;
    std::string want_suffix;
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, "/proc/stat: no such file or directory"},
      {"no btime line", "cpu 1 2\nbtimex 5\n", "could not find btime in "},
      {"bad number", "btime 12x\n", "could not find btime in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    WriteFile(root / "etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    if (c.stat) WriteFile(root / "proc/stat", *c.stat);
    auto info = HostInfo(LinuxHostInfoSource(root.path()));
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().text().starts_with("getting information error: "))
        << info.error().text();
    // The text is searched for anywhere in the message, because the temporary root's path changes
    // from run to run and stands next to the fixed words.
    EXPECT_NE(info.error().text().find(c.want_suffix), std::string::npos) << info.error().text();
  }
}

TEST(LinuxHostInfoSourceTest, DescribesThisMachine) {
  auto info = HostInfo();
  ASSERT_TRUE(info) << info.error().text();
  struct utsname uts {};
  ASSERT_EQ(uname(&uts), 0);
  // The buffer starts zeroed and gethostname gets one byte less than its size, so the name is
  // terminated even if it is cut off.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(info->Hostname, host);
  EXPECT_EQ(info->OS, "linux");
  EXPECT_EQ(info->KernelVersion, uts.release);
  EXPECT_EQ(info->KernelArch, uts.machine);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The exact boot time is not known here, so it is only bounded: after the epoch and not later
  // than now.
  EXPECT_GT(info->BootTime, 0u);
  EXPECT_LE(info->BootTime, static_cast<std::uint64_t>(now));
  // A host id can be demanded only where the machine has a source for it; minimal containers may
  // lack this file.
  if (std::filesystem::exists("/etc/machine-id")) {
    EXPECT_FALSE(info->HostID.empty());
  }
  EXPECT_NE(info->Describe().find("OS:linux"), std::string::npos) << info->Describe();
}

}  // namespace
}  // namespace tarvo::utils
