// Running state of the managed services: start, stop, restart and status of one service, and
// the runs over every service of the repository. A service is reached through its launch-daemon
// label, which depends on its name alone, so the version of a request only shapes messages,
// the status report's folder and the dynamic-port check.
#include <fmt/ranges.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/installer/launchd.h"
#include "core/installer/service.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/plain_name.h"
#include "services/errors.h"
#include "services/installer_service.h"
#include "services/parallel.h"

namespace tarvo::services {
namespace {

constexpr const char* kStarting = "starting";
constexpr const char* kStopping = "stopping";

// The message of a status reply; the entry itself carries the short name.
std::string StatusMessage(installer::ServiceStatus status) {
  if (status == installer::ServiceStatus::kActivating) {
    return "StatusActivating: check integration service logs for further information";
  }
  return installer::StatusText(status);
}

// The control object as a record with field names, for debug lines.
std::string DescribeControl(const installer::Service& ws) {
  return fmt::format("&{{ServiceInfo:{}}}", ws.Info().Describe());
}

bool Cancelled(const Error& err) {
  return Is(err, ContextCanceled()) || Is(err, DeadlineExceeded());
}

// The error of a start or stop, mapped onto the shared error values. The launch daemon answers
// a label it does not know with a bare exit status that names no cause, so a failure of a
// service without a launch-daemon file is reported as "not installed"; callers rely on that to
// leave services alone that are only in the repository. A cancelled command stays what it is.
tarvo::Status ControlError(tarvo::Status err, const installer::Service& ws) {
  if (err.ok() || Cancelled(err.error())) return err;
  std::error_code ec;
  bool has_file = std::filesystem::exists(ws.Info().FullPathFileServiceName(), ec);
  if (!ec && !has_file) return ErrorServiceIsNotInstalled();
  return err;
}

// Stops a service. launchctl accepts a stop of a job that has no program running, so the state
// is read first: a service without a launch-daemon entry answers "not installed" and is left
// alone, and a stopped one answers "already stopped", as the service managers of other systems
// report them. The stop is still sent to a stopped job, as it calls off a restart the launch
// daemon may have pending after a crash. A state that cannot be read does not prevent the stop.
Status StopRunning(const Context& ctx, installer::Service& ws) {
  auto status = ws.Status(ctx);
  if (!status && Is(status.error(), installer::ErrNotInstalled())) {
    return ErrorServiceIsNotInstalled();
  }
  if (!status && Cancelled(status.error())) return status.error();
  tarvo::Status err = ControlError(ws.Stop(ctx), ws);
  if (status && *status == installer::ServiceStatus::kStopped) return ErrorServiceAlreadyStopped();
  return err;
}

bool IsInstallerName(const std::string& name) {
  return name.find(config::kInstallerServiceName) != std::string::npos;
}

// Runs `task` for every name, each on its own thread, and waits for all of them.
void ForEachName(const std::vector<std::string>& names,
                 const std::function<void(const std::string&)>& task) {
  ForEachInParallel(names.size(), names.size(), [&](std::size_t i) { task(names[i]); });
}

}  // namespace

Reply InstallerService::Start(const Context& ctx, const models::InstallerRequest& req) {
  const std::string& entity = req.Desc.Entity;
  const std::string& version = req.Desc.Version;
  if (tarvo::Status e = utils::CheckServiceNames(entity, version); !e.ok()) return Fail(e);
  auto guard = locks_.Acquire(ctx, entity);
  if (!guard) return Fail(guard.error());

  if (c_->Copy()->GetSdkConfig()->MsDynamicPort) checkMsPort(entity, version);

  auto ws = NewControl(entity, kServiceDescription, "", "", "");
  if (!ws) {
    Error err = WrapErrorf(ws.error(), "start, unable to start service: {} {}, error: {}", entity,
                           version, ws.error());
    log::Errorf("{}", err);
    log::Debugf("start, displayName:{} {}, workDir:{}, binaryName:{}", entity, version, "", "");
    return Fail(err);
  }

  tarvo::Status err = ControlError((*ws)->Start(ctx), **ws);
  if (!err.ok() && !Is(err, ErrorServiceAlreadyStarted())) {
    if (!Is(err, installer::ErrNotInstalled())) {
      err =
          WrapErrorf(err, "start, failed to start service: {} {}, error: {}", entity, version, err);
      log::Errorf("{}", err);
    }
    log::Debugf("start, ws:{}, err:{}", DescribeControl(**ws), err);
    return Fail(err);
  }

  log::Infof("start, service {} started.", entity);
  SendData();
  return OkResponse(fmt::format("{} service was started", entity));
}

Reply InstallerService::Stop(const Context& ctx, const models::InstallerRequest& req) {
  const std::string& entity = req.Desc.Entity;
  const std::string& version = req.Desc.Version;
  if (tarvo::Status e = utils::CheckServiceNames(entity, version); !e.ok()) return Fail(e);
  auto guard = locks_.Acquire(ctx, entity);
  if (!guard) return Fail(guard.error());

  auto ws = NewControl(entity, "desc", "workingDir", "binaryPath", "");
  if (!ws) {
    log::Errorf("{} {} unable to get installer instance: {}", entity, version, ws.error());
    return Fail(ws.error());
  }

  tarvo::Status err = StopRunning(ctx, **ws);
  if (!err.ok()) {
    // "Not installed" and "already stopped" are answers, not failures of the stop.
    if (!Is(err, installer::ErrNotInstalled()) && !Is(err, ErrorServiceAlreadyStopped())) {
      err = WrapErrorf(err, "stop, failed to stop service: {}, error: {}", entity, err);
      log::Errorf("{}", err);
    }
    log::Debugf("stop, ws:{}, err:{}", DescribeControl(**ws), err);
    return Fail(err);
  }

  log::Infof("Service stopped: {} {}", entity, version);
  SendData();
  return OkResponse(fmt::format("service was stopped: {}", entity));
}

Reply InstallerService::Restart(const Context& ctx, const models::InstallerRequest& req) {
  const std::string& entity = req.Desc.Entity;
  const std::string& version = req.Desc.Version;
  if (tarvo::Status e = utils::CheckServiceNames(entity, version); !e.ok()) return Fail(e);
  auto guard = locks_.Acquire(ctx, entity);
  if (!guard) return Fail(guard.error());

  log::Debugf("service will restart: {} {}", entity, version);
  auto ws = NewControl(entity, kServiceDescription, "workingDir", "binaryPath", "");
  if (!ws) {
    log::Errorf("{} {} unable to restart: {}", entity, version, ws.error());
    return Fail(ws.error());
  }

  // The installer's own restart ends this process a moment later and reports no error here.
  if (tarvo::Status err = (*ws)->Restart(ctx); !err.ok()) {
    log::Errorf("filed to restart {} {}: {}", entity, version, err);
    return Fail(WrapErrorf(err, "failed to restart {}: {}", entity, err));
  }

  log::Infof("service restarted: {} {}", entity, version);
  SendData();
  return OkResponse(fmt::format("{} service was restarted", entity));
}

Reply InstallerService::Status(const Context& ctx, const models::InstallerRequest& req) {
  const std::string& entity = req.Desc.Entity;
  const std::string& version = req.Desc.Version;
  if (tarvo::Status e = utils::CheckServiceNames(entity, version); !e.ok()) return Fail(e);

  auto dir = NewHandle(entity, version)->GetWorkingDir();
  if (!dir) {
    Error err = WrapErrorf(dir.error(), "{} {} unable to get build working dir: {}", entity,
                           version, dir.error());
    log::Errorf("{}", err);
    return Fail(err);
  }

  auto ws = NewControl(entity, "desc", *dir, "binaryPath", "");
  if (!ws) {
    log::Errorf("{} {} unable to get installer instance: {}", entity, version, ws.error());
    return Fail(ws.error());
  }

  auto status = (*ws)->Status(ctx);
  if (!status) {
    Error err = WrapErrorf(status.error(), "failed to get status {} {}: {}", entity, version,
                           status.error());
    log::Errorf("{}", err);
    return Fail(err);
  }
  log::Infof("Service {} {} status", entity, version);

  const installer::ServiceInfo& info = (*ws)->Info();
  auto entry = std::make_shared<models::Integration>();
  entry->Name = entity;
  entry->Filename = info.BinaryFileName();
  entry->Port = info.GetPort();
  entry->Status = installer::StatusText(*status);
  entry->Version = version;
  entry->WorkingDir = *dir;
  models::InstallerData data;
  data.Intgrs.items = std::vector<std::shared_ptr<models::Integration>>{entry};
  return OkResponse(StatusMessage(*status), std::move(data));
}

Result<std::vector<std::string>> InstallerService::stopAllServices(const Context& ctx) {
  auto names = serviceList(ctx, "");
  if (!names) {
    return Fail(
        WrapErrorf(names.error(), "stopAllServices, error service list: {}", names.error()));
  }
  std::vector<std::string> targets;
  for (const auto& name : *names) {
    if (!IsInstallerName(name)) targets.push_back(name);
  }
  std::mutex mu;
  std::vector<std::string> stopped;
  ForEachName(targets, [&](const std::string& name) {
    if (!Stop(ctx, models::NewInstallerRequest(name, ""))) return;
    std::lock_guard lock(mu);
    stopped.push_back(name);
  });
  return stopped;
}

void InstallerService::startAllServices(const Context& ctx, const std::vector<std::string>& names) {
  log::Debugf("startAllServices");
  std::vector<std::string> targets;
  for (const auto& name : names) {
    if (!IsInstallerName(name)) targets.push_back(name);
  }
  ForEachName(targets, [&](const std::string& name) {
    auto reply = Start(ctx, models::NewInstallerRequest(name, ""));
    if (!reply && !ServiceNotExist(reply.error())) {
      log::Errorf("start service {} error: {}", name, reply.error());
    }
  });
}

Status InstallerService::RestartAllServices(const Context& ctx) {
  auto stopped = stopAllServices(ctx);
  if (!stopped) {
    return WrapErrorf(stopped.error(), "SelfUpdate, stop all services error: {}", stopped.error());
  }
  startAllServices(ctx, *stopped);
  return {};
}

void InstallerService::startStopServices(const Context& ctx, const std::string& operation) {
  auto list = List(ctx, models::InstallerRequest{});
  if (!list) {
    log::Errorf("stopServices failed, error: {}", list.error());
    return;
  }
  std::vector<std::string> names;
  if (list->Data && list->Data->List) names = *list->Data->List;
  log::Debugf("startStopServices, services list for:{}, list:[{}]", operation,
              fmt::join(names, " "));

  // The installer's own service is never part of these runs, whatever its name holds.
  std::erase_if(names, IsInstallerName);
  ForEachName(names, [&](const std::string& name) {
    auto req = models::NewInstallerRequest(name, "");
    Error err;
    if (operation == kStarting) {
      auto reply = Start(ctx, req);
      if (!reply && !Is(reply.error(), ErrorServiceAlreadyStarted()) &&
          !ServiceNotExist(reply.error())) {
        err = reply.error();
      }
    } else if (operation == kStopping) {
      auto reply = Stop(ctx, req);
      if (!reply && !ServiceNotExist(reply.error())) err = reply.error();
    }
    if (!err.ok()) log::Infof("startStopServices, error {} service {}: {}", operation, name, err);
  });
}

}  // namespace tarvo::services
