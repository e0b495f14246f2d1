// Encrypted string values: AES-256-GCM with a key derived from a pass phrase by MD5, stored as
// unpadded standard Base64 of nonce (12 bytes) + ciphertext + tag (16 bytes).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/core/errors/error.h"
#include "lib/core/utils/gojson.h"

namespace tarvo::encrypt {

// The encrypted form of `data`; a fresh random nonce on every call.
Result<std::string> Encrypt(std::string_view data, std::string_view pass_phrase);
// The plain text of an encrypted form; fails on bad Base64 (padding included), on fewer than
// 12 decoded bytes ("trying to decrypt empty or not encrypted string") and on a failed
// authentication.
Result<std::string> Decrypt(std::string_view data, std::string_view pass_phrase);

// A text kept in plain in memory and written to JSON encrypted with its pass phrase.
class String {
 public:
  String() = default;
  // `NewString(passPhrase, str)`.
  String(std::string pass_phrase, std::string s) : S(std::move(s)), p_(std::move(pass_phrase)) {}

  // When set, a stored value that does not decrypt is taken as plain text.
  String& SetFlagSourceMayNotBeEncoded(bool f) {
    may_not_be_encoded_ = f;
    return *this;
  }

  // The plain value: `S` decrypted when it decrypts, else `S` as held.
  std::string Value() const;
  // A new record with the same value, pass phrase and flag.
  std::unique_ptr<String> Copy() const { return std::make_unique<String>(*this); }

  // The JSON string of `S`, encrypted when a pass phrase is set.
  Result<gojson::Json> MarshalJSON() const;
  // Reads a JSON string (anything else is an error); decrypts with the pass phrase when set.
  Status UnmarshalJSON(const gojson::Json& value);

  const std::string& pass_phrase() const { return p_; }
  bool may_not_be_encoded() const { return may_not_be_encoded_; }

  std::string S;  // normally the plain text

 private:
  std::string p_;
  bool may_not_be_encoded_ = false;
};

}  // namespace tarvo::encrypt
