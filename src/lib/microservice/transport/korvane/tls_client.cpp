/*
 * Builds an HTTPS client whose trusted roots come from one PEM file: the text is read, cut down to
 * the blocks OpenSSL parses as certificates, and put in one TlsOptions object that the client and
 * the caller share.
 */
#include "lib/microservice/transport/korvane/tls_client.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "lib/core/utils/replace_file.h"

namespace tarvo::korvane {
namespace {

// The PEM blocks of `text` that parse as certificates, written out again.
std::string ParsableCertificates(const std::string& text) {
  std::string out;
  BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (in == nullptr) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in, &name, &header, &data, &len) != 1) break;
    const unsigned char* p = data;
    // d2i_X509 moves the pointer it is given, so it gets the copy p while data keeps the address
    // that OPENSSL_free needs. A block with another label, such as a private key, gives a null
    // cert and is skipped.
    X509* cert = std::string_view(name) == PEM_STRING_X509 ? d2i_X509(nullptr, &p, len) : nullptr;
    if (cert != nullptr) {
      BIO* pem = BIO_new(BIO_s_mem());
      if (pem != nullptr && PEM_write_bio_X509(pem, cert) == 1) {
        char* bytes = nullptr;
        // The bytes still belong to the BIO, so they are copied into out before BIO_free.
        long n = BIO_get_mem_data(pem, &bytes);
        out.append(bytes, static_cast<std::size_t>(n));
      }
      BIO_free(pem);
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(in);
  ERR_clear_error();  // the end of the text, and any block skipped, leave errors behind
  return out;
}

}  // namespace

Result<TlsClient> NewDefaultHttpTlsClient(const std::string& root_cert_path, bool insecure) {
  auto text = utils::ReadFileText(root_cert_path);
  if (!text) return Fail(text.error());
  auto tls = std::make_shared<httpclient::TlsOptions>();
  tls->roots_pem = ParsableCertificates(*text);
  tls->insecure = insecure;
  TlsClient out;
  out.tls = tls;
  out.client.tls = tls;
  return out;
}

}  // namespace tarvo::korvane
