/*
 * Builds the server's TLS settings from the first certificate source that works, and lists the
 * certificates such settings hold. NewTlsConfig tries the loaders of certs.h in a fixed order and
 * fills the configuration only on success; from then on it is handed around as const.
 * CertificatesInfo parses the DER chains of a configuration again to report on them.
 */
#include "lib/microservice/certs/tls.h"

#include <functional>

#include "lib/core/log/log.h"
#include "lib/core/utils/timefmt.h"
#include "lib/microservice/certs/certs.h"
#include "lib/microservice/certs/x509_text.h"

namespace tarvo::certs {

Result<std::shared_ptr<const httpserver::TlsConfig>> NewTlsConfig(const NewTlsConfigParams& p) {
  auto config = std::make_shared<httpserver::TlsConfig>();
  config->min_version = httpserver::TlsVersion::kTls12;
  if (!p.SSLEnable) return std::shared_ptr<const httpserver::TlsConfig>(std::move(config));

  struct Source {
    // A callable, so that a source is not read until the ones before it have failed. The lambdas
    // below hold references to `p`, which is enough because they run before the function returns.
    std::function<Result<Certificates>()> load;
    const char* used;
  };
  const Source sources[] = {
      {[&] { return FromStore(p.KeystoreParentPath, p.SecretKey); },
       "key store certificate is used"},
      {[&] { return FromFiles(p.CertFileName, p.KeyFileName); }, "folder certificate is used"},
      {[&] { return FromEmbed(p.CertFS.get(), "", "", p.LocalHostName); },
       "embedded FS certificate is used"},
      {[&] { return FromStrings(p.CertContent, p.CertPrivateKey); },
       "embedded (environment) certificate is used"},
  };
  Error last;
  for (const auto& source : sources) {
    auto found = source.load();
    if (!found) {
      last = found.error();
      log::Warn{last};
      continue;
    }
    log::Info(source.used);
    config->certificates = std::move(*found);
    return std::shared_ptr<const httpserver::TlsConfig>(std::move(config));
  }
  return Fail(last);
}

std::vector<httpclient::CertInfo> CertificatesInfo(const httpserver::TlsConfig* config) {
  std::vector<httpclient::CertInfo> out;
  if (!config) return out;
  for (const auto& cert : config->certificates) {
    // One entry per certificate, not per key pair: a leaf with one intermediate gives two.
    for (const auto& der : cert.chain) {
      auto facts = ParseCertificate(der);
      if (!facts) {
        log::Error(facts.error());
        continue;
      }
      out.push_back(httpclient::CertInfo{
          .Issuer = facts->issuer,
          .NotBefore = utils::Timestamp::FromSys(facts->not_before).Rfc3339Nano(),
          .NotAfter = utils::Timestamp::FromSys(facts->not_after).Rfc3339Nano()});
    }
  }
  return out;
}

}  // namespace tarvo::certs
