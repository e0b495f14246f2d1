/*
 * Checks how a service description becomes a launchd property list, and how that list is
 * installed, updated and queried. The tests build a description with NewServiceInfo, and
 * MakeConfig turns it into the config that RenderPlist, PlatformInstall and PlatformStatus take,
 * while UpdateServiceFile takes the description itself. Tests that write files use a TempDir as
 * the root, so the plist lands under that folder and not in the machine's own
 * /Library/LaunchDaemons. An update needs a plist that an install has already put in place.
 */
#include "core/installer/launchd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil/tempdir.h"

namespace tarvo::installer {
namespace {

using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

// A path that can't be executed: the test that uses it fails at the exec step and leaves the
// machine's launchd alone.
constexpr const char* kNoLaunchctl = "/nonexistent/launchctl";

// An ordinary service gets a KeepAlive dictionary with Crashed set, which asks launchd to restart
// it after a crash, and RunAtLoad true. The whole text is compared, so a change in key order,
// quote style or tab count fails here. The description "d" and the version "v2.4.1" leave no trace
// in the output.
TEST(LaunchdTest, ManagedServiceFile) {
  auto info =
      NewServiceInfo("/", "logger-ms", "", "d", "/Library/Tarvo/logger-ms/v1.0.0",
                     "/Library/Tarvo/logger-ms/v1.0.0/logger-ms_v1.0.0_darwin_amd64", "v2.4.1");
  EXPECT_EQ(RenderPlist(MakeConfig(info)),
            "<?xml version='1.0' encoding='UTF-8'?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version='1.0'>\n<dict>\n"
            "\t<key>Label</key>\n\t<string>com.Tarvo.logger-ms</string>\n"
            "\t<key>ProgramArguments</key>\n\t<array>\n"
            "\t\t<string>/Library/Tarvo/logger-ms/v1.0.0/logger-ms_v1.0.0_darwin_amd64</string>\n"
            "\t</array>\n"
            "\t<key>WorkingDirectory</key>\n\t\t<string>/Library/Tarvo/logger-ms/v1.0.0</string>\n"
            "\t<key>SessionCreate</key>\n\t<false/>\n"
            "\t<key>KeepAlive</key>\n\t<dict>\n\t\t<key>Crashed</key>\n\t\t<true/>\n\t</dict>\n"
            "\t<key>RunAtLoad</key>\n\t<true/>\n"
            "\t<key>Disabled</key>\n\t<false/>\n"
            "\t<key>StandardOutPath</key>\n\t<string>/usr/local/var/log/"
            "com.Tarvo.logger-ms.out.log</string>\n"
            "\t<key>StandardErrorPath</key>\n\t<string>/usr/local/var/log/"
            "com.Tarvo.logger-ms.err.log</string>\n"
            "</dict>\n</plist>\n");
}

// The installer's own plist has a different layout from that of a managed service: sorted keys,
// double quotes, logs in /var/log, RunAtLoad false and a plain KeepAlive true, which has launchd
// keep the job running however it ends. The trailing "/" of the work folder is kept as given.
TEST(LaunchdTest, InstallerFileKeepsItAlive) {
  auto info = NewServiceInfo("/", "installer2", "", "x", "/Library/Tarvo/installer2/",
                             "/Library/Tarvo/installer2/installer2_darwin", "v2.4.1");
  EXPECT_EQ(
      RenderPlist(MakeConfig(info)),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>Disabled</key>\n\t<false/>\n"
      "\t<key>KeepAlive</key>\n\t<true/>\n"
      "\t<key>Label</key>\n\t<string>com.Tarvo.installer2</string>\n"
      "\t<key>ProgramArguments</key>\n\t<array>\n"
      "\t\t<string>/Library/Tarvo/installer2/installer2_darwin</string>\n\t</array>\n"
      "\t<key>RunAtLoad</key>\n\t<false/>\n"
      "\t<key>SessionCreate</key>\n\t<false/>\n"
      "\t<key>StandardErrorPath</key>\n\t<string>/var/log/com.Tarvo.installer2.err.log</string>\n"
      "\t<key>StandardOutPath</key>\n\t<string>/var/log/com.Tarvo.installer2.out.log</string>\n"
      "\t<key>WorkingDirectory</key>\n\t\t<string>/Library/Tarvo/installer2/</string>\n"
      "</dict>\n</plist>\n");
}

// Markup characters must be escaped or the plist would no longer parse: "a&b" becomes "a&amp;b",
// and the two quote characters come out as the numeric forms &#39; and &#34;. A binary that ends
// in ".jar" expands to three program arguments: java, "-jar" and the path.
TEST(LaunchdTest, ValuesAreEscapedAndJarsRunThroughJava) {
  auto info = NewServiceInfo("/", "a&b", "", "", "/w/<v1>", "/w/it's \"x\".jar", "");
  std::string text = RenderPlist(MakeConfig(info));
  EXPECT_NE(text.find("<string>com.Tarvo.a&amp;b</string>"), std::string::npos);
  EXPECT_NE(text.find("\t\t<string>/usr/bin/java</string>\n\t\t<string>-jar</string>\n"
                      "\t\t<string>/w/it&#39;s &#34;x&#34;.jar</string>\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<string>/w/&lt;v1&gt;</string>"), std::string::npos);
}

TEST(LaunchdTest, InstallRefusesAnExistingFileAndWritesNothing) {
  TempDir root;
  auto info = NewServiceInfo(root.path(), "svc", "", "", root.path() + "/Library/Tarvo/svc/v1",
                             "/bin/true", "");
  // Spelled out by hand rather than asked from the description, so the test also fixes where the
  // plist goes below the root.
  std::string path = root.path() + "/Library/LaunchDaemons/com.Tarvo.svc.plist";
  WriteFile(path, "mine");
  Status e = PlatformInstall(MakeConfig(info));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(ErrorOf(e).text(), "Init already exists: " + path);
  EXPECT_EQ(ReadFile(path), "mine");
}

TEST(LaunchdTest, UpdateServiceFileRewritesOnlyTheServiceLines) {
  TempDir root;
  const std::string base = root.path() + "/Library/Tarvo/svc";
  // The file installed here is the starting text that the update must change in two places only:
  // the program path and the working folder.
  auto old_info = NewServiceInfo(root.path(), "svc", "", "", base + "/v1.0.0",
                                 base + "/v1.0.0/svc_v1.0.0_darwin_amd64", "");
  ASSERT_TRUE(PlatformInstall(MakeConfig(old_info)).ok());
  std::string path = old_info.FullPathFileServiceName();
  // A mode other than the 0644 of a fresh install, so the check further down can tell a mode that
  // was carried over from one that was set anew.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  std::string before = ReadFile(path);
  // The binary path is left empty, so the new program line can only be derived from the service
  // name and the work folder: "svc" and "v2.0.0" give svc_v2.0.0_darwin_amd64.
  auto next = NewServiceInfo(root.path(), "svc", "", "", base + "/v2.0.0", "", "");
  ASSERT_TRUE(UpdateServiceFile(next).ok());
  std::string after = ReadFile(path);
  std::string expected = before;
  // Edits the old text into the expected one. The assertion keeps a search that finds nothing from
  // passing unnoticed; it leaves only the lambda, not the test.
  auto replace = [&](const std::string& from, const std::string& to) {
    auto p = expected.find(from);
    ASSERT_NE(p, std::string::npos) << from;
    expected.replace(p, from.size(), to);
  };
  replace("\t\t<string>" + base + "/v1.0.0/svc_v1.0.0_darwin_amd64</string>\n",
          "\t\t<string>" + base + "/v2.0.0/svc_v2.0.0_darwin_amd64</string>\n");
  // The closing tag in the search text matters: the bare folder path is also the beginning of the
  // program path, and the tag limits the match to the working folder line.
  replace("\t\t<string>" + base + "/v1.0.0</string>\n",
          "\t\t<string>" + base + "/v2.0.0</string>\n");
  EXPECT_EQ(after, expected);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // No plist exists under this name, and an update doesn't create one. Only the start of the
  // message is compared, since the rest depends on the system.
  auto missing = NewServiceInfo(root.path(), "nothing", "", "", base + "/v1", "", "");
  EXPECT_EQ(ErrorOf(UpdateServiceFile(missing)).text().rfind("reading file info error: ", 0), 0u);
}

// A reader (the launch daemon at boot, after a crash) sees the old file or the new one, never
// a part: the file is written beside and renamed over, so its inode changes and nothing else
// stays in the folder.
TEST(LaunchdTest, FilesAreReplacedWholeByARename) {
  TempDir root;
  const std::string base = root.path() + "/Library/Tarvo/svc";
  auto info = NewServiceInfo(root.path(), "svc", "", "", base + "/v1.0.0",
                             base + "/v1.0.0/svc_v1.0.0_darwin_amd64", "");
  // The umask belongs to the whole process and can decide the mode of a new file. It is fixed for
  // the install and restored before an assertion can leave the test.
  mode_t saved_mask = ::umask(022);
  Status installed = PlatformInstall(MakeConfig(info));
  ::umask(saved_mask);
  ASSERT_TRUE(installed.ok());
  std::string path = info.FullPathFileServiceName();
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(path), RenderPlist(MakeConfig(info)));

  ASSERT_TRUE(
      UpdateServiceFile(NewServiceInfo(root.path(), "svc", "", "", base + "/v2.0.0", "", "")).ok());
  struct stat second {};
  ASSERT_EQ(::stat(path.c_str(), &second), 0);
  // A rewrite in place would keep the inode number. The old file still exists while its
  // replacement is written, so the two numbers can't be equal.
  EXPECT_NE(second.st_ino, first.st_ino);
  EXPECT_NE(ReadFile(path).find(base + "/v2.0.0</string>"), std::string::npos);
  std::vector<std::string> names;
  for (const auto& e :
       std::filesystem::directory_iterator(root.path() + "/Library/LaunchDaemons")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"com.Tarvo.svc.plist"});
}

// The codes 1 to 4 have texts of their own; 0 and an unlisted code such as 9 both read as unknown.
TEST(LaunchdTest, StatusTexts) {
  EXPECT_EQ(StatusText(0), "StatusUnknown");
  EXPECT_EQ(StatusText(1), "StatusRunning");
  EXPECT_EQ(StatusText(2), "StatusStopped");
  EXPECT_EQ(StatusText(3), "StatusActivating");
  EXPECT_EQ(StatusText(4), "StatusUninstalled");
  EXPECT_EQ(StatusText(9), "StatusUnknown");
}

TEST(LaunchdTest, LaunchctlThatCannotRunIsAnError) {
  TempDir root;
  auto info = NewServiceInfo(root.path(), "svc", "", "", root.path() + "/Library/Tarvo/svc/v1",
                             "/bin/true", "");
  // The error names the service and the command ahead of the cause, so a log line is enough to
  // tell which call failed.
  Status e = RunLaunchd(Context(), ProcessRunner(), kNoLaunchctl, "start", "com.Tarvo.svc");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(ErrorOf(e).text().rfind("service name: com.Tarvo.svc, command:start, error: exec: ", 0),
            0u)
      << ErrorOf(e).text();
  // A launchctl that can't be run must give an error and not a status, or a failed query would
  // look like a stopped or uninstalled service.
  auto status = PlatformStatus(Context(), ProcessRunner(), kNoLaunchctl, MakeConfig(info));
  ASSERT_FALSE(status);
}

}  // namespace
}  // namespace tarvo::installer
