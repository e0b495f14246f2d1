// The certificate of the local HTTPS API, from one of four sources: a PKCS#12 keystore, PEM
// files in a folder, the service bundle, or PEM text of the settings. Every source checks that
// the certificate is valid now before it is offered.
//
// A source's success is a list of one certificate (a DER chain, leaf first, with its PKCS#8
// key); the chain's first certificate is the one the key belongs to.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "lib/core/errors/error.h"
#include "lib/microservice/certs/bundle.h"
#include "lib/microservice/server/tls_config.h"

namespace tarvo::certs {

using Certificates = std::vector<httpserver::TlsCertificate>;

// The keystore path that an empty one stands for.
inline constexpr const char* kDefaultKeyStorePath = "../../keystore/keystore.p12";

// The bundle's default names: the folder defaults ("cert/star_<host>.crt", ".key", from the
// local TLS host name) with ".zip" appended.
std::string DefaultCrtFileName(const std::string& local_host_name);
std::string DefaultKeyFileName(const std::string& local_host_name);

// The PKCS#12 keystore at `path` (empty: `kDefaultKeyStorePath`), opened with `password`. It
// must hold exactly one certificate and its private key. Logs "status loading certificates
// from keystore %s". Errors: "reading keystor file error: %s (%s)", "decoding keystor file
// error: %s (%s)" (cause, path), or the validation's.
Result<Certificates> FromStore(const std::string& path, const std::string& password);

// The key pair of two PEM files: every certificate of the first forms the chain, the first
// private key of the second is the key. Logs "status loading certificates from folder %s, %s
// ...". Errors: "empty certificate file name", "empty key file name", the reading or key-pair
// error as it comes, or the validation's.
Result<Certificates> FromFiles(const std::string& cert_path, const std::string& key_path);

// The key pair of two files of `bundle` (empty names: the default names of `local_host_name`),
// each a ZIP archive
// whose first entry is the PEM text. Logs "status loading certificates from service
// bundle...". Errors: "empty embedded file system" (no bundle), "no open zip files", the
// reading or key-pair error as it comes, or the validation's.
Result<Certificates> FromEmbed(const Bundle* bundle, const std::string& cert_name,
                               const std::string& key_name, const std::string& local_host_name);

// The key pair of two PEM texts. Logs "status loading certificates from service bundle...".
// Errors: "empty certificate", "empty key", the key-pair error, or the validation's.
Result<Certificates> FromStrings(const std::string& cert_pem, const std::string& key_pem);

// Accepts `cert` when its leaf (the first certificate, the key's own) is within its validity
// period now (strictly after not-before, strictly before not-after). Every certificate of the
// chain outside its period is logged at info level ("certificate for %s is out of date (Not
// Valid Before: %s, Not Valid After: %s)"); one that cannot be parsed at debug level ("error
// parsing the certificate: %s"). An out-of-date or unreadable leaf fails with "there is no
// valid certificate", whatever the rest of the chain.
Result<Certificates> CertValidate(httpserver::TlsCertificate cert);

// Decodes a PKCS#12 keystore held in memory: its one certificate and private key as a key pair
// (no validity check, nothing logged). Keystores protected with the legacy algorithms (RC2,
// 3DES) open too. Never asks for a pass phrase on a terminal.
Result<httpserver::TlsCertificate> DecodeKeyStore(const std::string& data,
                                                  const std::string& password);

// A time as Go prints it: "2006-01-02 15:04:05 +0000 UTC".
std::string GoUtcTimeText(std::chrono::system_clock::time_point t);

}  // namespace tarvo::certs
