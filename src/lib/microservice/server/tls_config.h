// TLS settings of the HTTPS server, in the manner of Go's tls.Config: certificate chains with
// their private keys, a minimum protocol version and a client-certificate policy.
//
// The object holds plain DER bytes, so it can be built, copied and inspected (issuer, validity)
// without TLS library types; the HTTPS server turns it into a TLS context when it starts
// serving. A configuration in use is shared read-only (`std::shared_ptr<const TlsConfig>`);
// a reload builds a new one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/core/errors/error.h"

namespace tarvo::httpserver {

struct TlsCertificate {
  std::vector<std::string> chain;  // DER certificates, leaf first
  std::string private_key;         // DER, PKCS#8

  // A key pair from PEM text: every certificate block of `cert_pem` forms the chain, the
  // first private-key block of `key_pem` is the key. Fails when either has no usable block or
  // the key does not belong to the leaf certificate. An encrypted key is refused ("tls: failed
  // to parse private key"); no pass phrase is ever asked for.
  static Result<TlsCertificate> FromPem(std::string_view cert_pem, std::string_view key_pem);
};

enum class TlsVersion { kTls12, kTls13 };

struct TlsConfig {
  // The server presents the first certificate.
  std::vector<TlsCertificate> certificates;
  TlsVersion min_version = TlsVersion::kTls12;
  // Client certificates are never requested: the local API authenticates by other means.
};

}  // namespace tarvo::httpserver
