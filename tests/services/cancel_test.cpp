// The request's context reaches the repository transfers of the service manager: a client that
// leaves ends a download or a listing at once, and a download leaves nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/buildinst/catalogue.h"
#include "core/platform/platform.h"
#include "services/installer_service.h"
#include "testutil/mirror_server.h"
#include "testutil/tempdir.h"
#include "testutil/zip_builder.h"

namespace tarvo::services {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::MirrorServer;
using tarvo::testing::TempDir;

class ManagerCancelTest : public ::testing::Test {
 protected:
  ManagerCancelTest() : mirror_(repo_.path()) {
    cfg_ = config::InstallerConfig::GetDefaults(Rooted());
    cfg_->GetSdkConfig()->Source = mirror_.url();
    cfg_->SrvCfg()->Production = false;
    svc_ = InstallerService::New(
        Context::Background(), cfg_, [] {}, platform::Real(Rooted()));
  }
  ~ManagerCancelTest() override {
    svc_.reset();
    mirror_.Stop();
  }
  build::Settings Rooted() {
    build::Settings s;
    s.RootDir = root_.path();
    s.LaunchctlPath = "/nonexistent/launchctl";  // no service is installed here
    return s;
  }
  static std::string Key(const std::string& name, const std::string& version) {
    return "test/builds/" + name + "/" + version + "/darwin/amd64/" + name + "_" + version +
           "_darwin_amd64.zip";
  }
  void AddBuild(const std::string& name, const std::string& version) {
    ASSERT_NO_FATAL_FAILURE(tarvo::testing::MakeZip(
        repo_ / Key(name, version), {{.name = name + "_" + version + "_darwin_amd64",
                                      .content = "#!/bin/sh\n",
                                      .unix_mode = 0755}}));
  }
  // Runs `op` with a context cancelled once `ready()` holds (asked every 10 ms, 10 s at most);
  // also returns how long it took.
  template <typename Ready, typename Op>
  auto CancelledWhen(Ready ready, Op op) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([ready, cancel = cancel] {
      auto end = std::chrono::steady_clock::now() + 10s;
      while (!ready() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
      }
      cancel();
    });
    auto started = std::chrono::steady_clock::now();
    auto result = op(ctx);
    auto took = std::chrono::steady_clock::now() - started;
    canceller.join();
    return std::make_pair(std::move(result), took);
  }
  // Cancelled 100 ms after it began.
  template <typename Op>
  auto CancelledAfter100ms(Op op) {
    auto begun = std::chrono::steady_clock::now();
    return CancelledWhen([begun] { return std::chrono::steady_clock::now() - begun >= 100ms; }, op);
  }
  // Cancelled once the mirror has received a request for `path` (the transfer has begun, however
  // slow the listing before it was).
  template <typename Op>
  auto CancelledOnceRequested(const std::string& path, Op op) {
    return CancelledWhen([this, path] { return mirror_.RequestCount(path) > 0; }, op);
  }

  TempDir root_;
  TempDir repo_;
  MirrorServer mirror_;
  std::shared_ptr<config::InstallerConfig> cfg_;
  std::unique_ptr<InstallerService> svc_;
};

TEST_F(ManagerCancelTest, ADownloadCancelledMidTransferEndsPromptlyAndLeavesNothing) {
  AddBuild("a-ms", "v1.0.0");
  mirror_.SetHang("/bucket/" + Key("a-ms", "v1.0.0"));
  auto [reply, took] =
      CancelledOnceRequested("/bucket/" + Key("a-ms", "v1.0.0"), [&](const Context& ctx) {
        return svc_->Download(ctx, models::NewInstallerRequest("a-ms", "v1.0.0"));
      });
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->Status, "FAIL");
  EXPECT_EQ(reply->Message.rfind("a-ms v1.0.0 unable to download zip file: service a-ms version: "
                                 "v1.0.0 download error: GET \"",
                                 0),
            0u)
      << reply->Message;
  EXPECT_TRUE(reply->Message.ends_with("\": context canceled")) << reply->Message;
  EXPECT_LT(took, 10s);  // a bound against a hang; the mirror never answers
  EXPECT_EQ(mirror_.RequestCount("/bucket/" + Key("a-ms", "v1.0.0")), 1);
  // Neither the version folder, nor the service folder, nor the unpacking area is left.
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/Library/Tarvo/a-ms"));
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path(), ec)) {
    EXPECT_FALSE(e.path().string().find("a-ms") != std::string::npos) << e.path();
  }

  // The same download runs to its end once the mirror answers.
  mirror_.SetHang("/bucket/" + Key("a-ms", "v1.0.0"), false);
  auto again = svc_->Download(Context(), models::NewInstallerRequest("a-ms", "v1.0.0"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Status, "OK") << again->Message;
  EXPECT_TRUE(std::filesystem::exists(root_.path() +
                                      "/Library/Tarvo/a-ms/v1.0.0/a-ms_v1.0.0_darwin_amd64"));
}

TEST_F(ManagerCancelTest, AListingCancelledWhileTheMirrorIsSilentEndsWithTheContextError) {
  AddBuild("a-ms", "v1.0.0");
  mirror_.SetHang("/bucket");
  auto [list, took] = CancelledAfter100ms(
      [&](const Context& ctx) { return svc_->List(ctx, models::InstallerRequest{}); });
  ASSERT_FALSE(list);
  EXPECT_TRUE(Is(list.error(), ContextCanceled())) << list.error().text();
  EXPECT_LT(took, 10s);

  auto [info, info_took] =
      CancelledAfter100ms([&](const Context& ctx) { return svc_->Info(ctx, false); });
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->Message.ends_with("context canceled")) << info->Message;
  EXPECT_LT(info_took, 10s);
  mirror_.SetHang("/bucket", false);
}

}  // namespace
}  // namespace tarvo::services
