/*
 * Turns certificate material from a keystore, PEM files, the bundle or settings text into one TLS
 * key pair, and lets it through when its leaf is valid now. The four loaders differ in how they
 * get at the bytes; each ends in FromPem and then CertValidate. The keystore takes a detour
 * through DecodeKeyStore, which rewrites the PKCS#12 content as PEM. The only state kept between
 * calls is the pair of OpenSSL providers, loaded before the first keystore is opened.
 */
#include "lib/microservice/certs/certs.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <mutex>

#include "lib/core/config/config.h"
#include "lib/core/encrypt/openssl_error.h"
#include "lib/core/log/log.h"
#include "lib/core/utils/replace_file.h"
#include "lib/microservice/certs/x509_text.h"

namespace tarvo::certs {
namespace {

using Clock = std::chrono::system_clock;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// The stack owns its certificates, so each is freed along with it; sk_X509_free alone would
// release the array and leak the elements.
struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Keystores made by older tools protect their bags with RC2 or 3DES, which OpenSSL 3 keeps in
// its legacy provider. Loading any provider explicitly stops OpenSSL from loading the default
// one by itself, so both are loaded, once, for the life of the process. The handles are kept
// and unloaded when the process ends: OpenSSL's own clean-up at exit frees only what nobody
// holds any more (it is registered while this object is made, so it runs after its end).
class KeyStoreProviders {
 public:
  // Members are set in the order of their declaration, the default provider first. One that does
  // not load is left null and is not treated as an error: without the legacy provider, keystores
  // with current algorithms still open.
  KeyStoreProviders() : default_(Load("default")), legacy_(Load("legacy")) {}
  ~KeyStoreProviders() {
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
    if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
  }
  KeyStoreProviders(const KeyStoreProviders&) = delete;
  KeyStoreProviders& operator=(const KeyStoreProviders&) = delete;

 private:
  static OSSL_PROVIDER* Load(const char* name) {
    OSSL_PROVIDER* p = OSSL_PROVIDER_load(nullptr, name);
    if (p == nullptr) {
      log::Debugf("loading the {} OpenSSL provider: {}", name, encrypt::OpenSslErrorText());
    }
    return p;
  }

  OSSL_PROVIDER* default_;
  OSSL_PROVIDER* legacy_;
};

// The local static is built by the first call only, even when threads call at the same time, so
// nothing is loaded until a keystore is decoded.
void LoadKeyStoreProviders() { static KeyStoreProviders providers; }

// PEM text of a certificate or key, for `TlsCertificate::FromPem`.
std::string PemOf(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero: the length must
  // come from this call, and the bytes are copied while the BIO lives.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Overwrites a copy of a private key before its memory is given back.
struct Cleansed {
  std::string text;
  ~Cleansed() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

}  // namespace

std::string DefaultCrtFileName(const std::string& local_host_name) {
  return coreconfig::DefaultCertPath(local_host_name) + ".zip";
}
std::string DefaultKeyFileName(const std::string& local_host_name) {
  return coreconfig::DefaultKeyPath(local_host_name) + ".zip";
}

std::string GoUtcTimeText(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  // Breaks the time down in UTC, which is what makes the fixed "+0000 UTC" of the format true, and
  // fills the caller's struct, so threads do not share a buffer.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

Result<httpserver::TlsCertificate> DecodeKeyStore(const std::string& data,
                                                  const std::string& password) {
  LoadKeyStoreProviders();
  BioPtr in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  std::unique_ptr<PKCS12, Pkcs12Free> p12(d2i_PKCS12_bio(in.get(), nullptr));
  if (!p12) {
    return Fail(Errorf("pkcs12: error reading P12 data: {}", encrypt::OpenSslErrorText()));
  }
  // An empty pass phrase may have been written as no pass phrase or as an empty one.
  const char* pass = password.c_str();
  if (PKCS12_mac_present(p12.get())) {
    // PKCS#12 derives different keys from the two: no password adds no bytes, an empty one adds
    // its two-byte terminator. The null form is tried first; when it fails, the empty string gets
    // its own check in the next branch.
    if (password.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0)) {
      pass = nullptr;
    } else if (!PKCS12_verify_mac(p12.get(), pass, static_cast<int>(password.size()))) {
      // The failed check may leave entries in this thread's OpenSSL error queue, where a later
      // reader of the queue would take them for its own.
      ERR_clear_error();
      return Fail(Error::New("pkcs12: decryption password incorrect"));
    }
  }
  EVP_PKEY* raw_key = nullptr;
  X509* raw_cert = nullptr;
  STACK_OF(X509)* raw_ca = nullptr;
  // PKCS12_parse puts the certificate that matches the private key in raw_cert and the others in
  // raw_ca. On success the caller owns all three, so they are wrapped before anything can return.
  if (PKCS12_parse(p12.get(), pass, &raw_key, &raw_cert, &raw_ca) != 1) {
    return Fail(Errorf("pkcs12: {}", encrypt::OpenSslErrorText()));
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw_key);
  std::unique_ptr<X509, X509Free> cert(raw_cert);
  std::unique_ptr<STACK_OF(X509), CertStackFree> ca(raw_ca);
  // Parsing also succeeds when the keystore has no key, or no certificate that fits it; the
  // pointer is then null.
  if (!key || !cert) {
    return Fail(Error::New("pkcs12: expected exactly one certificate and its private key"));
  }
  // A leaf with one intermediate gives a stack of one here and is refused.
  if (ca && sk_X509_num(ca.get()) > 0) {
    return Fail(Error::New("pkcs12: expected exactly one certificate in the keystore"));
  }

  // FromPem takes text, so both objects are written out again, the key without a cipher (the null
  // arguments) as unencrypted PKCS#8.
  BioPtr cert_pem(BIO_new(BIO_s_mem()));
  BioPtr key_pem(BIO_new(BIO_s_mem()));
  if (!cert_pem || !key_pem || PEM_write_bio_X509(cert_pem.get(), cert.get()) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                    nullptr) != 1) {
    return Fail(Errorf("pkcs12: {}", encrypt::OpenSslErrorText()));
  }
  Cleansed key_text{PemOf(key_pem.get())};
  return httpserver::TlsCertificate::FromPem(PemOf(cert_pem.get()), key_text.text);
}

Result<Certificates> CertValidate(httpserver::TlsCertificate cert) {
  const auto now = Clock::now();
  // Stays false for an empty chain, which therefore fails like an expired leaf.
  bool leaf_valid = false;
  for (std::size_t i = 0; i < cert.chain.size(); ++i) {
    auto parsed = ParseCertificate(cert.chain[i]);
    if (!parsed) {
      log::Debugf("error parsing the certificate: {}", parsed.error());
      // An unreadable certificate is skipped; at index 0 this leaves leaf_valid false.
      continue;
    }
    if (now > parsed->not_before && now < parsed->not_after) {
      // With a valid leaf and an expired intermediate, index 0 sets the flag, index 1 is logged
      // below, and the certificate is accepted.
      if (i == 0) leaf_valid = true;
      continue;
    }
    log::Infof("certificate for {} is out of date (Not Valid Before: {}, Not Valid After: {})",
               parsed->subject_common_name, GoUtcTimeText(parsed->not_before),
               GoUtcTimeText(parsed->not_after));
  }
  // Only the leaf is what the server proves its name with: a valid intermediate behind an
  // expired leaf would make every client refuse the connection.
  if (!leaf_valid) return Fail(Error::New("there is no valid certificate"));
  Certificates out;
  out.push_back(std::move(cert));
  return out;
}

Result<Certificates> FromStore(const std::string& path_in, const std::string& password) {
  const std::string path = path_in.empty() ? kDefaultKeyStorePath : path_in;
  log::Infof("status loading certificates from keystore {}", path);
  auto data = utils::ReadFileText(path);
  if (!data)
    return Fail(
        WrapErrorf(data.error(), "reading keystor file error: {} ({})", data.error(), path));
  auto cert = DecodeKeyStore(*data, password);
  if (!cert) {
    return Fail(
        WrapErrorf(cert.error(), "decoding keystor file error: {} ({})", cert.error(), path));
  }
  return CertValidate(std::move(*cert));
}

Result<Certificates> FromFiles(const std::string& cert_path, const std::string& key_path) {
  // Unset names fail before the status line is logged, so the log shows an attempt only when there
  // is something to read.
  if (cert_path.empty()) return Fail(Error::New("empty certificate file name"));
  if (key_path.empty()) return Fail(Error::New("empty key file name"));
  log::Infof("status loading certificates from folder {}, {} ...", cert_path, key_path);
  auto cert_pem = utils::ReadFileText(cert_path);
  if (!cert_pem) return Fail(cert_pem.error());
  auto key_pem = utils::ReadFileText(key_path);
  if (!key_pem) return Fail(key_pem.error());
  Cleansed key_text{std::move(*key_pem)};
  auto cert = httpserver::TlsCertificate::FromPem(*cert_pem, key_text.text);
  if (!cert) return Fail(cert.error());
  return CertValidate(std::move(*cert));
}

Result<Certificates> FromEmbed(const Bundle* bundle, const std::string& cert_name_in,
                               const std::string& key_name_in, const std::string& local_host_name) {
  if (!bundle) return Fail(Error::New("empty embedded file system"));
  // Each name falls back by itself: a given certificate name with an empty key name is paired with
  // the host's default key.
  const std::string cert_name =
      cert_name_in.empty() ? DefaultCrtFileName(local_host_name) : cert_name_in;
  const std::string key_name =
      key_name_in.empty() ? DefaultKeyFileName(local_host_name) : key_name_in;
  log::Infof("status loading certificates from service bundle...");
  // The certificate is read and unpacked before the key is touched, so when both files are absent
  // the error is the certificate's.
  auto cert_zip = bundle->ReadFile(cert_name);
  if (!cert_zip) return Fail(cert_zip.error());
  auto cert_pem = FirstZipEntry(*cert_zip);
  if (!cert_pem) return Fail(cert_pem.error());
  auto key_zip = bundle->ReadFile(key_name);
  if (!key_zip) return Fail(key_zip.error());
  auto key_pem = FirstZipEntry(*key_zip);
  if (!key_pem) return Fail(key_pem.error());
  Cleansed key_text{std::move(*key_pem)};
  auto cert = httpserver::TlsCertificate::FromPem(*cert_pem, key_text.text);
  if (!cert) return Fail(cert.error());
  return CertValidate(std::move(*cert));
}

Result<Certificates> FromStrings(const std::string& cert_pem, const std::string& key_pem) {
  if (cert_pem.empty()) return Fail(Error::New("empty certificate"));
  if (key_pem.empty()) return Fail(Error::New("empty key"));
  log::Infof("status loading certificates from service bundle...");
  auto cert = httpserver::TlsCertificate::FromPem(cert_pem, key_pem);
  if (!cert) return Fail(cert.error());
  return CertValidate(std::move(*cert));
}

}  // namespace tarvo::certs
