#include "core/installer/service.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "config/installer_config.h"
#include "lib/core/build/build.h"
#include "lib/core/contracts/channel.h"
#include "lib/core/log/log.h"
#include "lib/core/runtime/runtime.h"
#include "lib/core/utils/plain_name.h"
#include "lib/core/utils/quote.h"

namespace tarvo::installer {
namespace {

// The installer kills itself this long after answering, so the answer can leave first.
constexpr std::chrono::milliseconds kSelfRestartDelay{500};

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class SrvProc : public Service {
 public:
  SrvProc(ServiceInfo info, LaunchConfig config, std::shared_ptr<const CommandRunner> commands,
          std::string launchctl)
      : info_(std::move(info)),
        config_(std::move(config)),
        commands_(std::move(commands)),
        launchctl_(std::move(launchctl)),
        runner_(info_.ServiceName, info_.BinPath, info_.WorkDir) {}

  const ServiceInfo& Info() const override { return info_; }

  tarvo::Status Start(const Context& ctx) override {
    return RunLaunchd(ctx, *commands_, launchctl_, "start", Label());
  }
  tarvo::Status Stop(const Context& ctx) override {
    return RunLaunchd(ctx, *commands_, launchctl_, "stop", Label());
  }

  tarvo::Status Restart(const Context& ctx) override {
    if (EndsWith(Label(), config::kInstallerServiceName)) {
      // The launch daemon keeps the installer alive and starts it again after the kill, which
      // waits on a timer of the daemon's runtime so that the answer can leave first.
      const bool armed = Runtime::AfterOnCurrent(kSelfRestartDelay, [] {
                           if (::kill(::getpid(), SIGKILL) != 0) {
                             log::Errorf("Send stop signal: {}", ErrnoError("kill", errno));
                           }
                         }).has_value();
      if (!armed) log::Warnf("installer restart: no runtime to wait on, the restart is not made");
      return {};
    }
    if (tarvo::Status e = Stop(ctx); !e.ok()) return e;
    return Start(ctx);
  }

  tarvo::Status Install(const Context& ctx) override {
    if (tarvo::Status e = PlatformInstall(config_); !e.ok()) return e;
    tarvo::Status loaded =
        RunLaunchd(ctx, *commands_, launchctl_, "load", PlistPath(config_.root_dir, Label()));
    if (!loaded.ok()) {
      // A file the launch daemon did not take would make every later install of the service
      // fail with "Init already exists", the undo of a failed version change included. Removed
      // whatever the caller's context says.
      if (tarvo::Status removed =
              PlatformUninstall(Context::Background(), *commands_, launchctl_, config_);
          !removed.ok()) {
        log::Errorf("install, removing the launch-daemon file after a failed load: {}", removed);
      }
    }
    return loaded;
  }

  tarvo::Status Update(const ServiceInfo& next) override {
    if (tarvo::Status e = UpdateServiceFile(next); !e.ok())
      return WrapErrorf(e, "updating plist-file error: {}", e);
    log::Debugf("service updated from: {} to {}", info_.Describe(), next.Describe());
    return {};
  }

  tarvo::Status Run() override {
    // Interrupt and terminate are taken here: blocked first, so that the runner's threads,
    // started after, inherit the mask and never take them.
    sigset_t stop, previous;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, &previous);
    tarvo::Status started = runner_.Start();
    if (started.ok()) {
      int sig = 0;
      while (sigwait(&stop, &sig) != 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started.ok()) return started;
    return runner_.Stop();
  }

  tarvo::Status Uninstall(const Context& ctx) override {
    tarvo::Status e = PlatformUninstall(ctx, *commands_, launchctl_, config_);
    if (!e.ok()) e = WrapErrorf(e, "uninstall service error, service: {}, error: {}", Label(), e);
    if (std::string(build::kOperationSystem) == "windows") {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return e;
  }

  Result<ServiceStatus> Status(const Context& ctx) override {
    return PlatformStatus(ctx, *commands_, launchctl_, config_);
  }

  Result<std::vector<std::string>> Logs() override { return Fail(Error::New("not implemented")); }

  std::string String() const override {
    return fmt::format("ServiceName:{}, DisplayName:{}, WorkDir:{}, BinPath:{}, Version:{}",
                       info_.ServiceName, info_.DisplayName, info_.WorkDir, info_.BinPath,
                       info_.Version);
  }

 private:
  // The platform handle's name: the display name when set, else the launch label.
  std::string Label() const { return info_.DisplayName.empty() ? config_.name : info_.DisplayName; }

  ServiceInfo info_;
  LaunchConfig config_;
  std::shared_ptr<const CommandRunner> commands_;  // launchctl
  std::string launchctl_;                          // its program
  StartStopper runner_;                            // the foreground mode (Run)
};

}  // namespace

Result<std::unique_ptr<Service>> NewInstaller(const ServiceInfo& info,
                                              std::shared_ptr<const CommandRunner> commands,
                                              std::string launchctl) {
  // The name becomes a file name and a label: it must be one plain path element.
  const std::string& n = info.ServiceName;
  if (n.empty()) return Fail(Error::New("create service: name field is required"));
  if (!utils::IsPlainName(n)) {
    return Fail(Errorf("create service: invalid service name {}", utils::Quote(n)));
  }
  LaunchConfig config = MakeConfig(info);
  return std::unique_ptr<Service>(std::make_unique<SrvProc>(
      info, std::move(config), std::move(commands), std::move(launchctl)));
}

}  // namespace tarvo::installer
