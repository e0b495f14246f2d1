/*
 * Runs the service manager against a folder that plays the build repository and a temporary root
 * that plays the disk, and tests the undo list, the error identities and the version order on
 * their own. The manager tests put builds into the repository or files into the root, call one
 * operation and compare its reply and the folders. The manager caches the list of builds, so a
 * build added after a listing shows up once a fresh listing is asked for. Reports are sent from
 * another thread after a quiet period; those tests set the report function and the period before
 * the first SendData and then poll with a time limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "core/buildinst/catalogue.h"
#include "core/buildinst/paths.h"
#include "core/installer/launchd.h"
#include "core/platform/platform.h"
#include "lib/core/build/build.h"
#include "services/errors.h"
#include "services/installer_service.h"
#include "services/rollback.h"
#include "services/version_order.h"
#include "testutil/tempdir.h"
#include "testutil/zip_builder.h"

namespace tarvo::services {
namespace {

using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

TEST(RollbackTest, RunsLastFirstAndGoesOnAfterAFailingStep) {
  std::vector<int> ran;
  Rollback outer;
  outer.AddFunc([&] { ran.push_back(1); });
  outer.AddFunc([&] {
    ran.push_back(2);  // a step that fails logs it and returns
  });
  outer.AddFunc([&] { ran.push_back(3); });
  outer.DoRollback();
  EXPECT_EQ(ran, (std::vector<int>{3, 2, 1}));
  ran.clear();
  // A run does not empty the list, so a second call would undo everything once more; a caller has
  // to run it a single time.
  outer.DoRollback();  // the steps stay
  EXPECT_EQ(ran.size(), 3u);

  Rollback merged;
  merged.AddFunc([&] { ran.push_back(0); });
  Rollback sub;
  sub.AddFunc([&] { ran.push_back(10); });
  sub.AddFunc([&] { ran.push_back(11); });
  // The steps of sub join the end of the list, giving 0, 10, 11, and the whole list then runs
  // backwards. Work added later is thus undone before the work it was built on.
  merged.AddRollback(sub);
  ran.clear();
  merged.DoRollback();
  EXPECT_EQ(ran, (std::vector<int>{11, 10, 0}));
}

TEST(ServiceErrorsTest, OneNotInstalledSentinelAndNotExistByIdentity) {
  // The manager's answer keeps its own words and is the layer's sentinel all the same.
  EXPECT_EQ(ErrorServiceIsNotInstalled().text(), "service is not installed");
  EXPECT_EQ(installer::ErrNotInstalled().text(), "the service is not installed");
  // The two texts differ, so this match can come only from the identity that both errors share.
  EXPECT_TRUE(Is(ErrorServiceIsNotInstalled(), installer::ErrNotInstalled()));

  TempDir root;
  // No folder is made for this build, so the path lookups in the cases below fail with genuine
  // errors and not with imitated ones.
  buildinst::BuildPaths absent(root.path(), "absent-ms", "v1.0.0");
  struct Case {
    Error err;
    bool want;
  } cases[] = {
      {Error(), false},
      {ErrorServiceIsNotInstalled(), true},
      {installer::ErrNotInstalled(), true},
      {WrapErrorf(installer::ErrNotInstalled(), "failed to get status x v1: {}",
                  installer::ErrNotInstalled()),
       true},
      {absent.GetWorkingDir().error(), true},  // "path does not exist: ..."
      {absent.GetExePath().error(), true},
      // The words alone say nothing: only the identity counts.
      {Error::New("path does not exist: /x, error; stat /x: no such file or directory"), false},
      {Error::New("the service is not installed here"), false},
      {Error::New("open /x: no such file or directory"), false},
      {ErrorServiceAlreadyStopped(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.text());
    EXPECT_EQ(ServiceNotExist(c.err), c.want);
  }
}

TEST(VersionOrderTest, NumbersAndSorts) {
  struct Case {
    const char* v;
    std::int64_t want;
  } cases[] = {
      {"v1.2.3", 1002003},     {"V1.2.3", 1002003}, {"1.2", 1002000}, {"7", 7000000},
      {"1.2.3.4", 1002003004}, {"1.x.3", 1000003},  {"", 0},          {"1.1000.0", 2000000},
      {"2.0.0", 2000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(VerStringToInt(c.v), c.want);
  }
  // As text v1.10.0 would come first; as numbers the three are 1010000, 1009000 and 1002000, which
  // puts it last.
  std::vector<std::string> versions = {"v1.10.0", "v1.9.0", "v1.2.0"};
  SortStringListByVersion(versions);
  EXPECT_EQ(versions, (std::vector<std::string>{"v1.2.0", "v1.9.0", "v1.10.0"}));
  // The result is sorted as well as freed of duplicates. The order is by byte value, so the
  // capital Z comes before the small letters.
  std::vector<std::string> names = {"alpha", "Zeta", "alpha", "beta"};
  EXPECT_EQ(RemoveDuplicates(names), (std::vector<std::string>{"Zeta", "alpha", "beta"}));
}

// A service manager over a local-folder repository in a temporary root.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    cfg_ = config::InstallerConfig::GetDefaults(Rooted());
    cfg_->GetSdkConfig()->Source = repo_.path();
    // Selects the test/ tree of the repository; a build added under "production" stays invisible
    // to these tests.
    cfg_->SrvCfg()->Production = false;
    svc_ = InstallerService::New(
        Context::Background(), cfg_, [] {}, platform::Real(Rooted()));
  }
  ~ManagerTest() override { svc_.reset(); }
  build::Settings Rooted() {
    build::Settings s;
    s.RootDir = root_.path();
    return s;
  }
  // Writes a file at the path where the manager looks for a build, such as
  // test/builds/a-ms/v1.9.0/darwin/amd64/a-ms_v1.9.0_darwin_amd64.zip. Its content is no real
  // archive: that is enough for listings, while a test that downloads needs MakeZip.
  void AddBuild(const std::string& env, const std::string& name, const std::string& version) {
    WriteFile(repo_ / (env + "/builds/" + name + "/" + version + "/darwin/amd64/" + name + "_" +
                       version + "_darwin_amd64.zip"),
              "zip");
  }
  models::InstallerRequest Request(const std::string& entity, const std::string& version = "") {
    return models::NewInstallerRequest(entity, version);
  }

  TempDir root_;
  TempDir repo_;
  std::shared_ptr<config::InstallerConfig> cfg_;
  std::unique_ptr<InstallerService> svc_;
};

TEST_F(ManagerTest, ListNamesAndVersions) {
  AddBuild("test", "zeta-ms", "v1.0.0");
  AddBuild("test", "alpha-ms", "v1.10.0");
  AddBuild("test", "alpha-ms", "v1.9.0");
  AddBuild("test", "alpha-ms", "v1.2.0");
  // The installer's own builds are in the repository too, but the list of names leaves them out.
  AddBuild("test", "installer2", "v2.0.0");
  AddBuild("production", "prod-ms", "v1.0.0");

  auto names = svc_->List(Context(), Request(""));
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(names->Status, "OK");
  EXPECT_EQ(*names->Data->List, (std::vector<std::string>{"alpha-ms", "zeta-ms"}));
  // The list of integrations is present and empty, which is a different answer from an absent one.
  ASSERT_TRUE(names->Data->Intgrs.items);
  EXPECT_TRUE(names->Data->Intgrs.items->empty());
  EXPECT_EQ(names->Data->Version, "");

  auto versions = svc_->List(Context(), Request("alpha-ms"));
  ASSERT_TRUE(versions);
  EXPECT_EQ(*versions->Data->List, (std::vector<std::string>{"v1.2.0", "v1.9.0", "v1.10.0"}));

  // A well-formed name without builds is no error: the call succeeds with an empty list. The
  // malformed name after it fails the call itself.
  auto none = svc_->List(Context(), Request("missing-ms"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Data->List->empty());

  auto bad = svc_->List(Context(), Request("../x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid service name \"../x\"");
}

TEST_F(ManagerTest, FullServiceListUsesAndRefreshesTheCache) {
  AddBuild("test", "a-ms", "v1.10.0");
  AddBuild("test", "a-ms", "v1.9.0");
  auto first = svc_->FullServiceList(Context(), true);  // empty cache: reads the repository
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)["a-ms"].size(), 2u);
  EXPECT_EQ((*first)["a-ms"][0].Version, "v1.9.0");
  // The repository now holds more than the cache. Asking with true still gives the one cached
  // service; asking with false reads the folder and stores both.
  AddBuild("test", "b-ms", "v1.0.0");
  EXPECT_EQ(svc_->FullServiceList(Context(), true)->size(), 1u);   // cached
  EXPECT_EQ(svc_->FullServiceList(Context(), false)->size(), 2u);  // read again

  // The caller gets a copy, so clearing an entry in it must not reach the cache.
  auto copy = svc_->CachedServiceList();
  copy["a-ms"].clear();
  EXPECT_EQ(svc_->CachedServiceList()["a-ms"].size(), 2u);

  std::filesystem::remove_all(repo_.path());
  EXPECT_FALSE(svc_->FullServiceList(Context(), false));
  EXPECT_EQ(svc_->CachedServiceList().size(), 2u);  // a failed listing leaves the cache
}

TEST_F(ManagerTest, DocumentsAndLogs) {
  std::string dir = root_.path() + "/Library/Tarvo/a-ms/v1.0.0";
  WriteFile(dir + "/README.md", "# read me");
  auto readme = svc_->Readme(Request("a-ms", "v1.0.0"));
  ASSERT_TRUE(readme) << readme.error().text();
  EXPECT_EQ(readme->Data->Readme, "# read me");
  // Each document call fills its own field and leaves the other empty.
  EXPECT_EQ(readme->Data->Description, "");

  // The version folder exists here and just the file is absent, so the error names the file. With
  // the whole folder absent, as for v9.0.0 below, the error is about the path instead.
  auto description = svc_->Description(Request("a-ms", "v1.0.0"));
  ASSERT_FALSE(description);
  EXPECT_EQ(description.error().text(),
            "stat " + dir + "/DESCRIPTION.md: no such file or directory");

  auto missing = svc_->Readme(Request("a-ms", "v9.0.0"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("path does not exist: "))
      << missing.error().text();

  auto logs = svc_->Logs(Request("a-ms", "v1.0.0"));
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().text(), "unable to get service logs");

  for (const char* version : {"..", "a/b", "a\\b"}) {
    SCOPED_TRACE(version);
    auto bad = svc_->Readme(Request("a-ms", version));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("invalid version ")) << bad.error().text();
  }
}

TEST_F(ManagerTest, GetServiceInfoPicksTheWantedOrHighestBuild) {
  AddBuild("test", "a-ms", "v1.10.0");
  AddBuild("test", "a-ms", "v1.9.0");
  auto list = svc_->FullServiceList(Context(), false);
  ASSERT_TRUE(list);
  auto highest = svc_->getServiceInfo(*list, "a-ms", "");
  ASSERT_TRUE(highest);
  EXPECT_EQ(highest->Version, "v1.10.0");
  EXPECT_EQ(highest->Filename, "a-ms_v1.10.0_darwin_amd64.zip");
  // Nothing has been downloaded in this test: the working folder is worked out from the service
  // name and version, and says where the build would go.
  EXPECT_EQ(highest->WorkingDir, root_.path() + "/Library/Tarvo/a-ms/v1.10.0");
  EXPECT_TRUE(svc_->getServiceInfo(*list, "a-ms", "v1.9.0"));
  EXPECT_FALSE(svc_->getServiceInfo(*list, "a-ms", "v2.0.0"));
  EXPECT_FALSE(svc_->getServiceInfo(*list, "b-ms", ""));

  // Nothing installed at all.
  auto none = svc_->GetCurrentAndNewServiceInfo(Context(), "a-ms", "");
  ASSERT_FALSE(none);
  // The empty version that was asked for is printed as it is, so nothing stands between the colon
  // and the bracket.
  EXPECT_EQ(none.error().text(),
            "the new version was not found (service name: a-ms, new version: )");
}

// An unreachable repository does not fail Info. The reply keeps the status "OK", an empty list and
// the build version, and carries the error text in Message, so a caller that looks at the status
// alone will not notice the failure.
TEST_F(ManagerTest, InfoReportsARepositoryFailureAsItsMessage) {
  std::filesystem::remove_all(repo_.path());
  auto info = svc_->Info(Context(), false);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Status, "OK");
  EXPECT_TRUE(info->Message.starts_with("stat ")) << info->Message;
  ASSERT_TRUE(info->Data->Intgrs.items);
  EXPECT_TRUE(info->Data->Intgrs.items->empty());
  EXPECT_EQ(info->Data->Version, build::Version);
}

TEST_F(ManagerTest, LocalServiceListRecognisesOnlyBinariesInVersionFolders) {
  std::string base = root_.path() + "/Library/Tarvo";
  // Recognised by the path rule, but no launch-daemon status here: none of them is listed.
  WriteFile(base + "/x/v1.0.0/x_v1.0.0_darwin_amd64.zip", "");
  WriteFile(base + "/x/v1.0.0/config.json", "{}");
  auto reply = svc_->LocalServiceList(Context());
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->Message, "Installer service is running");
  EXPECT_FALSE(reply->Data->List.has_value());  // "builds" written as null
  EXPECT_EQ(reply->Data->Version, build::Version);
}

TEST_F(ManagerTest, NotificationsCollapseIntoOneReportPerQuietPeriod) {
  // Atomic because the report function runs on the manager's sending thread while the test reads
  // the counter.
  std::atomic<int> reports{0};
  svc_->SetReportFunc([&](const Context&) {
    ++reports;
    return Error();
  });
  svc_->SetQuietPeriod(std::chrono::milliseconds(200));
  // All ten posts fall within one quiet period of 200 ms, so they have to end in a single report.
  for (int i = 0; i < 10; ++i) svc_->SendData();
  // Waits up to 200 * 10 ms = 2 s, but goes on as soon as the first report arrives.
  for (int i = 0; i < 200 && reports == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(reports, 1);
  // Twice the quiet period, long enough for a wrongly pending second report to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(reports, 1);  // no second report without a new change
}

TEST_F(ManagerTest, DownloadUnpacksIntoAFreshVersionFolder) {
  // A real archive, since Download unpacks it. The macro ends the test here if building the
  // archive fails, before misleading errors can follow.
  ASSERT_NO_FATAL_FAILURE(tarvo::testing::MakeZip(
      repo_ / "test/builds/a-ms/v1.0.0/darwin/amd64/a-ms_v1.0.0_darwin_amd64.zip",
      {{.name = "a-ms_v1.0.0_darwin_amd64", .content = "bin", .unix_mode = 0755},
       {.name = "config.json", .content = "{\"Port\": 1}", .unix_mode = 0644}}));
  std::string dir = root_.path() + "/Library/Tarvo/a-ms/v1.0.0";
  auto first = svc_->Download(Context(), Request("a-ms", "v1.0.0"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, "OK");
  EXPECT_EQ(first->Message, "a-ms version v1.0.0 was downloaded");
  EXPECT_EQ(tarvo::testing::ReadFile(dir + "/config.json"), "{\"Port\": 1}");

  // A folder that is not registered is replaced by a fresh download.
  WriteFile(dir + "/stale.txt", "x");
  ASSERT_EQ(svc_->Download(Context(), Request("a-ms", "v1.0.0"))->Status, "OK");
  EXPECT_FALSE(std::filesystem::exists(dir + "/stale.txt"));

  // A build that cannot be found is reported inside a successful call, as a reply with the status
  // "FAIL" whose message strings the causes together. The check after it makes sure that the
  // failed attempt leaves no version folder behind.
  auto missing = svc_->Download(Context(), Request("a-ms", "v9.0.0"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Status, "FAIL");
  EXPECT_EQ(missing->Message,
            "a-ms v9.0.0 unable to download zip file: service a-ms version: v9.0.0 download "
            "error: build zip was not found");
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/Library/Tarvo/a-ms/v9.0.0"));

  // Download also puts a refused name into a "FAIL" reply, where List and Readme return an error.
  auto bad = svc_->Download(Context(), Request("a-ms", "../v1"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Status, "FAIL");
  EXPECT_EQ(bad->Message, "invalid version \"../v1\"");
  ASSERT_TRUE(bad->Data.has_value());  // the standard data record of a "FAIL" reply
  EXPECT_EQ(bad->Data->Version, build::Version);

  // Where Download replaced the unregistered folder above, DownloadOld refuses as soon as the
  // binary exists and asks for a removal first.
  auto old = svc_->DownloadOld(Context(), Request("a-ms", "v1.0.0"));  // the binary is there
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Message,
            "service is already installed. Remove old service before download (a-ms v1.0.0)");
}

TEST_F(ManagerTest, AFullQueueDropsThePostInsteadOfBlocking) {
  std::atomic<int> reports{0};
  // Holds the first report inside the report function, so that the queue fills up while nothing
  // takes posts out of it.
  std::atomic<bool> release{false};
  svc_->SetReportFunc([&](const Context&) {
    ++reports;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Error();
  });
  svc_->SetQuietPeriod(std::chrono::milliseconds(20));
  svc_->SendData();
  for (int i = 0; i < 400 && reports == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(reports, 1);                           // the task is busy sending
  for (int i = 0; i < 500; ++i) svc_->SendData();  // fills the queue
  svc_->SendData();                                // no room: dropped, and the call returns
  // Lets the held report return; until then the sender cannot reach the queued posts.
  release = true;
  // The queued burst becomes one more report.
  for (int i = 0; i < 400 && reports < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(reports, 2);
  // Five quiet periods of 20 ms without a third report show that the whole burst was taken as one
  // change.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reports, 2);
}

TEST_F(ManagerTest, EndingTheContextDuringAQuietPeriodSendsNothing) {
  // This test needs a manager of its own, because the one in the fixture runs on a background
  // context that cannot be cancelled.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto svc = InstallerService::New(
      ctx, cfg_, [] {}, platform::Real(Rooted()));
  std::atomic<int> reports{0};
  svc->SetReportFunc([&](const Context&) {
    ++reports;
    return Error();
  });
  svc->SetQuietPeriod(std::chrono::milliseconds(300));
  svc->SendData();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Comes about 50 ms into a quiet period of 300 ms, so the post is accepted but not yet sent. The
  // 400 ms that follow outlast the remaining 250 ms.
  cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(reports, 0);
}

TEST_F(ManagerTest, ServiceInfoHoldsTheIdentityAndTheHost) {
  log::AppInfo app{.Name = "installer2",
                   .Version = "v2.4.1",
                   .ReleaseDate = "2026-12-01",
                   .ToolchainVersion = "g++ 12",
                   .OS = "darwin"};
  // Set after the manager was created and still seen by it: the manager reads the shared
  // configuration at the time of the call.
  cfg_->SetAppInfo(app);
  auto reply = svc_->ServiceInfo({});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, "");  // the record is the only field filled
  EXPECT_FALSE(reply->Data.has_value());
  ASSERT_TRUE(reply->ServiceInfo.has_value());
  const auto& info = *reply->ServiceInfo;
  // Collected in the order of the record, which is not alphabetical, so this also fixes the order
  // in which the fields are written.
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Version", "ReleaseDate", "toolchainVersion",
                                            "OS", "HostID"}));  // no certificates: no "certs"
  EXPECT_EQ(info["Version"], "v2.4.1");
  // The addresses differ from host to host; the loopback address is the one the test can count on.
  const auto& ips = info["HostID"]["IP"];
  EXPECT_NE(std::find(ips.begin(), ips.end(), "127.0.0.1"), ips.end()) << info.dump();

  auto with_cert = svc_->ServiceInfo({{.Issuer = "CN=test", .NotBefore = "a", .NotAfter = "b"}});
  EXPECT_EQ((*with_cert->ServiceInfo)["certs"][0]["Issuer"], "CN=test");
}

}  // namespace
}  // namespace tarvo::services
