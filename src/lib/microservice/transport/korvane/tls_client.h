// The vendor library's HTTPS client for requests to the managed services on this machine (log
// shipping): trusted roots from one PEM file instead of the system's, optionally no
// verification at all.
#pragma once

#include <memory>
#include <string>

#include "lib/core/errors/error.h"
#include "lib/microservice/transport/http/client.h"

namespace tarvo::korvane {

struct TlsClient {
  httpclient::Client client;                          // no time-out; `tls` set
  std::shared_ptr<const httpclient::TlsOptions> tls;  // the same settings, for the caller
};

// Reads the PEM file at `root_cert_path` (its read error is returned as it is) and trusts the
// certificates in it that parse, the others skipped; `insecure` turns verification off.
Result<TlsClient> NewDefaultHttpTlsClient(const std::string& root_cert_path, bool insecure);

}  // namespace tarvo::korvane
