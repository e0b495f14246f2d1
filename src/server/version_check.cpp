/*
 * Asks a remote endpoint which installer version should run and hands a differing one to an update
 * callback. CheckInstallerVersion drives one round: checkService builds the address, sends the GET
 * and reduces the answer to one validated string, which update then compares with the running
 * version. RunDailyVersionCheck repeats the round until its context ends, and VersionCheck puts
 * that loop on a background task. No outcome is carried from one round to the next, so after a
 * failure the next round starts afresh.
 */
#include "server/version_check.h"

#include <fmt/format.h>

#include <utility>

#include "lib/core/build/build.h"
#include "lib/core/build/settings.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/gojson.h"
#include "lib/core/utils/quote.h"
#include "lib/microservice/transport/http/client.h"

namespace tarvo::server {
namespace {

// Explicit ranges keep the result independent of the locale, and a byte outside ASCII, negative
// where char is signed, simply yields false.
bool IsAsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The running installer's version: the configuration's application version.
std::string OwnVersion(const config::InstallerConfig& cfg) {
  // An absent application record and an empty version both fall back to the built-in version.
  if (auto app = cfg.AppInfo(); app && !app->Version.empty()) return app->Version;
  return build::Version;
}

}  // namespace

// The parts are inserted without escaping, so they must already be fit for a URL. Service
// "installer" with `production` false gives the path /test/installer/web.json.
std::string VersionEndpointUrl(const std::string& host, const std::string& service,
                               bool production) {
  return fmt::format("https://{}/{}/{}/web.json", host, production ? "production" : "test",
                     service);
}

bool IsPlainVersion(std::string_view version) {
  // The emptiness test has to come first, because front() on an empty view is undefined.
  if (version.empty() || version.size() > kMaxVersionLength) return false;
  if (!IsAsciiAlnum(version.front())) return false;  // no ".", ".." or option-like text
  // "1.4.0-rc+2" passes, while "1.4/0" fails at the slash, so an accepted text cannot span two
  // path elements.
  for (char c : version) {
    if (!IsAsciiAlnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  }
  return true;
}

Result<std::string> checkService(const Context& ctx, const build::Settings& settings,
                                 const std::string& service, bool production,
                                 const VersionCheckLimits& limits) {
  httpclient::Request req;
  req.url = VersionEndpointUrl(settings.VersionEndpointHost, service, production);
  req.headers = {{"Host", settings.VersionEndpointHost}, {"User-Agent", kVersionCheckUserAgent}};
  req.network = httpclient::NetworkOf(settings);
  req.ctx = ctx;
  req.connect_timeout = limits.connect;
  req.stall_timeout = limits.stall;
  req.timeout = limits.overall;
  // Copied before `req` is moved away, since the status error below still needs the address.
  const std::string url = req.url;

  auto answer = httpclient::Do(std::move(req));
  if (!answer) return Fail(answer.error());
  // A failed answer's body is not the record; its status says more.
  if (answer->status_code < 200 || answer->status_code > 299) {
    answer->body->Close();
    return Fail(Errorf("GET \"{}\": unexpected status {}", url, answer->status));
  }
  auto body = httpclient::ReadAll(*answer->body, limits.max_body);
  // Closed before the read result is checked, so a failed or oversized read releases the body too.
  answer->body->Close();
  if (!body) return Fail(body.error());

  auto parsed = gojson::DecodeFirstValue(*body);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) {
    return Fail(Errorf("the answer is a JSON {}, not an object", gojson::KindName(*parsed)));
  }
  const gojson::Json* version = gojson::FindMember(*parsed, "version");
  // A JSON null counts as a missing version; other wrong types are reported by kind below.
  if (version == nullptr || version->is_null()) return Fail(Errorf("the answer has no version"));
  if (!version->is_string()) {
    return Fail(
        Errorf("the answer's version is a JSON {}, not a string", gojson::KindName(*version)));
  }
  std::string text = version->get<std::string>();
  // The version becomes a folder name: only a plain one is taken.
  if (!IsPlainVersion(text)) {
    return Fail(Errorf("the answer's version {} is not usable", utils::Quote(text)));
  }
  return text;
}

VersionCheckOutcome update(const Context& ctx, const std::string& wanted, const std::string& own,
                           const UpdateFunc& update_fn) {
  // The spelling decides, not the meaning: "1.2" and "1.2.0" differ and would start an update.
  if (wanted == own) {
    log::Info("Installer is up to date");
    return VersionCheckOutcome::kUpToDate;
  }
  log::Infof("The installer version will be changed to {}", wanted);
  models::InstallerRequest req;
  req.Desc.Entity = config::kInstallerServiceName;
  req.Desc.Version = wanted;
  // `update_fn` must hold a callable, because calling an empty std::function throws
  // std::bad_function_call.
  auto answer = update_fn(ctx, req);
  if (!answer) {
    log::Errorf("Update service: {}", answer.error());
    return VersionCheckOutcome::kUpdateFailed;
  }
  log::Info(answer->Message);
  return VersionCheckOutcome::kUpdated;
}

VersionCheckOutcome CheckInstallerVersion(const Context& ctx, const build::Settings& settings,
                                          const config::InstallerConfig& cfg,
                                          const UpdateFunc& update_fn,
                                          const VersionCheckLimits& limits) {
  auto srv = cfg.SrvCfg();
  // Without a service configuration the test endpoint is asked.
  const bool production = srv && srv->Production;
  auto wanted = checkService(ctx, settings, kVersionCheckService, production, limits);
  if (!wanted) {
    log::Errorf("Check service: {}", wanted.error());
    return VersionCheckOutcome::kCheckFailed;
  }
  return update(ctx, *wanted, OwnVersion(cfg), update_fn);
}

void RunDailyVersionCheck(const Context& ctx,
                          const std::shared_ptr<const build::Settings>& settings,
                          const std::shared_ptr<config::InstallerConfig>& cfg,
                          const UpdateFunc& update_fn, std::chrono::milliseconds period,
                          VersionCheckLimits limits) {
  while (!ctx.Done()) {
    (void)CheckInstallerVersion(ctx, *settings, *cfg, update_fn, limits);
    // A true result means the context ended during the pause. The pause starts after the check has
    // finished, so rounds lie `period` plus the duration of a check apart.
    if (ctx.WaitFor(period)) return;
  }
}

VersionCheck::VersionCheck(std::shared_ptr<const build::Settings> settings,
                           std::shared_ptr<config::InstallerConfig> cfg, UpdateFunc update_fn,
                           std::chrono::milliseconds period, VersionCheckLimits limits)
    : settings_(std::move(settings)),
      cfg_(std::move(cfg)),
      update_(std::move(update_fn)),
      period_(period),
      limits_(limits) {}

void VersionCheck::Start(const Context& parent) {
  // The lambda captures copies instead of `this`: the loop reads no members of this object, and
  // the shared pointers keep the settings and configuration alive while it runs. The inner `ctx`
  // is the one the task supplies, not `parent`.
  task_.Start(parent, [settings = settings_, cfg = cfg_, fn = update_, period = period_,
                       limits = limits_](const Context& ctx) {
    RunDailyVersionCheck(ctx, settings, cfg, fn, period, limits);
  });
}

}  // namespace tarvo::server
