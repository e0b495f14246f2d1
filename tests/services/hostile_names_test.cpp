// Service names and versions that are not plain names reach no file, process or long log line:
// every operation that takes an entity and a version refuses them first, and the disk is
// exactly as it was afterwards - also for names of the right form that name no build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/buildinst/catalogue.h"
#include "core/platform/platform.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/plain_name.h"
#include "lib/microservice/server/log_capture.h"
#include "services/installer_service.h"
#include "testutil/tempdir.h"
#include "testutil/zip_builder.h"

namespace tarvo::services {
namespace {

namespace fs = std::filesystem;
using tarvo::httpserver::testing::ScopedLogCapture;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

// Every path below `root` with its kind, permission bits and content.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // Keyed by full path, so two snapshots compare with ==: an entry that was added, removed or
  // changed makes the maps differ, and the order in which the folder is read does not matter.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // st_mode holds the kind of entry together with the permission bits: a regular file with mode
    // 0644 has octal 100644, so such a canary would be recorded as "33188:canary".
    std::string what = std::to_string(st.st_mode) + ":";
    // Links are tested first because is_regular_file follows them: a link to a file would
    // otherwise be recorded with the content of its target. A folder matches neither branch and
    // keeps its mode alone.
    if (e.is_symlink()) {
      what += "link:" + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      what += ReadFile(e.path().string());
    }
    out[e.path().string()] = what;
  }
  return out;
}

// The text of an answer: the error, or the message of a reply ("FAIL" or not).
std::string TextOf(const Reply& reply) {
  if (!reply) return reply.error().text();
  return reply->Message;
}

// Puts one downloadable build in repo_ and a few unrelated files in root_, then creates a manager
// whose paths lie under root_. A name that got past the checks would therefore have something real
// to fetch and something real to damage.
class HostileNamesTest : public ::testing::Test {
 protected:
  HostileNamesTest() {
    // A build that exists, so that only the names decide what happens.
    tarvo::testing::MakeZip(
        repo_ / "test/builds/sample-ms/v1.0.0/darwin/amd64/sample-ms_v1.0.0_darwin_amd64.zip",
        {{.name = "sample-ms_v1.0.0_darwin_amd64", .content = "bin", .unix_mode = 0755},
         {.name = "config.json", .content = "{\"Port\": 18101}", .unix_mode = 0644}});
    // What must survive: a file beside the base folder, another service, the installer's own
    // configuration and saved logs.
    WriteFile(root_ / "canary.txt", "canary");
    WriteFile(base_ + "/other-ms/v1.0.0/other-ms_v1.0.0_darwin_amd64", "other");
    WriteFile(base_ + "/other-ms/v1.0.0/config.json", "{\"Port\": 18109}");
    WriteFile(base_ + "/installer2/config.json", "{}");
    // old.logs is a real folder beside the service folders, so accepting "old.logs" as a service
    // name would point an operation at these saved logs.
    WriteFile(base_ + "/old.logs/other-ms/v0.9.0/20240101000000/out.log", "old");
    cfg_ = config::InstallerConfig::GetDefaults(Rooted());
    cfg_->GetSdkConfig()->Source = repo_.path();
    cfg_->SrvCfg()->Production = false;
    svc_ = InstallerService::New(
        Context::Background(), cfg_, [] {}, platform::Real(Rooted()));
  }
  ~HostileNamesTest() override { svc_.reset(); }
  // Settings that put root_ in the place of the file system root. The configuration and the
  // platform are both built from them, so the two agree on where the files lie.
  build::Settings Rooted() {
    build::Settings s;
    s.RootDir = root_.path();
    return s;
  }

  struct Operation {
    const char* name;
    bool checks_version;  // List uses the entity alone
    std::function<std::string(const models::InstallerRequest&)> run;
  };

  // Every operation of the service manager that takes an entity (and a version).
  std::vector<Operation> Operations() {
    // The lambdas are called after this function has returned. They may capture s by reference
    // because s is itself a reference: they refer to the manager, which the fixture owns, while a
    // local object captured this way would be gone.
    auto& s = *svc_;
    return {
        {"Download", true, [&](const auto& r) { return TextOf(s.Download(Context(), r)); }},
        {"DownloadOld", true, [&](const auto& r) { return TextOf(s.DownloadOld(Context(), r)); }},
        {"Install", true, [&](const auto& r) { return TextOf(s.Install(Context(), r)); }},
        {"InstallServices", true,
         [&](const auto& r) {
           // A refused entry does not fail the whole call: its error stands in the Status of its
           // own item in the returned list.
           auto reply = s.InstallServices(Context(), {r});
           if (!reply) return reply.error().text();
           const auto& items = reply->ServiceList.items;
           if (!items || items->size() != 1) return std::string("no entry");
           const std::string status = items->front()->Status;
           // The status "downloading error: invalid version " followed by the quoted version loses
           // its first 19 characters and then equals the text of the other operations. A status
           // without the prefix is compared as it is.
           const std::string prefix = "downloading error: ";
           return status.starts_with(prefix) ? status.substr(prefix.size()) : status;
         }},
        {"Update", true, [&](const auto& r) { return TextOf(s.Update(Context(), r)); }},
        {"Remove", true, [&](const auto& r) { return TextOf(s.Remove(Context(), r)); }},
        {"Start", true, [&](const auto& r) { return TextOf(s.Start(Context(), r)); }},
        {"Stop", true, [&](const auto& r) { return TextOf(s.Stop(Context(), r)); }},
        {"Restart", true, [&](const auto& r) { return TextOf(s.Restart(Context(), r)); }},
        {"Status", true, [&](const auto& r) { return TextOf(s.Status(Context(), r)); }},
        {"Config", true, [&](const auto& r) { return TextOf(s.Config(Context(), r)); }},
        {"SaveConfig", true,
         [&](const auto& r) {
           auto with_config = r;
           with_config.Config = "{\"Port\": 18101}";
           return TextOf(s.SaveConfig(Context(), with_config));
         }},
        {"Readme", true, [&](const auto& r) { return TextOf(s.Readme(r)); }},
        {"Description", true, [&](const auto& r) { return TextOf(s.Description(r)); }},
        {"Logs", true, [&](const auto& r) { return TextOf(s.Logs(r)); }},
        {"GetServicePort", true,
         [&](const auto& r) {
           auto port = s.GetServicePort(r.Desc.Entity, r.Desc.Version);
           return port ? std::to_string(*port) : port.error().text();
         }},
        {"GetCurrentAndNewServiceInfo", true,
         [&](const auto& r) {
           auto found = s.GetCurrentAndNewServiceInfo(Context(), r.Desc.Entity, r.Desc.Version);
           return found ? std::string("found") : found.error().text();
         }},
        {"checkMsPort", true,
         [&](const auto& r) {
           // Returns nothing to compare, so this operation is judged by the unchanged disk and the
           // length of its log lines.
           s.checkMsPort(r.Desc.Entity, r.Desc.Version);
           return std::string();
         }},
        {"List", false,
         [&](const auto& r) {
           // An empty entity is the list of every name.
           return r.Desc.Entity.empty() ? std::string() : TextOf(s.List(Context(), r));
         }},
    };
  }

  TempDir root_;
  TempDir repo_;
  // Built from root_, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  std::string base_ = root_ / "Library/Tarvo";
  std::shared_ptr<config::InstallerConfig> cfg_;
  std::unique_ptr<InstallerService> svc_;
};

TEST_F(HostileNamesTest, EveryOperationRefusesThemFirstAndTheDiskStaysAsItWas) {
  const std::string long_name(129, 'a');
  // 9437184 bytes, far above both size limits below, so an answer or a log line that repeated the
  // name in full would fail the test.
  const std::string huge_name(9 << 20, 'b');
  const std::string quoted_long = "\"" + std::string(128, 'a') + "\"...";
  const std::string quoted_huge = "\"" + std::string(128, 'b') + "\"...";
  struct Case {
    // In each refused case just one of the two is malformed, so the expected error does not depend
    // on which is checked first.
    std::string entity, version;
    std::string error;  // "" for a name of the right form (nothing refused)
  };
  // Control bytes are expected in escaped form: the single byte 1 comes back as the four
  // characters \x01, while the two UTF-8 bytes c3 a4 come back unchanged. Two inputs need care
  // when edited. The name with a zero byte is given its length, as the string would otherwise end
  // at that byte, and "a\x01" is kept apart from "b" because \x01b would be read as one
  // hexadecimal escape.
  const std::vector<Case> cases = {
      {"", "", R"(invalid service name "")"},
      {" ", "", R"(invalid service name " ")"},
      {"..", "", R"(invalid service name "..")"},
      {".", "v1.0.0", R"(invalid service name ".")"},
      {"*", "", R"(invalid service name "*")"},
      {"~", "", R"(invalid service name "~")"},
      {"-rf", "", R"(invalid service name "-rf")"},
      {"a/b", "", R"(invalid service name "a/b")"},
      {"../other-ms", "", R"(invalid service name "../other-ms")"},
      {std::string("a\0b", 3), "", R"(invalid service name "a\x00b")"},
      {"a\nb", "", R"(invalid service name "a\nb")"},
      {"a\x01"
       "b",
       "", R"(invalid service name "a\x01b")"},
      {"sample ms", "", R"(invalid service name "sample ms")"},
      {long_name, "", "invalid service name " + quoted_long},
      {huge_name, "v1.0.0", "invalid service name " + quoted_huge},
      {"s\xc3\xa4mple", "", "invalid service name \"s\xc3\xa4mple\""},
      {".hidden", "", R"(invalid service name ".hidden")"},
      {"-x", "", R"(invalid service name "-x")"},
      {"_x", "", R"(invalid service name "_x")"},
      {"old.logs", "", R"(invalid service name "old.logs")"},
      {"sample-ms", " ", R"(invalid version " ")"},
      {"sample-ms", "..", R"(invalid version "..")"},
      {"sample-ms", "v1.0.0/..", R"(invalid version "v1.0.0/..")"},
      {"sample-ms", "v1.0.0 ", R"(invalid version "v1.0.0 ")"},
      {"sample-ms", " v1.0.0", R"(invalid version " v1.0.0")"},
      {"sample-ms", "v1.0.0\n", R"(invalid version "v1.0.0\n")"},
      {"sample-ms", "latest", R"(invalid version "latest")"},
      {"sample-ms", "v1.0.0.0", R"(invalid version "v1.0.0.0")"},
      {"sample-ms", "-rf", R"(invalid version "-rf")"},
      {"sample-ms", huge_name, "invalid version " + quoted_huge},
      {"installer2", " ", R"(invalid version " ")"},
      // The right form, but no such build or folder: refused by nothing, and still nothing made.
      {"sample-ms", "v1", ""},
      {"sample-ms", "1.0.0", ""},
      {"sample-ms", "v9.9.9", ""},
      {"ghost-ms", "v1.0.0", ""},
      {"ghost-ms", "", ""},
  };
  // Taken once and not renewed between cases, so a change made by one case shows in the later ones
  // too: the first failing trace is the one to look at.
  const auto before = Snapshot(root_.path());
  ASSERT_GT(before.size(), 5u);
  ScopedLogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE("entity [" + utils::QuoteName(c.entity) + "] version [" +
                 utils::QuoteName(c.version) + "]");
    const auto req = models::NewInstallerRequest(c.entity, c.version);
    for (const auto& op : Operations()) {
      SCOPED_TRACE(op.name);
      std::string text = op.run(req);
      EXPECT_LT(text.size(), 1024u);  // a huge name never makes a huge answer
      const std::string name = op.name;
      // These skip the comparison of the text alone; the operation has already run, and the disk
      // check after the loop still covers it.
      if (c.error.empty() || name == "checkMsPort" || (name == "List" && c.entity.empty())) {
        continue;
      }
      // List does not look at the version, so for "sample-ms" with "latest" it runs but its answer
      // is not compared.
      if (op.checks_version || c.error.starts_with("invalid service name")) {
        EXPECT_EQ(text, c.error);
      }
    }
    EXPECT_EQ(Snapshot(root_.path()), before);
  }
  for (const auto& line : logs->lines()) {
    EXPECT_LT(line.text.size(), 4096u) << line.text.substr(0, 200);
  }
  EXPECT_EQ(ReadFile(root_ / "canary.txt"), "canary");
}

TEST(ServiceNamesTest, TheFormOfNamesAndVersions) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The first character has to be an ASCII letter or digit; after it dots, underscores and hyphens
  // are allowed as well, up to 128 bytes in all. old.logs fits that form and is refused all the
  // same.
  const std::vector<Case> names = {
      {"sample-ms", true},
      {"installer2", true},
      {"a", true},
      {"A.b_c-9", true},
      {"9lives", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"-a", false},
      {"_a", false},
      {".a", false},
      {"a b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a*", false},
      {"~", false},
      {"\xc3\xa4", false},
      {"old.logs", false},
      {"a:b", false},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utils::IsServiceName(c.name), c.ok);
    EXPECT_EQ(utils::CheckServiceNames(c.name, "").ok(), c.ok);
  }
  // The field called name holds a version here. Accepted are the empty string and one to three
  // numbers joined by dots, with an optional lower-case v in front; * may stand alone or as the
  // last part. A fourth part, an empty part or a space is refused.
  const std::vector<Case> versions = {
      {"", true},        {"v1.0.0", true},    {"1.0.0", true},     {"v1", true},   {"v2.*", true},
      {"*", true},       {"v10.20.30", true}, {"v1.0.0.0", false}, {"v", false},   {"vv1", false},
      {"v1.", false},    {".1", false},       {"v1.a", false},     {" v1", false}, {"v1 ", false},
      {"V1.0.0", false}, {"v1/..", false},    {"..", false},
  };
  for (const auto& c : versions) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utils::CheckServiceNames("sample-ms", c.name).ok(), c.ok);
  }
  // The quoted part of a refused name is capped at 128 bytes.
  EXPECT_EQ(utils::QuoteName("a\"b"), R"("a\"b")");
  // Exactly 128 bytes fit, so no dots follow. The 1000 bytes below are cut to 128 and give 133
  // characters with the quotes and dots.
  EXPECT_EQ(utils::QuoteName(std::string(128, 'q')), "\"" + std::string(128, 'q') + "\"");
  EXPECT_EQ(utils::QuoteName(std::string(1000, 'q')), "\"" + std::string(128, 'q') + "\"...");
}

}  // namespace
}  // namespace tarvo::services
