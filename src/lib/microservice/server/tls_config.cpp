/*
 * Turns PEM text into the DER bytes of a `TlsCertificate`, with OpenSSL objects living only during
 * the conversion. `FromPem` reads the certificates, then the key, checks the key against the first
 * certificate and re-encodes it. A failing step returns its error and drops the partly filled
 * result; owning pointers free the rest.
 */
#include "lib/microservice/server/tls_config.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "lib/core/encrypt/openssl_error.h"

namespace tarvo::httpserver {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The BIO reads `text` in place without copying, so the text must outlive it.
BioPtr MemoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string ToDer(X509* x) {
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<std::size_t>(n), '\0');
  // i2d_X509 advances the pointer it is given, hence a separate `p`.
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x, &p);
  return der;
}

Result<std::string> KeyToPkcs8Der(EVP_PKEY* key) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || i2d_PKCS8PrivateKey_bio(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(Errorf("tls: failed to encode private key: {}", encrypt::OpenSslErrorText()));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  // `data` points into the BIO's own buffer, so the bytes are copied before `out` frees it.
  return std::string(data, static_cast<std::size_t>(len));
}

// Encrypted keys are refused rather than unlocked: without a callback OpenSSL would ask for
// the pass phrase on the terminal and block the daemon.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

Result<TlsCertificate> TlsCertificate::FromPem(std::string_view cert_pem,
                                               std::string_view key_pem) {
  TlsCertificate out;
  X509Ptr leaf;
  BioPtr certs = MemoryBio(cert_pem);
  while (X509* x = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    X509Ptr owned(x);
    out.chain.push_back(ToDer(x));
    // Only the first certificate stays parsed, for the key check below; later ones are freed once
    // their DER is stored.
    if (!leaf) leaf = std::move(owned);
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (!leaf) return Fail(Error::New("tls: failed to find any PEM data in certificate input"));

  BioPtr keys = MemoryBio(key_pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(keys.get(), nullptr, NoPassphrase, nullptr));
  if (!key) {
    ERR_clear_error();
    // Tells an unreadable key from an absent one; the marker also matches longer labels, such as
    // "RSA PRIVATE KEY-----".
    if (key_pem.find("PRIVATE KEY-----") != std::string_view::npos) {
      return Fail(Error::New("tls: failed to parse private key"));
    }
    return Fail(Error::New("tls: failed to find any PEM data in key input"));
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail(Error::New("tls: private key does not match public key"));
  }
  // Whatever PEM form the key came in, it is stored as PKCS#8.
  auto der = KeyToPkcs8Der(key.get());
  if (!der) return Fail(der.error());
  out.private_key = std::move(*der);
  return out;
}

}  // namespace tarvo::httpserver
