/*
 * Reads the names and validity times out of a DER certificate with OpenSSL and returns them as
 * plain strings and time points. ParseCertificate owns the decoded X509; the helpers borrow parts
 * of it and copy what they need, so nothing in the result points into OpenSSL memory.
 */
#include "lib/microservice/certs/x509_text.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include "lib/core/encrypt/openssl_error.h"

namespace tarvo::certs {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

Result<std::chrono::system_clock::time_point> TimeOf(const ASN1_TIME* t) {
  std::tm tm{};
  // ASN1_TIME_to_tm takes a null time to mean the current time, so without the first test a
  // missing field would read as now.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) {
    return Fail(Errorf("x509: invalid validity time: {}", encrypt::OpenSslErrorText()));
  }
  // The fields are UTC; mktime would take them as local time and shift the result by the zone's
  // offset.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string CommonName(const X509_NAME* name) {
  int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  // ASN1_STRING_to_UTF8 allocates the buffer and leaves it to the caller; after a negative length
  // there is none to free.
  OPENSSL_free(utf8);
  return out;
}

// RFC 2253 order (the last attribute of the name first), separated by "," without blanks, and
// UTF-8 kept as it is rather than escaped byte by byte.
std::string DistinguishedName(const X509_NAME* name) {
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!out) return {};
  // With the flag cleared, "ü" stays two UTF-8 bytes; with it set, it would come out as \C3\BC.
  X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

Result<CertificateFacts> ParseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return Fail(Errorf("x509: {}", encrypt::OpenSslErrorText("malformed certificate")));
  auto not_before = TimeOf(X509_get0_notBefore(x.get()));
  if (!not_before) return Fail(not_before.error());
  auto not_after = TimeOf(X509_get0_notAfter(x.get()));
  if (!not_after) return Fail(not_after.error());
  return CertificateFacts{.subject_common_name = CommonName(X509_get_subject_name(x.get())),
                          .issuer = DistinguishedName(X509_get_issuer_name(x.get())),
                          .not_before = *not_before,
                          .not_after = *not_after};
}

}  // namespace tarvo::certs
