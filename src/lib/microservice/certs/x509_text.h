// What the certificate sources and the service information read from a DER certificate.
#pragma once

#include <chrono>
#include <string>

#include "lib/core/errors/error.h"

namespace tarvo::certs {

struct CertificateFacts {
  std::string subject_common_name;  // empty when the subject has none
  // The issuer's distinguished name, most specific attribute first: "CN=name,O=org,C=DE".
  std::string issuer;
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};

// Errors: "x509: <OpenSSL's reason>" for bytes that are no DER certificate.
Result<CertificateFacts> ParseCertificate(const std::string& der);

}  // namespace tarvo::certs
