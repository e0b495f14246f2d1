// The service-information record of a running program: its identity, the certificates it
// serves with, and the host it runs on.
#pragma once

#include <string>
#include <vector>

#include "lib/core/log/config.h"
#include "lib/core/utils/gojson.h"

namespace tarvo::httpclient {

// One certificate in use.
struct CertInfo {
  std::string Issuer;
  std::string NotBefore;  // RFC 3339
  std::string NotAfter;
};

struct HostRecord {
  std::string ID;
  std::string Name;
  std::vector<std::string> IP;
};

struct ServiceInfo {
  log::AppInfo App;
  std::vector<CertInfo> Certs;
  HostRecord Host;

  // {"Name", "Version", "ReleaseDate", "toolchainVersion", "OS", "certs" (left out when
  // empty), "HostID": {"ID", "Name", "IP", each left out when empty}}.
  gojson::Json ToJson() const;
};

// The record for `app` and the certificates in use; a host query failure is logged ("service
// info, error: %s") and gives an empty host record.
ServiceInfo GetServiceInfo(const std::vector<CertInfo>& certs, const log::AppInfo& app);

// The addresses of every network interface, without prefix lengths.
Result<std::vector<std::string>> InterfaceAddresses();

}  // namespace tarvo::httpclient
