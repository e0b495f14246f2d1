/*
 * Checks what a ServiceInfo derives from its root, name and work folder: version, binary name,
 * paths, port and launch command. The version is read from the last element of the work folder,
 * and the binary name and the folders follow from it. The port comes from the config.json of the
 * version folder: GetPortFromConfigFile returns an error with the reason, while GetPort gives a
 * plain 0 when there is no config.
 */
#include "core/installer/service_info.h"

#include <gtest/gtest.h>

#include "testutil/tempdir.h"

namespace tarvo::installer {
namespace {

using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

// The work folder is not simply handed back: the result matches root, name and version put
// together again. That is why ".../dev-tools" comes out as ".../dev-tools/dev-tools", and why a
// lost version shortens the path to ".../logger-ms".
TEST(ServiceInfoTest, PathsFollowTheFolderTree) {
  TempDir root;
  const std::string base = root.path() + "/Library/Tarvo";
  struct Case {
    std::string name, work_dir;
    std::string version, binary, work_directory;
  } cases[] = {
      {"logger-ms", base + "/logger-ms/v1.4.2", "v1.4.2", "logger-ms_v1.4.2_darwin_amd64",
       base + "/logger-ms/v1.4.2"},
      // A trailing "/" hides the version: two underscores in a row.
      {"logger-ms", base + "/logger-ms/v1.4.2/", "", "logger-ms__darwin_amd64",
       base + "/logger-ms"},
      // The installer's own folder has no "v": its binary has no version element.
      {"installer2", base + "/installer2", "", "installer2_darwin", base + "/installer2"},
      // Any last element with a "v" in it is taken as the version.
      {"dev-tools", base + "/dev-tools", "dev-tools", "dev-tools_dev-tools_darwin_amd64",
       base + "/dev-tools/dev-tools"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.work_dir);
    // The display name "ignored" and the binary "/bin/x" have no effect on the values checked
    // below, and the empty description is replaced by a default text.
    ServiceInfo s =
        NewServiceInfo(root.path(), c.name, "ignored", "", c.work_dir, "/bin/x", "v2.4.1");
    EXPECT_EQ(s.Version, c.version);
    EXPECT_EQ(s.DisplayName, "");
    EXPECT_EQ(s.Description, "This is Tarvo microservice for the Tarvo POS system.");
    EXPECT_EQ(s.BinaryFileName(), c.binary);
    EXPECT_EQ(s.WorkDirectory(), c.work_directory);
    EXPECT_EQ(s.FullBinaryPath(), c.work_directory + "/" + c.binary);
    EXPECT_EQ(s.FileServiceName(), "com.Tarvo." + c.name + ".plist");
    EXPECT_EQ(s.FullPathFileServiceName(),
              root.path() + "/Library/LaunchDaemons/com.Tarvo." + c.name + ".plist");
  }
}

// The key is matched without regard to case, a number in quotes is accepted and a fraction is cut
// off, so 8080.9 gives 8080. Valid ports run from 1 to 65535. A missing port fails with nothing
// after the colon. A wrong type in another field fails the whole file, even though its port of 80
// would be valid.
TEST(ServiceInfoTest, PortRules) {
  struct Case {
    std::string content;
    std::int64_t port;  // 0: refused
    std::string error;
  } cases[] = {
      {R"({"Port": 8080})", 8080, ""},
      {R"({"port": "8080"})", 8080, ""},
      {R"({"Port": 8080.9})", 8080, ""},
      {R"({"Port": 1})", 1, ""},
      {R"({"Port": 65535})", 65535, ""},
      {R"({"Port": 0})", 0, "get port from the config file, wrong port value: 0"},
      {R"({"Port": -5})", 0, "get port from the config file, wrong port value: -5"},
      {R"({"Port": 65536})", 0, "get port from the config file, wrong port value: 65536"},
      {R"({"Port": "abc"})", 0, "get port from the config file, wrong port value: abc"},
      {R"({"name": "x"})", 0, "get port from the config file, wrong port value: "},
      {R"({"Port": 80, "production": "yes"})", 0,
       "get port from the config file, decoding config file, error: json: cannot unmarshal "
       "string into Go struct field SrvConfig.production of type bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    WriteFile(dir / "config.json", c.content);
    auto port = GetPortFromConfigFile(dir / "config.json");
    if (c.error.empty()) {
      ASSERT_TRUE(port) << port.error().text();
      EXPECT_EQ(*port, c.port);
    } else {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error().text(), c.error);
    }
  }
  auto missing = GetPortFromConfigFile("/nonexistent/config.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "get port from the config file, reading config file, error: open "
            "/nonexistent/config.json: no such file or directory");
}

TEST(ServiceInfoTest, GetPortReadsTheVersionFolderConfig) {
  TempDir root;
  std::string work = root.path() + "/Library/Tarvo/logger-ms/v1.0.0";
  WriteFile(work + "/config.json", R"({"Port": 9100})");
  ServiceInfo s = NewServiceInfo(root.path(), "logger-ms", "", "", work, work + "/bin", "v2.4.1");
  EXPECT_EQ(s.FullConfigFileName(), work + "/config.json");
  EXPECT_EQ(s.GetPort(), 9100);
  // No config.json exists for this service, so the file name comes back empty and the port is 0.
  // The port rules refuse 0, so it can't be mistaken for a configured port.
  ServiceInfo none = NewServiceInfo(root.path(), "other-ms", "", "", root.path() + "/x/v1", "", "");
  EXPECT_EQ(none.FullConfigFileName(), "");
  EXPECT_EQ(none.GetPort(), 0);
}

// The ".jar" ending alone decides between the two forms. The argument list leaves out the
// executable itself, so a plain binary has an empty one.
TEST(ServiceInfoTest, LaunchCommand) {
  auto plain = Executable("/Library/Tarvo/a/v1/a_v1_darwin_amd64");
  EXPECT_EQ(plain.executable, "/Library/Tarvo/a/v1/a_v1_darwin_amd64");
  EXPECT_TRUE(plain.arguments.empty());
  auto jar = Executable("/Library/Tarvo/a/v1/a_v1_darwin_amd64.jar");
  EXPECT_EQ(jar.executable, "/usr/bin/java");
  EXPECT_EQ(jar.arguments,
            (std::vector<std::string>{"-jar", "/Library/Tarvo/a/v1/a_v1_darwin_amd64.jar"}));
}

}  // namespace
}  // namespace tarvo::installer
