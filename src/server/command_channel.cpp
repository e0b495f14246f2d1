/*
 * Carries cloud commands to the service manager and its answers back. The task begun by
 * CommandChannel::Start calls StartGrpcClient, which gathers the broker's address, the client code
 * and the device ID, turns them into settings through ReceiverConfig and creates a receiver around
 * an InstallerCommander. The receiver then runs on the task's own thread. A command handler builds
 * an InstallerRequest where the call needs one, and a handler that gets a services::Reply passes
 * it through handleResponseError before reading its data. Channel and commander hold the service
 * manager by reference, so it must outlive them both.
 */
#include "server/command_channel.h"

#include <algorithm>
#include <cctype>

#include "lib/core/build/settings.h"
#include "lib/core/log/http_mask.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/hostinfo.h"
#include "models/http_request.h"

namespace tarvo::server {
namespace {

constexpr std::chrono::seconds kPingPeriod{30};
constexpr std::chrono::seconds kReconnectPause{15};

models::InstallerRequest newInstallerRequest(const std::string& service,
                                             const std::string& version) {
  return models::NewInstallerRequest(service, version);
}

// The output is created as an array up front, so an empty list still gives an array. Entries are
// dereferenced unchecked and must not be null.
gojson::Json ListJson(const std::vector<std::shared_ptr<models::Integration>>& list) {
  gojson::Json out = gojson::Json::array();
  for (const auto& e : list) out.push_back(e->ToJson());
  return out;
}

// The entry of `resolve` (the `Resolve` setting: "HOST:PORT:ADDRESS:PORT2", an empty HOST or
// PORT matching any) for `address` ("host:port"), as the address to dial; empty when none
// applies.
std::string ResolvedAddress(const std::vector<std::string>& resolve, const std::string& address) {
  // The last colon splits host from port, so colons inside the host stay with it: "[::1]:443"
  // gives "[::1]" and "443". An address without a colon matches nothing.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return "";
  const std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  for (const std::string& entry : resolve) {
    // The first two colons bound HOST and PORT, and everything after the second is the address to
    // dial, its own colon included: "broker:443:node:8443" yields "node:8443" for "broker:443". An
    // entry with fewer than two colons is skipped and the search goes on.
    auto first = entry.find(':');
    auto second = first == std::string::npos ? first : entry.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string from_host = entry.substr(0, first);
    const std::string from_port = entry.substr(first + 1, second - first - 1);
    // The first matching entry wins, so a specific entry has to stand before a general one.
    // "::node:8443" has both fields empty and matches every host and port.
    if ((from_host.empty() || from_host == host) && (from_port.empty() || from_port == port)) {
      return entry.substr(second + 1);
    }
  }
  return "";
}

std::string Lower(std::string s) {
  // std::tolower is defined only for unsigned char values and EOF, so the characters are taken as
  // unsigned char; a negative char would be undefined behaviour.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

Status handleResponseError(const services::Reply& reply) {
  if (!reply) return Fail(reply.error());
  const auto& r = *reply;
  // A code of 0 counts as not set and leaves the decision to Status. A 404 fails here with code,
  // status and message, while a 200 passes this test and still needs the Status "OK" below.
  if (r.StatusCode != 0 && (r.StatusCode < 200 || r.StatusCode > 299)) {
    return Errorf("operation error, status code: {}, status: {}, message: {}", r.StatusCode,
                  r.Status, r.Message);
  }
  if (r.Status == "OK") return {};
  return Error::New(r.Message);
}

// The result shares its entries with the input instead of copying them. An empty service name is
// no wildcard here, unlike an empty version: it matches only entries whose name is empty.
std::vector<std::shared_ptr<models::Integration>> applyFilter(
    const std::vector<std::shared_ptr<models::Integration>>& list, const std::string& service,
    const std::string& version) {
  std::vector<std::shared_ptr<models::Integration>> out;
  for (const auto& e : list) {
    if (e->Name == service && (version.empty() || e->Version == version)) out.push_back(e);
  }
  return out;
}

Status InstallerCommander::Install(const Context& ctx, const std::string& service,
                                   const std::string& version) {
  log::Debugf("func: install, input: {}, {}", service, version);
  // The download has to succeed first; if it fails, its error is returned and the service
  // manager's Install is not called.
  if (Status st =
          handleResponseError(service_.Download(ctx, newInstallerRequest(service, version)));
      !st) {
    return st;
  }
  return handleResponseError(service_.Install(ctx, newInstallerRequest(service, version)));
}

Status InstallerCommander::Update(const Context& ctx, const std::string& service,
                                  const std::string& version) {
  log::Debugf("func: update, input: {}, {}", service, version);
  return handleResponseError(service_.Update(ctx, newInstallerRequest(service, version)));
}

Status InstallerCommander::Remove(const Context& ctx, const std::string& service,
                                  const std::string& version) {
  log::Debugf("func: remove, input: {}, {}", service, version);
  return handleResponseError(service_.Remove(ctx, newInstallerRequest(service, version)));
}

Status InstallerCommander::Start(const Context& ctx, const std::string& service,
                                 const std::string& version) {
  log::Debugf("func: start, input: {}, {}", service, version);
  return handleResponseError(service_.Start(ctx, newInstallerRequest(service, version)));
}

Status InstallerCommander::Stop(const Context& ctx, const std::string& service,
                                const std::string& version) {
  log::Debugf("func: stop, input: {}, {}", service, version);
  return handleResponseError(service_.Stop(ctx, newInstallerRequest(service, version)));
}

Result<std::string> InstallerCommander::CfgLoad(const Context& ctx, const std::string& service,
                                                const std::string& version) {
  log::Debugf("func: cfgLoad, input: {}, {}", service, version);
  // Refused before the service manager is asked, since an empty name could not pick out one
  // service.
  if (service.empty()) return Fail(Error::New("service name is empty"));
  auto reply = service_.Config(ctx, newInstallerRequest(service, version));
  if (Status st = handleResponseError(reply); !st) return Fail(st.error());
  // Both the data and its list may be absent from a successful reply; that ends in the same error
  // as a list without the service.
  if (reply->Data && reply->Data->Intgrs.items) {
    auto found = applyFilter(*reply->Data->Intgrs.items, service, version);
    // With an empty version several entries may match; the first in the reply's order supplies the
    // configuration.
    if (!found.empty()) return found.front()->Config;
  }
  return Fail(Errorf("service fot found ({})", service));
}

Status InstallerCommander::CfgSave(const Context& ctx, const std::string& service,
                                   const std::string& version, const std::string& config_json) {
  // The configuration's secrets stay out of the log.
  log::Debugf("func: cfgSave, input: {}, {}, cfg: {}", service, version,
              log::MaskText(config_json));
  auto req = newInstallerRequest(service, version);
  // The request carries the original text; masking affects only the logged copy.
  req.Config = config_json;
  return handleResponseError(service_.SaveConfig(ctx, req));
}

// Fails on every call, so a transfer command is answered with an error and the service manager is
// not involved.
Result<cmdproc::TransferFile> InstallerCommander::DataTransfer(const Context&, int) {
  return Fail(Error::New("not implemented in installer"));
}

Result<gojson::Json> InstallerCommander::SrvInfo(const Context& ctx, const std::string& service,
                                                 const std::string& version) {
  log::Debugf("func: srvInfo, input: {}, {}", service, version);
  // The installer's own entry comes from InstallerInfo, not from the list that Info returns, and
  // the requested version plays no part in it.
  if (service == config::kInstallerServiceName) {
    auto own = service_.InstallerInfo();
    if (!own) return Fail(own.error());
    return ListJson(*own);
  }
  auto reply = service_.Info(ctx, true);
  if (Status st = handleResponseError(reply); !st) return Fail(st.error());
  std::vector<std::shared_ptr<models::Integration>> all;
  if (reply->Data && reply->Data->Intgrs.items) all = *reply->Data->Intgrs.items;
  // An empty service name asks for everything, so the filter is bypassed; applyFilter would
  // otherwise drop each named entry. The version is then ignored too.
  return ListJson(service.empty() ? all : applyFilter(all, service, version));
}

// The version argument is ignored and the list is requested with an empty version. A successful
// reply without a list gives an empty array, not an error.
Result<gojson::Json> InstallerCommander::VersionsList(const Context& ctx,
                                                      const std::string& service,
                                                      const std::string&) {
  log::Debugf("func: versionList, input: {}", service);
  auto reply = service_.List(ctx, newInstallerRequest(service, ""));
  if (Status st = handleResponseError(reply); !st) return Fail(st.error());
  gojson::Json builds = gojson::Json::array();
  if (reply->Data && reply->Data->List) {
    for (const auto& v : *reply->Data->List) builds.push_back(v);
  }
  return builds;
}

Result<gojson::Json> InstallerCommander::MakeHTTPRequest(const Context&, const std::string& service,
                                                         const std::string& request_json) {
  // Relayed headers may carry credentials.
  log::Debugf("func: makeHttpRequest, input: {}, request: {}", service,
              log::MaskText(request_json));
  // Malformed JSON and JSON that does not fit HttpRequest both fail here, before anything is
  // relayed.
  auto parsed = gojson::Parse(request_json);
  if (!parsed) return Fail(parsed.error());
  auto relayed = std::make_unique<models::HttpRequest>();
  if (Status st = relayed->FromJson(*parsed); !st) return Fail(st.error());
  models::InstallerRequest req = newInstallerRequest(service, "");
  req.Request = std::move(relayed);
  // This answer does not go through handleResponseError: only a failed call is an error, and any
  // answer obtained goes back to the caller as JSON.
  auto answer = service_.MakeHttpRequest(req);
  if (!answer) return Fail(answer.error());
  return answer->ToJson();
}

cmdproc::Config ReceiverConfig(const build::Settings& settings, const std::string& address,
                               const std::string& client_code, const std::string& device_id) {
  cmdproc::Config config;
  config.Address = address;
  config.Secure = true;
  config.ClientCode = client_code;
  config.DeviceID = device_id;
  config.PingTimeout = kPingPeriod;
  config.ReconnectTimeout = kReconnectPause;
  if (build::IsPresent(settings.CAFile)) config.ExtraCAPath = settings.CAFile;
  // Only the address to dial is overridden, while Address keeps the broker's own name. The value
  // is empty when no Resolve entry applies.
  config.DialAddress = ResolvedAddress(settings.Resolve, address);
  config.Proxy = settings.Proxy;
  config.ProxyEnv = settings.ProxyEnv;
  return config;
}

// Failures are handled in two ways: a missing broker address or host ID returns at once and leaves
// the retry to the caller, while a failed receiver creation is retried in the loop below until the
// context ends.
Result<std::unique_ptr<cmdproc::CommandReceiver>> StartGrpcClient(
    const Context& ctx, services::InstallerService& service, std::chrono::milliseconds retry) {
  auto section = service.C()->GetSdkConfig();
  const std::string client_code = section->GetCopyCredentials().ClientCode;
  // The discovery asks the account API: it runs outside the configuration's lock.
  auto address = section->GetGrpcServerName(*service.Platform().settings);
  if (!address) return Fail(Errorf("get the gRPC server URL, error: {}", address.error()));
  log::Debugf("command broker server name: {}", *address);
  auto host = utils::HostInfo(*service.Platform().host_info);
  if (!host) {
    return Fail(Errorf("starting the gRPC server, getting hos ID, error: {}", host.error()));
  }
  // Lower case keeps the device ID the same whatever letter case the host ID is reported in.
  const std::string device_id = Lower(host->HostID);
  log::Debugf("device ID: {}", device_id);
  // Computed once and reused by each attempt in the loop, so a changed address or client code is
  // picked up only by a new call of StartGrpcClient.
  cmdproc::Config config =
      ReceiverConfig(*service.Platform().settings, *address, client_code, device_id);
  auto commander = std::make_shared<InstallerCommander>(service);
  log::Debugf("connecting to gRPC server {}", *address);
  for (;;) {
    auto receiver = cmdproc::CommandReceiver::New(config, commander);
    if (receiver) {
      log::Debugf("installer connected to the gRPC server {}", *address);
      return receiver;
    }
    log::Error(receiver.error());
    // A true result means that the context ended during the pause, so the context's error is
    // returned instead of the receiver's.
    if (ctx.WaitFor(retry)) return Fail(ctx.Err());
  }
}

void CommandChannel::Start(const Context& ctx) {
  // The task's function works on this object's members, so the channel must stay alive until the
  // task has ended.
  task_.Start(ctx, [this](const Context& task_ctx) {
    std::string previous;
    for (std::int64_t attempt = 0; !task_ctx.Done(); ++attempt) {
      auto receiver = StartGrpcClient(task_ctx, service_, retry_);
      // Once a receiver has been started and its Start returns, the task is finished; the loop
      // does not create a second one.
      if (receiver) {
        (*receiver)->Start(task_ctx);
        return;
      }
      const std::string text = receiver.error().text();
      // Attempts 0, 60, 120 and so on are logged even if nothing changed. At the default pause of
      // 10 s an unchanged error thus reappears after about ten minutes, plus the time the attempts
      // take. A text that differs from the one just before is logged at once.
      if (attempt % 60 == 0 || text != previous) log::Error(receiver.error());
      previous = text;
      if (task_ctx.WaitFor(retry_)) return;
    }
  });
}

}  // namespace tarvo::server
