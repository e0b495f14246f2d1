/*
 * Builds, loads, saves and refreshes the process's configuration. Start-up makes defaults,
 * overlays the file and then sets the application identity. Afterwards the reload task wakes on a
 * tick or a save signal, loads the file into a separate object and hands that to `SetConfig`,
 * which swaps the live service section only when the update schedule differs and then signals the
 * scheduler. Readers get section pointers taken under `Mu`, or deep copies from `Copy`.
 * `core_->SdkCfg` and `sdk_` must point to the same object, so code that replaces one replaces
 * both under the exclusive lock.
 */
#include "config/installer_config.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "lib/core/build/build.h"
#include "lib/core/config/loader.h"
#include "lib/core/log/log.h"

namespace tarvo::config {

const Error& ErrorInstallerLatestVersion() {
  static const Error e = Error::New("installer service is the latest version");
  return e;
}

log::AppInfo InstallerAppInfo() {
  log::AppInfo a;
  a.Name = kInstallerServiceName;
  a.Version = build::Version;
  a.ReleaseDate = fmt::format("{} ({})", build::Commit, build::ReleaseDate);
  a.ToolchainVersion = build::ToolchainVersion();
  a.OS = build::kOperationSystem;
  return a;
}

InstallerConfig::InstallerConfig()
    : AutoUpdateConfig(std::make_shared<Channel<Signal>>(0)),
      ConfigFileUpdated(std::make_shared<Channel<Signal>>(1)) {}

std::shared_ptr<InstallerConfig> InstallerConfig::MakeDefaults(const std::string& local_host_name,
                                                               const std::string& pass_phrase) {
  auto c = std::make_shared<InstallerConfig>();
  c->local_host_name_ = local_host_name;
  c->pass_phrase_ = pass_phrase;
  auto sdk = ServiceConfig::Defaults(pass_phrase);
  c->core_ = coreconfig::DefaultConfig(kInstallerServiceName, kDefaultPort, sdk, local_host_name);
  c->sdk_ = sdk;
  return c;
}

std::shared_ptr<InstallerConfig> InstallerConfig::GetDefaults(const build::Settings& settings) {
  return MakeDefaults(settings.LocalHostName, settings.C);
}

// Takes no lock, since it reads only the two strings fixed when the object was made. `Load` relies
// on this: it calls here while holding `Mu`, which cannot be locked twice by one thread.
std::shared_ptr<InstallerConfig> InstallerConfig::FreshDefaults() const {
  return MakeDefaults(local_host_name_, pass_phrase_);
}

std::shared_ptr<InstallerConfig> InstallerConfig::Init(const build::Settings& settings) {
  auto c = GetDefaults(settings);
  c->Load();
  c->SetAppInfo(InstallerAppInfo());
  return c;
}

// The caller must hold `Mu` exclusively and have `core_` set. The core record is changed in place,
// so pointers handed out by `Core` see the new sections. A service section of another type, or
// none, is replaced by defaults, which keeps `sdk_` non-null afterwards.
void InstallerConfig::TakeSections(const coreconfig::Config& from) {
  core_->LogCfg = from.LogCfg;
  core_->SrvCfg = from.SrvCfg;
  auto sdk = std::dynamic_pointer_cast<ServiceConfig>(from.SdkCfg);
  if (!sdk) sdk = ServiceConfig::Defaults(pass_phrase_);
  core_->SdkCfg = sdk;
  sdk_ = sdk;
  if (from.AppInfo) core_->AppInfo = from.AppInfo;
}

void InstallerConfig::Load() {
  std::unique_lock lock(Mu);
  auto target = FreshDefaults();
  auto [loaded, err] = coreconfig::LoadConfig(target->core_);
  if (!err.ok()) log::Errorf("load configuration, error: {}, default settings are used", err);
  auto cfg = std::dynamic_pointer_cast<coreconfig::Config>(loaded);
  // A null or foreign result falls back to newly made defaults, not to `target`, whose record was
  // already handed to the loader.
  if (!cfg) cfg = FreshDefaults()->core_;
  if (auto sdk = std::dynamic_pointer_cast<ServiceConfig>(cfg->SdkCfg)) {
    // Zero and negative time-outs count as unset: a file with `readTimeout` 0 ends up with 120
    // seconds.
    if (sdk->ReadTimeout <= 0) sdk->ReadTimeout = kDefaultHttpTimeoutSeconds;
    if (sdk->WriteTimeout <= 0) sdk->WriteTimeout = kDefaultHttpTimeoutSeconds;
  }
  // The identity is remembered first because `TakeSections` may overwrite it with the loaded one;
  // an identity set earlier in this process wins over the loaded record's.
  auto keep_app = core_ ? core_->AppInfo : nullptr;
  if (!core_) core_ = std::make_shared<coreconfig::Config>();
  TakeSections(*cfg);
  if (keep_app) core_->AppInfo = keep_app;
}

Status InstallerConfig::Save() const {
  std::shared_lock lock(Mu);
  return coreconfig::Save(*core_);
}

void InstallerConfig::UpdatePeriodically(const Context& ctx,
                                         std::chrono::steady_clock::duration repeat) {
  // A signal causes an extra reload without moving the tick. With a repeat of one hour and a start
  // at 10:00, a save at 10:20 reloads at once and the next tick stays at 11:00.
  auto next_tick = std::chrono::steady_clock::now() + repeat;
  for (;;) {
    auto signal = ConfigFileUpdated->ReceiveUntil(ctx, next_tick);
    // Checked before the signal, so a save that coincides with shutdown starts no reload.
    if (ctx.Done()) {
      log::Debugf("UpdatePeriodically, got ctx signal");
      return;
    }
    if (signal) {
      log::Debugf("signal received: configuration file updated");
    } else {
      next_tick = std::chrono::steady_clock::now() + repeat;
      log::Debugf("UpdatePeriodically, ticker");
    }
    auto fresh = FreshDefaults();
    if (auto app = AppInfo()) fresh->SetAppInfo(*app);
    fresh->Load();
    SetConfig(ctx, *fresh);
  }
}

// When the schedules match, nothing is applied: a file that changes only `ReadTimeout` from 120 to
// 60 leaves the live 120 in place. Once a schedule field differs, the whole service section is
// replaced, time-outs and credentials included. Log and server sections are not taken over here.
void InstallerConfig::SetConfig(const Context& ctx, const InstallerConfig& cfg) {
  if (IsEqual(*Copy(), cfg)) return;
  auto copy = cfg.Copy();
  {
    std::unique_lock lock(Mu);
    core_->SdkCfg = copy->sdk_;
    sdk_ = copy->sdk_;
  }
  // Sent after `Mu` is released, because the send can wait for the scheduler and a held lock would
  // block every getter meanwhile.
  if (AutoUpdateConfig->Send(Signal{}, ctx)) log::Debugf("config has been updated");
}

// Comparing copies brings both `WeekDay` lists to seven entries, so a file listing just `[true]`
// equals `true` followed by six `false`.
bool InstallerConfig::IsEqual(const InstallerConfig& a, const InstallerConfig& b) {
  auto x = a.Copy()->sdk_;
  auto y = b.Copy()->sdk_;
  return x->AutoUpdate == y->AutoUpdate && x->MonthDay == y->MonthDay && x->RunTime == y->RunTime &&
         x->RandomTime == y->RandomTime && x->WeekDay == y->WeekDay;
}

std::shared_ptr<InstallerConfig> InstallerConfig::Copy() const {
  auto out = FreshDefaults();
  std::shared_lock lock(Mu);
  if (core_->AppInfo) out->core_->AppInfo = std::make_shared<log::AppInfo>(*core_->AppInfo);
  if (core_->LogCfg) out->core_->LogCfg = std::make_shared<log::Config>(*core_->LogCfg);
  if (core_->SrvCfg) out->core_->SrvCfg = std::make_shared<coreconfig::SrvConfig>(*core_->SrvCfg);
  if (!sdk_) return out;
  auto& dst = *out->sdk_;
  {
    // This inner scope must end before `GetCopyCredentials`, which locks the same `mu` exclusively
    // and would deadlock otherwise. `dst` needs no lock for these assignments because no other
    // thread can see it yet.
    std::shared_lock section_lock(sdk_->mu);
    dst.Source = sdk_->Source;
    dst.AutoUpdate = sdk_->AutoUpdate;
    dst.MonthDay = sdk_->MonthDay;
    dst.RunTime = sdk_->RunTime;
    dst.RandomTime = sdk_->RandomTime;
    dst.MsDynamicPort = sdk_->MsDynamicPort;
    dst.ReadTimeout = sdk_->ReadTimeout;
    dst.WriteTimeout = sdk_->WriteTimeout;
    dst.CmdBrokerServerName = sdk_->CmdBrokerServerName;
    dst.InstallServices = sdk_->InstallServices;
    dst.WeekDay = sdk_->WeekDay;
    dst.WeekDay.resize(7, false);  // every copy holds exactly seven days
    dst.UserInfo = sdk_->UserInfo ? std::make_shared<models::UserInfo>(*sdk_->UserInfo) : nullptr;
  }
  models::Credentials cred = sdk_->GetCopyCredentials();
  dst.SetCredentials(&cred, true);
  return out;
}

// Hands out the live object, not a copy, so callers still need `mu` for its guarded fields. They
// should ask again rather than keep the pointer, because `SetConfig` swaps in another section. The
// section lock is exclusive since missing credentials or a too short session length are written
// back here.
std::shared_ptr<ServiceConfig> InstallerConfig::GetSdkConfig() const {
  std::shared_ptr<ServiceConfig> sdk;
  {
    std::shared_lock lock(Mu);
    sdk = sdk_;
  }
  std::unique_lock section_lock(sdk->mu);
  if (!sdk->Credentials) {
    sdk->Credentials = std::make_shared<models::Credentials>();
    sdk->Credentials->Password = std::make_unique<encrypt::String>();
  }
  if (sdk->Credentials->SessionLength < models::kMinimumSessionLength) {
    sdk->Credentials->SessionLength = models::kDefaultSessionLength;
  }
  return sdk;
}

std::shared_ptr<coreconfig::SrvConfig> InstallerConfig::SrvCfg() const {
  std::shared_lock lock(Mu);
  return core_->SrvCfg;
}

std::shared_ptr<log::Config> InstallerConfig::LogCfg() const {
  std::shared_lock lock(Mu);
  return core_->LogCfg;
}

std::shared_ptr<log::AppInfo> InstallerConfig::AppInfo() const {
  std::shared_lock lock(Mu);
  return core_->AppInfo;
}

// Stores a new record instead of editing the old one, so a pointer obtained earlier from `AppInfo`
// keeps its contents.
void InstallerConfig::SetAppInfo(const log::AppInfo& info) {
  std::unique_lock lock(Mu);
  core_->AppInfo = std::make_shared<log::AppInfo>(info);
}

std::shared_ptr<coreconfig::Config> InstallerConfig::Core() const {
  std::shared_lock lock(Mu);
  return core_;
}

std::string InstallerConfig::String() const {
  std::shared_lock lock(Mu);
  std::string out;
  if (sdk_) out += " SdkCfg: " + sdk_->Describe();
  if (core_->AppInfo) out += " AppInfo: &" + core_->AppInfo->Describe();
  if (core_->SrvCfg) out += " SrvCfg: " + core_->SrvCfg->Describe();
  if (core_->LogCfg) out += " LogCfg: &" + core_->LogCfg->Describe();
  return out;
}

bool IsItOldInstallerMode() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return false;
  std::string last = cwd.filename().string();
  // A path ending in a separator has an empty last element: "/opt/installer2/" gives "", and its
  // parent path then yields "installer2".
  if (last.empty()) last = cwd.parent_path().filename().string();
  std::transform(last.begin(), last.end(), last.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return last == kInstallerServiceName;
}

}  // namespace tarvo::config
