/*
 * Gathers the application's details, its certificates and the host's identity into one record and
 * renders that as JSON. GetServiceInfo copies the first two from its arguments and takes the host
 * part from a short-lived cache shared by all threads. When the host query fails, the error is
 * logged and the record is still returned with an empty host part.
 */
#include "lib/microservice/transport/http/service_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "lib/core/log/entry_format.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/hostinfo.h"

namespace tarvo::httpclient {

gojson::Json ServiceInfo::ToJson() const {
  gojson::Json out = gojson::Json::object();
  out["Name"] = App.Name;
  out["Version"] = App.Version;
  out["ReleaseDate"] = App.ReleaseDate;
  out[std::string(log::kToolchainMetaKey)] = App.ToolchainVersion;
  out["OS"] = App.OS;
  // The "certs" key is left out when there are no certificates, whereas "HostID" is always
  // written, as an empty object if nothing is known of the host.
  if (!Certs.empty()) {
    gojson::Json certs = gojson::Json::array();
    for (const auto& c : Certs) {
      gojson::Json one = gojson::Json::object();
      one["Issuer"] = c.Issuer;
      one["NotBefore"] = c.NotBefore;
      one["NotAfter"] = c.NotAfter;
      certs.push_back(std::move(one));
    }
    out["certs"] = std::move(certs);
  }
  gojson::Json host = gojson::Json::object();
  if (!Host.ID.empty()) host["ID"] = Host.ID;
  if (!Host.Name.empty()) host["Name"] = Host.Name;
  if (!Host.IP.empty()) host["IP"] = Host.IP;
  out["HostID"] = std::move(host);
  return out;
}

// Gives one text per address, so an interface with both IPv4 and IPv6 appears twice; loopback
// addresses are kept.
Result<std::vector<std::string>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(ErrnoError("getifaddrs", errno));
  std::vector<std::string> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null pointer here.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                  sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                  sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

namespace {

// The host part of the record, asked of the platform at most once per `kHostRecordAge`: it
// costs several file reads and a netlink dump, and the service-information route is the one
// that clients poll.
constexpr std::chrono::seconds kHostRecordAge{1};

Result<HostRecord> QueryHostRecord() {
  auto host = utils::HostInfo();
  if (!host) return Fail(Errorf("getting host info, error: {}", host.error()));
  auto ips = InterfaceAddresses();
  if (!ips) return Fail(Errorf("getting IP addresses, error: {}", ips.error()));
  return HostRecord{.ID = host->HostID, .Name = host->Hostname, .IP = std::move(*ips)};
}

Result<HostRecord> CurrentHostRecord() {
  static std::mutex mu;
  // Holds the whole Result, so a failure is cached like a success and a failing platform is not
  // asked again on every call.
  static std::optional<Result<HostRecord>> last;
  static std::chrono::steady_clock::time_point asked;
  // Held during the query as well, so concurrent callers wait for one answer instead of each
  // asking the platform. The time is read after the lock, so waiting counts towards the record's
  // age.
  std::lock_guard lock(mu);
  const auto now = std::chrono::steady_clock::now();
  if (!last || now - asked >= kHostRecordAge) {
    last = QueryHostRecord();
    asked = now;
  }
  // Returns a copy, which lets GetServiceInfo move from it without emptying the cache.
  return *last;
}

}  // namespace

ServiceInfo GetServiceInfo(const std::vector<CertInfo>& certs, const log::AppInfo& app) {
  ServiceInfo info{.App = app, .Certs = certs, .Host = {}};
  auto host = CurrentHostRecord();
  if (host) {
    info.Host = std::move(*host);
  } else {
    log::Errorf("service info, error: {}", host.error());
  }
  return info;
}

}  // namespace tarvo::httpclient
