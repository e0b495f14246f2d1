// The HTTPS server's TLS settings from the certificate sources, and what the service
// information reports about the certificates in use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/core/errors/error.h"
#include "lib/microservice/certs/bundle.h"
#include "lib/microservice/server/tls_config.h"
#include "lib/microservice/transport/http/service_info.h"

namespace tarvo::certs {

struct NewTlsConfigParams {
  bool SSLEnable = false;                  // load a certificate at all
  std::string KeystoreParentPath{};        // the PKCS#12 keystore file
  std::string SecretKey{};                 // its pass phrase (never logged)
  std::string CertFileName{};              // PEM certificate file
  std::string KeyFileName{};               // PEM private-key file
  std::shared_ptr<const Bundle> CertFS{};  // the service bundle, or none
  std::string LocalHostName{};             // names the bundle's default files
  std::string CertContent{};               // PEM text of a certificate chain
  std::string CertPrivateKey{};            // PEM text of its private key (never logged)
};

// TLS settings (minimum TLS 1.2, no client certificates). With `SSLEnable` false: no
// certificate and nothing read. Otherwise the first source that gives a certificate valid now,
// in the order keystore, folder, service bundle (default names), settings text; each failure is
// logged as a warning (the error alone) and the next source tried, the success logged ("key
// store certificate is used", "folder certificate is used", "embedded FS certificate is used",
// "embedded (environment) certificate is used"). When all four fail: the last one's error.
Result<std::shared_ptr<const httpserver::TlsConfig>> NewTlsConfig(const NewTlsConfigParams& params);

// Issuer and validity of every certificate of every chain of `config`, in order; empty without
// settings. A certificate that cannot be parsed is logged at error level and left out.
std::vector<httpclient::CertInfo> CertificatesInfo(const httpserver::TlsConfig* config);

}  // namespace tarvo::certs
