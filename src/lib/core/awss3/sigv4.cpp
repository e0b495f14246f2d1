/*
 * Computes the SigV4 Authorization value in a chain of pure functions. Authorization calls
 * Signature, which hashes the CanonicalRequest into StringToSign and MACs that with the key from
 * SigningKey. SignedHeaders and CanonicalRequest take their headers from the same
 * SortedLowerHeaders, so the announced names and the signed lines agree in order. Callers fill
 * Scope::amz_date first, since the credential scope, the signing key and the string to sign derive
 * from it.
 */
#include "lib/core/awss3/sigv4.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>

namespace tarvo::awss3::sigv4 {
namespace {

std::string Hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

// Returns the raw 32 bytes, not hex: SigningKey feeds them back as the next key. They may include
// zero bytes, hence the explicit length.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerName(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

// Trims the value and squeezes inner runs of blanks to one space, as SigV4 asks.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // Leading blanks leave the flag unset as nothing is out yet, and trailing ones are never
      // written: "  a \t b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

Params SortedLowerHeaders(const Params& headers) {
  Params sorted;
  sorted.reserve(headers.size());
  for (const auto& [name, value] : headers)
    sorted.emplace_back(LowerName(name), CanonicalValue(value));
  // Stable, so headers of equal name keep the order the caller gave.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return sorted;
}

}  // namespace

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: 0xC3 has to shift to index 12, where a signed char would give a
  // negative one. "é" in UTF-8 becomes "%C3%A9".
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xf]);
    }
  }
  return out;
}

std::string CanonicalQuery(const Params& params) {
  Params encoded;
  encoded.reserve(params.size());
  for (const auto& [name, value] : params) {
    encoded.emplace_back(UriEncode(name, false), UriEncode(value, false));
  }
  // Sorting follows encoding because encoding changes the order: "a:" sorts after "a1" raw, but as
  // "a%3A" before it.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name;
    // The "=" stays even for an empty value, as in "uploads=".
    out.push_back('=');
    out += value;
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

std::string Scope::CredentialScope() const {
  return fmt::format("{}/{}/{}/aws4_request", Date(), region, service);
}

std::string SignedHeaders(const Params& headers) {
  std::string out;
  for (const auto& [name, value] : SortedLowerHeaders(headers)) {
    if (!out.empty()) out.push_back(';');
    out += name;
  }
  return out;
}

std::string CanonicalRequest(const Request& r) {
  std::string out = fmt::format("{}\n{}\n{}\n", r.method, r.canonical_uri, r.canonical_query);
  for (const auto& [name, value] : SortedLowerHeaders(r.headers)) {
    out += fmt::format("{}:{}\n", name, value);
  }
  // The leading newline leaves an empty line after the header block, which SigV4 requires; nothing
  // follows the hash.
  out += fmt::format("\n{}\n{}", SignedHeaders(r.headers), r.payload_hash);
  return out;
}

std::string StringToSign(const Scope& scope, std::string_view canonical_request) {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", scope.amz_date, scope.CredentialScope(),
                     Sha256Hex(canonical_request));
}

// Each step's MAC keys the next, so the result holds only for one day, region and service.
std::string SigningKey(std::string_view secret_access_key, const Scope& scope) {
  std::string k = HmacSha256("AWS4" + std::string(secret_access_key), scope.Date());
  k = HmacSha256(k, scope.region);
  k = HmacSha256(k, scope.service);
  return HmacSha256(k, "aws4_request");
}

std::string Signature(const Credentials& creds, const Scope& scope, const Request& r) {
  std::string mac = HmacSha256(SigningKey(creds.secret_access_key, scope),
                               StringToSign(scope, CanonicalRequest(r)));
  return Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

std::string Authorization(const Credentials& creds, const Scope& scope, const Request& r) {
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                     creds.access_key_id, scope.CredentialScope(), SignedHeaders(r.headers),
                     Signature(creds, scope, r));
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // Zero padding matters: Scope::Date takes the first eight characters as the day. tm_year counts
  // from 1900 and tm_mon from 0.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace tarvo::awss3::sigv4
