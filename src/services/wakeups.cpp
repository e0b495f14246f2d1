// The wake-up of the vendor's logger and metrics collector after a start or a login, and the
// change report that asks the collector for its statistics.
#include <map>

#include "lib/core/build/settings.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/scope_exit.h"
#include "services/installer_service.h"

namespace tarvo::services {
namespace {

constexpr const char* kLoggerService = "logger-ms";
constexpr const char* kMetricsCollectorService = "metrics-collector-ms";
constexpr const char* kSetMonitoringParameters = "/api/v1/setMonitoringParameters";
constexpr const char* kSendStatistics = "/api/v1/sendStatistics";

using WakeUpFunc = tarvo::Status (InstallerService::*)(const Context&);

const std::map<std::string, WakeUpFunc>& mapOfFunctions() {
  static const std::map<std::string, WakeUpFunc> functions = {
      {kLoggerService, &InstallerService::loggerWakeUp},
      {kMetricsCollectorService, &InstallerService::metricsCollectorWakeUp},
  };
  return functions;
}

// Logs `text` at debug level when the scope ends, whichever way it ends.
class DebugOnExit {
 public:
  explicit DebugOnExit(const char* text) : text_(text) {}
  ~DebugOnExit() { log::Debug{text_}; }
  DebugOnExit(const DebugOnExit&) = delete;
  DebugOnExit& operator=(const DebugOnExit&) = delete;

 private:
  const char* text_;
};

}  // namespace

std::string InstallerService::LocalServiceUrl(int port, std::string_view path) const {
  return fmt::format("https://{}:{}{}", platform_->settings->LocalHostName, port, path);
}

void InstallerService::StartServicesAwakening() {
  // Owned by the manager: it ends with the manager or the daemon's context, and is joined.
  wakeups_.Go(ctx_, [this](const Context& ctx) { ServicesAwakening(ctx); });
}

void InstallerService::ServicesAwakening(const Context& parent) {
  log::Debug("ServicesAwakening - started");
  DebugOnExit stopped("ServicesAwakening - stoped");

  std::vector<models::ServiceDesc> list = c_->GetSdkConfig()->GetInstallServicesList();
  if (list.empty()) {
    log::Debug("there is no service to wake up");
    return;
  }

  // Every run is bounded, whatever context it was given.
  auto [ctx, cancel] = Context::WithTimeout(parent, kWakeUpLimit);
  utils::ScopeExit release(cancel);

  // The services started a moment ago get the time to listen.
  if (ctx.WaitFor(kWakeUpDelay)) return;

  auto creds = refreshCreds(true);
  if (!creds) {
    log::Errorf("refresh credentials, error: {}", creds.error());
    return;
  }

  for (const auto& entry : list) {
    auto fn = mapOfFunctions().find(entry.Entity);
    if (fn == mapOfFunctions().end()) continue;
    tarvo::Status st = (this->*(fn->second))(ctx);
    if (!st) {
      log::Errorf("wake up service {} {}, error: {}", entry.Entity, entry.Version, st.error());
    }
  }
}

tarvo::Status InstallerService::loggerWakeUp(const Context& ctx) {
  log::Debug("wake up the logger-ms started");
  DebugOnExit stopped("wake up the logger-ms - stoped");
  return sendRegisterDeviceRequest(ctx, nullptr);
}

tarvo::Status InstallerService::metricsCollectorWakeUp(const Context& ctx) {
  log::Debug("wake up the metrics-collector - started");
  DebugOnExit stopped("wake up the metrics-collector - stoped");

  models::Credentials creds = c_->GetSdkConfig()->GetCopyCredentials();
  if (models::IsEmpty(&creds, false)) {
    return Errorf("there are no credentials for the metrics-collector");
  }

  auto port = GetServicePort(kMetricsCollectorService, "");
  if (!port) return Fail(port.error());

  models::MetricsCollectorRequest params;
  params.PosId = creds.PosId;
  params.WarehouseId = creds.WarehouseId;
  tarvo::Status st =
      HttpRequestToService(ctx, "POST", LocalServiceUrl(*port, kSetMonitoringParameters), &creds,
                           gojson::Marshal(params.ToJson()));
  if (!st) return WrapErrorf(st.error(), "set parameters request, error: {}", st.error());

  st = HttpRequestToService(ctx, "GET", LocalServiceUrl(*port, kSendStatistics), &creds);
  if (!st) return WrapErrorf(st.error(), "send statistic request, error: {}", st.error());
  return {};
}

tarvo::Status InstallerService::UpdateInfoInPavoByMetricsCollector(const Context& parent) {
  log::Debug("send a SendStatistics request to the metrics-collector");
  auto port = GetServicePort(kMetricsCollectorService, "");
  if (!port) return Fail(port.error());
  // Bounded also under the notification task's context: a collector that does not answer must
  // not hold back the reports of later changes.
  auto [ctx, cancel] = Context::WithTimeout(parent, kReportLimit);
  tarvo::Status st =
      HttpRequestToService(ctx, "GET", LocalServiceUrl(*port, kSendStatistics), nullptr);
  cancel();
  return st;
}

}  // namespace tarvo::services
