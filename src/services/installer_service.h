// The service manager: the one object through which the HTTP controllers, the command
// handlers and the timers act on the managed services. Operations of one group live in one
// file each (listings, configuration and ports, start/stop/status).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/installer_config.h"
#include "core/buildinst/catalogue.h"
#include "core/buildinst/handle.h"
#include "core/buildsrc/build_info.h"
#include "core/installer/service.h"
#include "core/platform/platform.h"
#include "lib/core/contracts/channel.h"
#include "lib/core/contracts/context.h"
#include "lib/core/messages/response.h"
#include "lib/core/runtime/task.h"
#include "lib/microservice/transport/http/client.h"
#include "lib/microservice/transport/http/service_info.h"
#include "lib/microservice/transport/tarvoapi/records.h"
#include "models/credentials.h"
#include "models/installer_request.h"
#include "models/installer_response.h"
#include "services/change_journal.h"
#include "services/rollback.h"
#include "services/service_locks.h"

namespace tarvo::services {

inline constexpr const char* kInstallerDescription =
    "This is Tarvo microservice for the deploy Tarvo products.";
inline constexpr const char* kServiceDescription =
    "This is Tarvo microservice for the Tarvo POS system.";

// "/Library/Tarvo/<entity>/<version>" below `root` (the RootDir setting), joined as they stand
// (an empty version leaves a trailing "/").
std::string GetWorkDirBinaryPath(const std::string& root, const models::ServiceDesc& request);

// The installer's own control object: the running executable in "/Library/Tarvo/installer2/",
// running launchctl through `commands`, both as `settings` place them.
Result<std::unique_ptr<installer::Service>> CreateInstallerService(
    const build::Settings& settings, std::shared_ptr<const installer::CommandRunner> commands);

// The catalogue grouped by service name, each list in ascending version order.
using ServiceList = std::map<std::string, std::vector<buildsrc::BuildInfo>>;

using Reply = Result<models::InstallerResponse>;

class InstallerService {
 public:
  // Sends the report of changed services to the vendor's configuration service.
  using ReportFunc = std::function<Error(const Context&)>;

  // Creates the manager on `platform` and starts its notification task on `ctx`; the task
  // also ends with the manager.
  static std::unique_ptr<InstallerService> New(const Context& ctx,
                                               std::shared_ptr<config::InstallerConfig> cfg,
                                               Context::CancelFunc cancel,
                                               std::shared_ptr<const platform::Platform> platform);
  ~InstallerService();
  InstallerService(const InstallerService&) = delete;
  InstallerService& operator=(const InstallerService&) = delete;

  const std::shared_ptr<config::InstallerConfig>& C() const { return c_; }
  const Context::CancelFunc& Cancel() const { return cancel_; }
  const platform::Platform& Platform() const { return *platform_; }

  // The report the notification task sends after a quiet minute: the statistics request to
  // the metrics collector (UpdateInfoInPavoByMetricsCollector) unless replaced, as tests do.
  // Set before changes are posted.
  void SetReportFunc(ReportFunc report);
  // The quiet period of the notification task (60 s; tests shorten it).
  void SetQuietPeriod(std::chrono::milliseconds period);
  // Posts one change signal; a full queue drops it after at most 1 ms.
  void SendData();

  // The operations below take the context of the request (or task) they serve: its end (the
  // client went away, a time-out, shutdown) cancels the repository transfers, the launchctl
  // commands and the wait for a service's lock under way, and the operation fails with an error
  // wrapping ctx.Err() (or answers FAIL with its text, as for other failures). The undo steps of
  // a failed change run to their end whatever the context says.

  // Download, install and version change. Each holds the lock of the request's service for its
  // whole run (InstallServices one entry at a time); a wait longer than kServiceChangeWait
  // fails with an error wrapping ErrorChangeInProgress.
  Reply Download(const Context& ctx, const models::InstallerRequest& req);
  Reply DownloadOld(const Context& ctx, const models::InstallerRequest& req);
  Reply Install(const Context& ctx, const models::InstallerRequest& req);
  Reply InstallServices(const Context& ctx, const std::vector<models::InstallerRequest>& list);
  Reply Update(const Context& ctx, const models::InstallerRequest& req);
  Reply Remove(const Context& ctx, const models::InstallerRequest& req);

  // Listings, information and documents.
  Reply List(const Context& ctx, const models::InstallerRequest& req);
  Reply Info(const Context& ctx, bool use_cache);
  Reply LocalServiceList(const Context& ctx);
  Result<std::vector<std::shared_ptr<models::Integration>>> InstallerInfo();
  // A reply holding only the service-information record of the installer with the
  // certificates the local server uses. Never fails.
  Reply ServiceInfo(const std::vector<httpclient::CertInfo>& certs);
  Reply Readme(const models::InstallerRequest& req);
  Reply Description(const models::InstallerRequest& req);
  Reply Logs(const models::InstallerRequest& req);
  Result<std::pair<models::Integration, models::Integration>> GetCurrentAndNewServiceInfo(
      const Context& ctx, const std::string& name, const std::string& new_version);

  // Configuration and ports. SaveConfig holds the service's lock as the changes above do.
  Reply Config(const Context& ctx, const models::InstallerRequest& req);
  Reply SaveConfig(const Context& ctx, const models::InstallerRequest& req);
  Result<int> GetServicePort(const std::string& name, const std::string& version);

  // Running state. Start, Stop and Restart hold the service's lock as the changes above do;
  // RestartAllServices goes through each service's Stop and Start; Status takes no lock.
  Reply Start(const Context& ctx, const models::InstallerRequest& req);
  Reply Stop(const Context& ctx, const models::InstallerRequest& req);
  Reply Restart(const Context& ctx, const models::InstallerRequest& req);
  Reply Status(const Context& ctx, const models::InstallerRequest& req);
  tarvo::Status RestartAllServices(const Context& ctx);

  // The installer's own update to the newest catalogue version; answers OK also when it is
  // already the newest. A successful replacement ends this process (restartAfterSelfUpdate).
  // Holds the lock of the installer's service name, as Update of that name does.
  Reply SelfUpdate(const Context& ctx);

  // Log shipping, relayed requests, the connection test and the account operations.
  using QueryValues = std::map<std::string, std::vector<std::string>>;
  Reply SendLogs(const Context& ctx, const models::InstallerRequest& req, const QueryValues& query);
  // The log request to the service on `port` of this machine, trusting the certificates of
  // `cert_file` (the system's roots and `CAFile` when that file does not exist). Bounded by
  // `ctx`, kSendLogConnectTimeout and kSendLogTimeout. Fails for a port outside 1024..65535 and
  // for transport errors; any answer is a record (see decodeResponse).
  Result<messages::BaseResponseMessage> sendRequestToService(const Context& ctx, std::int64_t port,
                                                             const std::string& cert_file,
                                                             const std::string& name,
                                                             const QueryValues& query) const;
  // "https://<LocalHostName>:<port>/api/v1/service/sendlog?clientCode=..&notRemoveZip=..".
  std::string createUrl(std::int64_t port, const QueryValues& query) const;
  // A 2xx answer: its first record, or status "1" and "<name> service does not support this
  // request, please update this service" when it has none; another status: that status and
  // its status line. Reads at most kSendLogBodyLimit bytes. The caller closes the body.
  static Result<messages::BaseResponseMessage> decodeResponse(httpclient::Response& answer,
                                                              const std::string& name);
  // Decodes the first JSON value of `file` into `target`; errors of opening and decoding as
  // they come.
  static tarvo::Status getDataFromJsonFile(const std::string& file, Configurable& target);
  // True when the query's "notRemoveZip" is "true" (ignoring case).
  static bool NotRemoveParameter(const QueryValues& query);
  static constexpr std::chrono::seconds kSendLogConnectTimeout{10};
  static constexpr std::chrono::seconds kSendLogTimeout{60};
  static constexpr std::size_t kSendLogBodyLimit = std::size_t(1) << 20;
  Result<models::HttpResponse> MakeHttpRequest(const models::InstallerRequest& req);
  Result<models::AdditionalData> TestConnection(const Context& ctx);
  Reply Login(const models::InstallerRequest& req);
  Reply RegisterDevice(const Context& ctx, const models::InstallerRequest& req);
  Reply GetCurrentCredentials();

  // Requests to the managed services on this machine and the wake-ups of the vendor's logger
  // and metrics collector.
  // One request to a managed service's local HTTPS address (`LocalHostName`), with the
  // credential headers when `creds` is given; bounded by `ctx`. Success is a 2xx answer; any
  // other status fails with its status line text.
  tarvo::Status HttpRequestToService(const Context& ctx, const std::string& method,
                                     const std::string& url, const models::Credentials* creds,
                                     const std::string& body = "");
  // The wake-up of the configured services, on a task owned by the manager: it ends with the
  // manager and with the daemon's context, and is bounded to 180 s.
  void StartServicesAwakening();
  void ServicesAwakening(const Context& ctx);
  tarvo::Status loggerWakeUp(const Context& ctx);
  tarvo::Status metricsCollectorWakeUp(const Context& ctx);
  // The change report of the notification task: the statistics request to the collector.
  tarvo::Status UpdateInfoInPavoByMetricsCollector(const Context& ctx);
  // How long one wake-up, one relayed request and one change report may take.
  static constexpr std::chrono::seconds kWakeUpLimit{180};
  static constexpr std::chrono::seconds kRelayLimit{180};
  static constexpr std::chrono::seconds kReportLimit{5};
  // The pause before a wake-up, so the services just started can listen.
  static constexpr std::chrono::seconds kWakeUpDelay{5};
  // The largest relayed answer that is read whole.
  static constexpr std::size_t kMaxPayload = std::size_t(64) << 20;
  // "https://<LocalHostName>:<port><path>": a managed service's address on this machine.
  std::string LocalServiceUrl(int port, std::string_view path) const;
  // A relayed answer's body: the JSON object it holds, or else its text.
  static Result<gojson::Json> createPayload(httpclient::BodyReader& body);

  // Account credentials: a copy of the stored ones, logged in again when the session expired
  // (and saved with `save`).
  Result<models::Credentials> refreshCreds(bool save);
  // The device registration request to the local logger, with `creds` or the stored ones.
  tarvo::Status sendRegisterDeviceRequest(const Context& ctx, const models::Credentials* creds);
  // One login at the account API with `creds`' client code, user name and password: fills their
  // session key, session length, expiry and, when a point of sale is chosen, its ids. Stores
  // nothing; the caller decides.
  Result<tarvoapi::UserInfo> PerformLogin(models::Credentials& creds);
  // A copy of the stored credentials (a session length of at most 3600 s read as 86400), with
  // the request's non-empty fields over it; the flag tells whether the request brought any.
  Result<std::pair<models::Credentials, bool>> getCreds(const config::ServiceConfig& sdk,
                                                        const models::InstallerRequest& req);
  // The index of the point of sale for register `register_name`: the only one; of several,
  // the first named exactly so, else the last "Default POS", else the first. None when empty.
  static std::optional<std::size_t> selectPosInfo(const std::vector<tarvoapi::PosInfo>& list,
                                                  const std::string& register_name);

  // The catalogue grouped by service, from the cache when `use_cache` and it is filled.
  Result<ServiceList> FullServiceList(const Context& ctx, bool use_cache);
  // A copy of what the last successful FullServiceList found (empty before one).
  ServiceList CachedServiceList() const;

  // Internal operations shared by the groups (public for the other groups and for tests).
  Result<std::vector<std::string>> serviceList(const Context& ctx, const std::string& entity);
  std::vector<std::shared_ptr<models::Integration>> installedServiceList(const Context& ctx,
                                                                         const ServiceList& list,
                                                                         bool with_config);
  Result<ServiceList> serviceListFromLocal();
  std::string getConfigFromFile(const std::string& work_dir, bool with_config);
  std::shared_ptr<models::Integration> getServiceInfo(const ServiceList& list,
                                                      const std::string& name,
                                                      const std::string& new_version);
  void checkMsPort(const std::string& name, const std::string& version);
  // Downloads and unpacks a version into a fresh version folder; with `undo`, registers the
  // deletion of the downloaded version.
  tarvo::Status downloadService(const Context& ctx, const std::string& name,
                                const std::string& version, Rollback* undo);
  // Download then Install of one entry of InstallServices, under the entry's service lock.
  models::Integration downloadAndInstallService(const Context& ctx,
                                                const models::InstallerRequest& req);
  // The bodies of Download, Install and Update; the caller has checked the names and holds the
  // service's lock (see locks_).
  Reply downloadLocked(const Context& ctx, const models::InstallerRequest& req);
  Reply installLocked(const Context& ctx, const models::InstallerRequest& req);
  Reply updateLocked(const Context& ctx, const models::InstallerRequest& req);
  tarvo::Status stopCurrentService(const Context& ctx, installer::Service& current, Rollback& undo);
  tarvo::Status copyServiceConfigAndLogs(const models::Integration& next,
                                         const models::Integration& current, Rollback& undo);
  tarvo::Status changeService(const Context& ctx, const models::Integration& next,
                              const models::Integration& current,
                              installer::Service& current_control, Rollback& undo,
                              ChangeJournal* journal = nullptr);
  tarvo::Status installNewService(const Context& ctx, const std::string& name,
                                  const std::string& version, Rollback& undo,
                                  ChangeJournal* journal = nullptr);
  // After the start of a version change's new version: watches it for the settle period
  // (HealthSettleMillis; health_check.h). Error: "new service failed its health check: <what>
  // (<name> <version>)", wrapping what failed (a cancelled `ctx` included).
  tarvo::Status checkStartedService(const Context& ctx, installer::Service& svc,
                                    const std::string& work_dir);
  tarvo::Status deleteCurrentService(const models::Integration& current);
  // The version change; the new version must be downloaded and unpacked already. On failure
  // every change it made is undone, last first. Each step is recorded on `journal` before it
  // runs (the installer's own change keeps no record: it has its own undo by file renames).
  tarvo::Status updateService(const Context& ctx, const models::Integration& current,
                              const models::Integration& next, ChangeJournal* journal = nullptr);
  // Finishes or undoes every version change that a crash cut short (its record is on disk),
  // and removes what unfinished downloads left. Runs at start, before the daemon serves.
  void RepairInterruptedChanges(const Context& ctx);
  // The install-over path of Install: the highest other version folder is the current one.
  Reply handleInstalledStatus(const Context& ctx, installer::Service& control);
  // The installer branch of the version change: the new binary, once its trial run with -v
  // succeeded (trialRunInstaller), replaces the running one's file, the new version folder
  // goes, and the restart is requested.
  tarvo::Status replaceInstaller(const Context& ctx, const models::Integration& next,
                                 installer::Service& current_control);
  // After 1 s (a timer of the daemon's runtime), restarts the installer's own service, which
  // ends this process. Without a runtime (command-line modes, tests) nothing is scheduled.
  void restartAfterSelfUpdate();
  // In old-installer mode, appends the installer's own entry (its working folder).
  void addInstallerOldVersion(std::vector<std::shared_ptr<models::Integration>>& list,
                              bool with_config);
  Result<std::vector<std::string>> stopAllServices(const Context& ctx);
  void startAllServices(const Context& ctx, const std::vector<std::string>& names);
  void startStopServices(const Context& ctx, const std::string& operation);

  // A build-source handle for `name`/`version` with the configured source and environment,
  // listing through the manager's listing cache.
  std::unique_ptr<buildinst::Handle> NewHandle(const std::string& name,
                                               const std::string& version) const;
  // The control object of a managed service (see installer::NewServiceInfo), running launchctl
  // through the manager's platform.
  Result<std::unique_ptr<installer::Service>> NewControl(
      const std::string& name, const std::string& description, const std::string& work_dir,
      const std::string& bin_path, const std::string& installer_version) const;

 private:
  InstallerService(std::shared_ptr<config::InstallerConfig> cfg, Context::CancelFunc cancel,
                   std::shared_ptr<const platform::Platform> platform);
  void SendDataToPavo(const Context& ctx);

  std::shared_ptr<config::InstallerConfig> c_;
  std::shared_ptr<const platform::Platform> platform_;
  // The repository's last listing, shared by this manager's handles.
  std::shared_ptr<buildinst::ListingCache> listing_cache_ =
      std::make_shared<buildinst::ListingCache>();
  // The catalogue grouped by service, as the last successful FullServiceList found it.
  mutable std::mutex service_list_mu_;
  ServiceList service_list_;  // guarded by service_list_mu_
  // One lock per service name, taken by the public operations that change a service (Download,
  // DownloadOld, Install, InstallServices per entry, Update, Remove, SaveConfig, Start, Stop,
  // Restart; SelfUpdate takes the installer's). Listings and internal steps take none.
  ServiceLocks locks_;
  Context::CancelFunc cancel_;
  Channel<Signal> send_to_pavo_{500};
  std::mutex report_mu_;
  ReportFunc report_;
  std::atomic<std::int64_t> quiet_ms_{60000};
  installer::JobListQuery jobs_{
      platform_->commands,
      platform_->settings->LaunchctlPath};  // the listings' shared `launchctl list`
  // The context the manager was made with (the daemon's): wake-ups and relays derive theirs
  // from it.
  Context ctx_;
  // Last members: stopped (and joined) before the members their bodies use go.
  TaskGroup wakeups_{"services awakening"};
  BackgroundTask notify_task_{"notification"};
};

// Replies: status and message with the data record; "FAIL" replies carry the standard one.
models::InstallerResponse InstallerResponseOf(const std::string& status, const std::string& message,
                                              std::optional<models::InstallerData> data);
models::InstallerResponse OkResponse(const std::string& message,
                                     std::optional<models::InstallerData> data = std::nullopt);
models::InstallerResponse BadResponse(const std::string& message);

}  // namespace tarvo::services
