// PKCS#12 keystores and zipped PEM files made by the tests with the OpenSSL API and libzip.
#pragma once

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "lib/microservice/server/test_certs.h"
#include "testutil/tempdir.h"
#include "testutil/zip_builder.h"

namespace tarvo::certs::testing {

using httpserver::testing::TestCert;

enum class KeyStoreCipher {
  kAes256,     // PBES2 with AES-256-CBC, what current tools write
  kLegacy3Des  // key bag with 3DES, certificate bag with 40-bit RC2: older tools
};

// A keystore with `cert` and its key, protected by `password`. The legacy ciphers are made in
// a library context of the test's own, so the program under test must load the legacy
// provider itself to open it.
inline std::string MakeKeyStore(const TestCert& cert, const std::string& password,
                                KeyStoreCipher cipher = KeyStoreCipher::kAes256) {
  OSSL_LIB_CTX* lib = nullptr;
  OSSL_PROVIDER* legacy = nullptr;
  OSSL_PROVIDER* deflt = nullptr;
  int key_nid = NID_aes_256_cbc;
  int cert_nid = NID_aes_256_cbc;
  if (cipher == KeyStoreCipher::kLegacy3Des) {
    lib = OSSL_LIB_CTX_new();
    legacy = OSSL_PROVIDER_load(lib, "legacy");
    deflt = OSSL_PROVIDER_load(lib, "default");
    if (!legacy || !deflt) throw std::runtime_error("the legacy OpenSSL provider is missing");
    key_nid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    cert_nid = NID_pbe_WithSHA1And40BitRC2_CBC;
  }
  PKCS12* p12 = PKCS12_create_ex(password.c_str(), "localhost", cert.key.get(), cert.cert.get(),
                                 nullptr, key_nid, cert_nid, 0, 0, 0, lib, nullptr);
  std::string out;
  if (p12) {
    BIO* bio = BIO_new(BIO_s_mem());
    i2d_PKCS12_bio(bio, p12);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    PKCS12_free(p12);
  }
  if (legacy) OSSL_PROVIDER_unload(legacy);
  if (deflt) OSSL_PROVIDER_unload(deflt);
  if (lib) OSSL_LIB_CTX_free(lib);
  if (out.empty()) throw std::runtime_error("PKCS12_create_ex failed");
  return out;
}

// The algorithm that protects the certificate bag of a keystore: NID_pbes2 for AES,
// NID_pbe_WithSHA1And40BitRC2_CBC for the legacy form; NID_undef when there is none.
inline int CertBagCipher(const std::string& keystore) {
  const auto* p = reinterpret_cast<const unsigned char*>(keystore.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(keystore.size()));
  if (!p12) return NID_undef;
  int nid = NID_undef;
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  for (int i = 0; safes && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    if (OBJ_obj2nid(p7->type) == NID_pkcs7_encrypted) {
      nid = OBJ_obj2nid(p7->d.encrypted->enc_data->algorithm->algorithm);
    }
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_free(p12);
  return nid;
}

// The key of `cert` as an encrypted PKCS#8 PEM block.
inline std::string EncryptedKeyPem(const TestCert& cert, const std::string& password) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, cert.key.get(), EVP_aes_256_cbc(), password.data(),
                                static_cast<int>(password.size()), nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// A ZIP archive (bytes) whose entries hold `contents` in order.
inline std::string ZipOf(const std::vector<std::string>& contents) {
  if (contents.empty()) {
    // The end-of-central-directory record alone: a valid archive with no entries.
    return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  }
  tarvo::testing::TempDir dir;
  std::vector<tarvo::testing::ZipItem> items;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    items.push_back({.name = "entry" + std::to_string(i) + ".pem", .content = contents[i]});
  }
  std::string path = dir / "a.zip";
  tarvo::testing::MakeZip(path, items);
  return tarvo::testing::ReadFile(path);
}

}  // namespace tarvo::certs::testing
