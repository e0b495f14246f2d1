#include "lib/core/encrypt/encrypt.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/core/encrypt/openssl_error.h"
#include "lib/core/utils/base64.h"

namespace tarvo::encrypt {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using Bytes = std::vector<unsigned char>;

// The AES-256 key of a pass phrase: the 32 lowercase hex characters of its MD5 digest, used
// as they are (ASCII bytes), not the 16 digest bytes.
Result<std::array<unsigned char, 32>> KeyOf(std::string_view pass_phrase) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(pass_phrase.data(), pass_phrase.size(), digest, &len, EVP_md5(), nullptr) != 1 ||
      len != 16) {
    return Fail(
        Errorf("creating cipher key: {}", encrypt::OpenSslErrorText("MD5 is not available")));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<unsigned char, 32> key{};
  for (unsigned i = 0; i < 16; ++i) {
    key[2 * i] = static_cast<unsigned char>(kHex[digest[i] >> 4]);
    key[2 * i + 1] = static_cast<unsigned char>(kHex[digest[i] & 15]);
  }
  return key;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Error CipherError(std::string_view step) {
  return Errorf("cipher: {}: {}", step, encrypt::OpenSslErrorText("failed"));
}

// nonce || ciphertext || tag.
Result<Bytes> Seal(const std::array<unsigned char, 32>& key, const Bytes& nonce,
                   std::string_view plain) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(CipherError("creating context"));
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return Fail(CipherError("setting up AES-256-GCM"));
  }
  Bytes out(nonce);
  out.resize(kNonceSize + plain.size() + kTagSize);
  int len = 0;
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len,
                                          reinterpret_cast<const unsigned char*>(plain.data()),
                                          static_cast<int>(plain.size())) != 1) {
    return Fail(CipherError("encrypting"));
  }
  int final_len = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + kNonceSize + plain.size()) != 1) {
    return Fail(CipherError("encrypting"));
  }
  return out;
}

Error AuthenticationFailed() { return Error::New("cipher: message authentication failed"); }

// Opens nonce || ciphertext || tag; any tampering, or a wrong key, fails the authentication.
Result<std::string> Open(const std::array<unsigned char, 32>& key, const Bytes& sealed) {
  if (sealed.size() < kNonceSize + kTagSize) return Fail(AuthenticationFailed());
  const std::size_t text_size = sealed.size() - kNonceSize - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(CipherError("creating context"));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), sealed.data()) != 1) {
    return Fail(CipherError("setting up AES-256-GCM"));
  }
  std::string plain(text_size, '\0');
  int len = 0;
  if (text_size > 0 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        sealed.data() + kNonceSize, static_cast<int>(text_size)) != 1) {
    return Fail(CipherError("decrypting"));
  }
  // The tag is only read by OpenSSL; the cast is for its C signature.
  auto* tag = const_cast<unsigned char*>(sealed.data() + kNonceSize + text_size);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return Fail(CipherError("setting tag"));
  }
  unsigned char tail[16];
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), tail, &final_len) != 1) {
    ERR_clear_error();
    return Fail(AuthenticationFailed());
  }
  return plain;
}

}  // namespace

Result<std::string> Encrypt(std::string_view data, std::string_view pass_phrase) {
  auto key = KeyOf(pass_phrase);
  if (!key) return Fail(key.error());
  Bytes nonce(kNonceSize);
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return Fail(Errorf("reading random nonce: {}", encrypt::OpenSslErrorText("no random source")));
  }
  auto sealed = Seal(*key, nonce, data);
  if (!sealed) return Fail(sealed.error());
  return utils::EncodeBase64(
      std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()), false);
}

Result<std::string> Decrypt(std::string_view data, std::string_view pass_phrase) {
  auto text = utils::DecodeBase64(data, false);
  if (!text) return Fail(text.error());
  const Bytes sealed_bytes(text->begin(), text->end());
  const Bytes* sealed = &sealed_bytes;
  auto key = KeyOf(pass_phrase);
  if (!key) return Fail(key.error());
  if (sealed->size() < kNonceSize) {
    return Fail(Error::New("trying to decrypt empty or not encrypted string"));
  }
  return Open(*key, *sealed);
}

std::string String::Value() const {
  auto plain = Decrypt(S, p_);
  return plain ? *plain : S;
}

Result<gojson::Json> String::MarshalJSON() const {
  if (p_.empty()) return gojson::Json(S);
  auto encrypted = Encrypt(S, p_);
  if (!encrypted) return Fail(encrypted.error());
  return gojson::Json(*encrypted);
}

Status String::UnmarshalJSON(const gojson::Json& value) {
  std::string text;
  // Go's decoder leaves a string untouched on null, so null reads as the empty text.
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (!value.is_null()) {
    std::string kind = gojson::KindName(value);
    if (value.is_number()) kind += " " + gojson::Marshal(value);
    return Errorf("json: cannot unmarshal {} into Go value of type string", kind);
  }
  if (p_.empty()) {
    S = std::move(text);
    return {};
  }
  auto plain = Decrypt(text, p_);
  if (plain) {
    S = std::move(*plain);
    return {};
  }
  if (!may_not_be_encoded_) {
    S.clear();
    return plain.error();
  }
  S = std::move(text);  // a plain password written by hand is accepted as it is
  return {};
}

}  // namespace tarvo::encrypt
