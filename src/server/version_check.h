// The daily installer version check: the vendor's version endpoint names the installer version
// that should run; when it differs from the running one (equality only, an older one is taken
// too) the installer is updated to exactly that version.
//
// Threads: `VersionCheck` runs the loop on a `BackgroundTask` of its own; the pause between
// checks is a wait on its context and every request is bounded in time and cancelled by it,
// so `Stop` (or the end of the parent context) ends it promptly.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/installer_config.h"
#include "lib/core/build/settings.h"
#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"
#include "lib/core/runtime/task.h"
#include "models/installer_request.h"
#include "models/installer_response.h"

namespace tarvo::server {

// The service name in the endpoint's address.
inline constexpr const char* kVersionCheckService = "installer";
inline constexpr const char* kVersionCheckUserAgent =
    "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/119.0";
inline constexpr std::chrono::hours kVersionCheckPeriod{24};
// The longest version text taken from the endpoint.
inline constexpr std::size_t kMaxVersionLength = 64;

// Bounds of one request to the version endpoint; tests shorten them.
struct VersionCheckLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  std::chrono::milliseconds stall = std::chrono::seconds(30);  // rounded up to whole seconds
  std::chrono::milliseconds overall = std::chrono::seconds(60);
  std::size_t max_body = std::size_t(64) << 10;
};

// The service manager's update (`InstallerService::Update` in the daemon).
using UpdateFunc = std::function<Result<models::InstallerResponse>(
    const Context&, const models::InstallerRequest&)>;

// How one check ended.
enum class VersionCheckOutcome {
  kUpToDate,      // the endpoint names the running version
  kUpdated,       // the update to the named version succeeded
  kCheckFailed,   // "Check service: %s" was logged
  kUpdateFailed,  // "Update service: %s" was logged
};

// "https://<host>/<production|test>/<service>/web.json", `host` the `VersionEndpointHost`
// setting.
std::string VersionEndpointUrl(const std::string& host, const std::string& service,
                               bool production);

// True for a version that can name a folder element and nothing more: 1 to
// `kMaxVersionLength` characters of [A-Za-z0-9._+-], the first one a letter or digit.
bool IsPlainVersion(std::string_view version);

// Asks the version endpoint of `settings` which version of `service` should run: one GET with
// the headers Host (the endpoint's host name) and User-Agent, over the network of `settings`. Fails
// on a transport error, a status other than 2xx, a body over `limits.max_body`, a body that is not
// a JSON object, and a "version" that is missing, not a string or not plain (IsPlainVersion).
Result<std::string> checkService(const Context& ctx, const build::Settings& settings,
                                 const std::string& service, bool production,
                                 const VersionCheckLimits& limits = {});

// Compares `wanted` with `own`: equal logs "Installer is up to date"; otherwise logs "The
// installer version will be changed to %s" and calls `update_fn` with a request carrying only
// the entity "installer2" and `wanted`, logging its failure ("Update service: %s") or its
// answer's message.
VersionCheckOutcome update(const Context& ctx, const std::string& wanted, const std::string& own,
                           const UpdateFunc& update_fn);

// One check: the endpoint for the configuration's production flag, then `update` against the
// configuration's application version. A failed query is logged as "Check service: %s".
VersionCheckOutcome CheckInstallerVersion(const Context& ctx, const build::Settings& settings,
                                          const config::InstallerConfig& cfg,
                                          const UpdateFunc& update_fn,
                                          const VersionCheckLimits& limits = {});

// Checks at once, then every `period`, until `ctx` ends; returns soon after that.
void RunDailyVersionCheck(const Context& ctx,
                          const std::shared_ptr<const build::Settings>& settings,
                          const std::shared_ptr<config::InstallerConfig>& cfg,
                          const UpdateFunc& update_fn,
                          std::chrono::milliseconds period = kVersionCheckPeriod,
                          VersionCheckLimits limits = {});

// The daily check as the daemon's background task.
class VersionCheck {
 public:
  VersionCheck(std::shared_ptr<const build::Settings> settings,
               std::shared_ptr<config::InstallerConfig> cfg, UpdateFunc update_fn,
               std::chrono::milliseconds period = kVersionCheckPeriod,
               VersionCheckLimits limits = {});
  // Stops the task.
  ~VersionCheck() { Stop(); }
  VersionCheck(const VersionCheck&) = delete;
  VersionCheck& operator=(const VersionCheck&) = delete;

  // Runs RunDailyVersionCheck on a thread of its own until `parent` ends or `Stop`.
  void Start(const Context& parent);
  // Ends the task and joins its thread. Idempotent.
  void Stop() { task_.Stop(); }
  bool Running() const { return task_.Running(); }

 private:
  const std::shared_ptr<const build::Settings> settings_;
  const std::shared_ptr<config::InstallerConfig> cfg_;
  const UpdateFunc update_;
  const std::chrono::milliseconds period_;
  const VersionCheckLimits limits_;
  BackgroundTask task_{"version check"};
};

}  // namespace tarvo::server
