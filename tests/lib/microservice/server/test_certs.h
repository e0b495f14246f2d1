// Certificates made by the tests themselves with the OpenSSL API: a root CA, an intermediate
// and a leaf for "localhost" / 127.0.0.1, each valid from an hour ago for a day unless the
// test asks for another period.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace tarvo::httpserver::testing {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

struct TestCert {
  PkeyPtr key;
  X509Ptr cert;
  std::string cert_pem;
  std::string key_pem;
};

inline std::string ToPem(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

inline std::string ToPem(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("X509V3_EXT_conf_nid failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Validity relative to now, in seconds, an optional organization in the subject, and the
// names of a leaf.
struct CertOptions {
  long not_before = -3600;
  long not_after = 86400;
  std::string organization = {};
  const char* alt_names = "DNS:localhost,IP:127.0.0.1";
};

// A certificate for `common_name`, signed by `issuer` (self-signed when null). A CA gets
// basicConstraints CA:TRUE; a leaf gets the names `options.alt_names`.
inline TestCert MakeCert(const std::string& common_name, const TestCert* issuer, bool is_ca,
                         long serial, const CertOptions& options = {}) {
  TestCert out;
  out.key.reset(EVP_EC_gen("P-256"));
  if (!out.key) throw std::runtime_error("EVP_EC_gen failed");
  out.cert.reset(X509_new());
  X509* x = out.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), options.not_before);
  X509_gmtime_adj(X509_getm_notAfter(x), options.not_after);
  X509_set_pubkey(x, out.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  if (!options.organization.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(options.organization.c_str()),
                               -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509* issuer_cert = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  if (is_ca) {
    AddExtension(x, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(x, issuer_cert, NID_basic_constraints, "CA:FALSE");
    AddExtension(x, issuer_cert, NID_subject_alt_name, options.alt_names);
    AddExtension(x, issuer_cert, NID_ext_key_usage, "serverAuth");
  }
  EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
  if (X509_sign(x, signer, EVP_sha256()) == 0) throw std::runtime_error("X509_sign failed");
  out.cert_pem = ToPem(x);
  out.key_pem = ToPem(out.key.get());
  return out;
}

// root -> intermediate -> leaf; the server presents leaf + intermediate, clients trust root.
struct TestPki {
  TestCert root = MakeCert("Tarvo Test Root", nullptr, true, 1);
  TestCert intermediate = MakeCert("Tarvo Test Intermediate", &root, true, 2);
  TestCert leaf = MakeCert("localhost", &intermediate, false, 3);

  std::string ChainPem() const { return leaf.cert_pem + intermediate.cert_pem; }
};

}  // namespace tarvo::httpserver::testing
