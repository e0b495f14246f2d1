// The installer's side of the cloud command channel: the command handlers that call the
// service manager, and the task that finds the broker and runs the command receiver.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/build/settings.h"
#include "lib/core/runtime/task.h"
#include "lib/microservice/cmdproc/receiver.h"
#include "services/installer_service.h"

namespace tarvo::server {

// `handleResponseError`: the error as it is; an HTTP-style failure code; "OK"; or the
// response's message as the error.
Status handleResponseError(const services::Reply& reply);

// `applyFilter`: the entries named `service` (and of `version` when it is not empty), in order.
std::vector<std::shared_ptr<models::Integration>> applyFilter(
    const std::vector<std::shared_ptr<models::Integration>>& list, const std::string& service,
    const std::string& version);

// `commander`: each command becomes a call of the service manager.
class InstallerCommander : public cmdproc::Commander {
 public:
  explicit InstallerCommander(services::InstallerService& service) : service_(service) {}

  Result<std::string> CfgLoad(const Context& ctx, const std::string& service,
                              const std::string& version) override;
  Status CfgSave(const Context& ctx, const std::string& service, const std::string& version,
                 const std::string& config_json) override;
  Result<cmdproc::TransferFile> DataTransfer(const Context& ctx, int kind) override;
  Status Install(const Context& ctx, const std::string& service,
                 const std::string& version) override;
  Result<gojson::Json> MakeHTTPRequest(const Context& ctx, const std::string& service,
                                       const std::string& request_json) override;
  Status Remove(const Context& ctx, const std::string& service,
                const std::string& version) override;
  Result<gojson::Json> SrvInfo(const Context& ctx, const std::string& service,
                               const std::string& version) override;
  Status Start(const Context& ctx, const std::string& service, const std::string& version) override;
  Status Stop(const Context& ctx, const std::string& service, const std::string& version) override;
  Status Update(const Context& ctx, const std::string& service,
                const std::string& version) override;
  Result<gojson::Json> VersionsList(const Context& ctx, const std::string& service,
                                    const std::string& version) override;

 private:
  services::InstallerService& service_;
};

// The receiver's settings for the broker at `address` ("host:443"): TLS with the system's
// roots plus the `CAFile` setting, the `Resolve` setting's address for that host, the `Proxy`
// setting, pings every 30 s, a new stream 15 s after a broken one.
cmdproc::Config ReceiverConfig(const build::Settings& settings, const std::string& address,
                               const std::string& client_code, const std::string& device_id);

// `StartGrpcClient`: the broker's address and the device id, then the receiver (its creation
// retried every `retry`). Fails with "get the gRPC server URL, error: %s" or "starting the gRPC
// server, getting hos ID, error: %s".
Result<std::unique_ptr<cmdproc::CommandReceiver>> StartGrpcClient(
    const Context& ctx, services::InstallerService& service, std::chrono::milliseconds retry);

// `startGRPC`: a task that tries `StartGrpcClient` every `retry` until it succeeds (the first
// failure and every 60th, or a new error text, are logged), then runs the receiver on the same
// thread until the daemon context ends.
class CommandChannel {
 public:
  explicit CommandChannel(services::InstallerService& service,
                          std::chrono::milliseconds retry = std::chrono::seconds(10))
      : service_(service), retry_(retry) {}
  void Start(const Context& ctx);
  void Stop() { task_.Stop(); }

 private:
  services::InstallerService& service_;
  std::chrono::milliseconds retry_;
  BackgroundTask task_{"command channel"};
};

}  // namespace tarvo::server
