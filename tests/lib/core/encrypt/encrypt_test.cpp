/*
 * Tests the free functions Encrypt and Decrypt and the JSON-aware String type that holds a text
 * together with a pass phrase. The stored form is a 12-byte nonce, the ciphertext and a 16-byte
 * tag, in Base64 without padding. SealByHand rebuilds that form with a nonce chosen by the caller,
 * which gives Decrypt input that did not come from Encrypt. The String tests work one layer up:
 * UnmarshalJSON turns stored text into plain S, MarshalJSON turns S into a JSON value, and Value
 * reads S leniently. Error texts are compared whole, so their wording and byte offsets are part of
 * the tested behaviour.
 */
#include "lib/core/encrypt/encrypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace tarvo::encrypt {
namespace {

const std::string kPhrase = "keystore-secret";

// Length of the unpadded Base64 text of n bytes.
std::size_t RawBase64Length(std::size_t n) { return (n * 4 + 2) / 3; }

// The stored form of `plain`, built directly on OpenSSL with a chosen nonce: key = the MD5 hex
// text of the phrase, AES-256-GCM, nonce || ciphertext || tag, Base64 with the padding cut off.
std::string SealByHand(const std::string& plain, const std::string& phrase,
                       const std::vector<unsigned char>& nonce) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EXPECT_EQ(EVP_Digest(phrase.data(), phrase.size(), md, &md_len, EVP_md5(), nullptr), 1);
  // MD5 gives 16 bytes, so the hex text is 32 characters, exactly the key size of AES-256. The
  // text itself is the key; it is not decoded back to bytes. Each snprintf writes two digits and a
  // NUL that the next round overwrites, and the last NUL lands in key[32], hence 33.
  char key[33];
  for (unsigned i = 0; i < md_len; ++i) snprintf(key + 2 * i, 3, "%02x", md[i]);

  // Starts as a copy of the nonce and is grown to its final size before any pointer into it is
  // taken, so the writes below go straight to their final places.
  std::vector<unsigned char> sealed(nonce);
  sealed.resize(nonce.size() + plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, final_len = 0;
  // No IV length is set on the context, so GCM takes its default of 12 bytes; a nonce passed to
  // this helper must have that length.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key), nonce.data()),
            1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, sealed.data() + nonce.size(), &len,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())),
            1);
  // GCM adds no padding, so this call writes no bytes, but it must come before the tag is
  // requested because it completes the tag.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, sealed.data() + nonce.size() + len, &final_len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16,
                                sealed.data() + nonce.size() + plain.size()),
            1);
  EVP_CIPHER_CTX_free(ctx);

  // EVP_EncodeBlock writes padded groups of four and then a NUL, which is the extra byte. For 29
  // sealed bytes that is 4 * 10 + 1 = 41.
  std::string b64(4 * ((sealed.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), sealed.data(),
                          static_cast<int>(sealed.size()));
  // The returned length leaves out the NUL. Cutting it off first lets the loop see the "=" signs
  // at the end.
  b64.resize(n);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

TEST(EncryptTest, RoundTrip) {
  // The explicit length 10 keeps the bytes after the embedded NUL; built from the literal alone,
  // the string would stop at "nul".
  const std::vector<std::string> texts = {"",
                                          "p",
                                          "hunter2",
                                          "pässwörd \"quoted\" <&>",
                                          std::string("nul\0inside", 10),
                                          std::string(1000, 'x')};
  // An empty phrase is a usable key for the free functions. Only the String type treats it as
  // "store as plain text".
  for (const std::string& phrase : {std::string(), kPhrase}) {
    for (const auto& text : texts) {
      SCOPED_TRACE("phrase '" + phrase + "', text of " + std::to_string(text.size()) + " bytes");
      auto enc = Encrypt(text, phrase);
      ASSERT_TRUE(enc) << enc.error().text();
      // 28 is the fixed overhead, 12 bytes of nonce plus 16 of tag. For "hunter2" the sealed size
      // is 35 bytes, so the text has (35 * 4 + 2) / 3 = 47 characters.
      EXPECT_EQ(enc->size(), RawBase64Length(28 + text.size()));
      EXPECT_EQ(enc->find('='), std::string::npos);
      auto dec = Decrypt(*enc, phrase);
      ASSERT_TRUE(dec) << dec.error().text();
      EXPECT_EQ(*dec, text);
    }
  }
  auto empty = Encrypt("", kPhrase);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 38u);
}

TEST(EncryptTest, EveryCallDrawsANewNonce) {
  auto a = Encrypt("hunter2", kPhrase);
  auto b = Encrypt("hunter2", kPhrase);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Four Base64 characters carry three bytes, so 16 characters cover the 12 nonce bytes exactly,
  // with no bits of the ciphertext mixed in.
  EXPECT_NE(a->substr(0, 16), b->substr(0, 16));  // the first 12 bytes are the nonce
}

TEST(EncryptTest, WrongPhraseOrTamperingFailsAuthentication) {
  auto enc = Encrypt("hunter2", kPhrase);
  ASSERT_TRUE(enc);
  std::string flipped = *enc;
  // Character 20 holds the top six bits of byte 15. The seven ciphertext bytes are 12 to 18, so
  // the change hits the ciphertext and neither nonce nor tag. Choosing between "A" and "B"
  // guarantees a different character that is still valid Base64.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string data;
    std::string phrase;
  };
  // Cutting 8 of the 47 characters leaves 39, which is 29 bytes: the nonce and 17 more, so the
  // last 16 are no longer the tag that was written. The 16-character case is a whole nonce with
  // nothing behind it; that is long enough to pass the length check and has to fail as
  // authentication.
  const std::vector<Case> cases = {
      {"other phrase", *enc, "keystore-secreT"},
      {"empty phrase", *enc, ""},
      {"flipped ciphertext", flipped, kPhrase},
      {"tag cut off", enc->substr(0, enc->size() - 8), kPhrase},
      {"nonce only", enc->substr(0, 16), kPhrase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dec = Decrypt(c.data, c.phrase);
    ASSERT_FALSE(dec);
    // One text serves all these cases, so a caller cannot tell a wrong phrase from damaged data.
    EXPECT_EQ(dec.error().text(), "cipher: message authentication failed");
  }
}

// These inputs all decode, so it is the length check that turns them down: "hunter2" gives 5
// bytes, fifteen "A" give 11, and line breaks alone give none.
TEST(EncryptTest, ShortInputIsNotEncrypted) {
  // Up to 11 decoded bytes: fewer than a nonce.
  for (const char* data : {"", "hunter2", "AAAA", "AAAAAAAAAAAAAAA", "\n\n"}) {
    SCOPED_TRACE(data);
    auto dec = Decrypt(data, kPhrase);
    ASSERT_FALSE(dec);
    EXPECT_EQ(dec.error().text(), "trying to decrypt empty or not encrypted string");
  }
}

TEST(EncryptTest, Base64ErrorsNameTheOffendingByte) {
  auto enc = Encrypt("p", kPhrase);  // 29 bytes: 39 characters, standard form pads one "="
  ASSERT_TRUE(enc);
  // The first case below expects offset 39, the position of the added "=", which holds only for
  // this length.
  ASSERT_EQ(enc->size(), 39u);
  struct Case {
    std::string data;
    std::string want;
  };
  // Offsets are zero-based positions in the raw input, with line breaks counted: in "QUJD\nQ" the
  // last character is byte 5. A final group of one character cannot form a byte and is reported at
  // that character, as in "QUJDQ" at 4. Padding is illegal even where standard Base64 would
  // require it. Several inputs are also shorter than a nonce, so decoding errors take priority
  // over the length check.
  const std::vector<Case> cases = {
      {*enc + "=", "illegal base64 data at input byte 39"},
      {"QUJD=", "illegal base64 data at input byte 4"},
      {"QUI=", "illegal base64 data at input byte 3"},
      {"QQ==", "illegal base64 data at input byte 2"},
      {"my password", "illegal base64 data at input byte 2"},
      {"QUJDQ", "illegal base64 data at input byte 4"},
      {"QUJD\nQ", "illegal base64 data at input byte 5"},
      {"A", "illegal base64 data at input byte 0"},
      {"QUJD-_", "illegal base64 data at input byte 4"},  // URL alphabet is not accepted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto dec = Decrypt(c.data, kPhrase);
    ASSERT_FALSE(dec);
    EXPECT_EQ(dec.error().text(), c.want);
  }
}

TEST(EncryptTest, LineBreaksInStoredFormAreSkipped) {
  auto enc = Encrypt("hunter2", kPhrase);
  ASSERT_TRUE(enc);
  // The first break falls after 10 characters, inside a group of four, so skipping has to work
  // within a group and not just between groups.
  std::string wrapped = enc->substr(0, 10) + "\r\n" + enc->substr(10) + "\n";
  auto dec = Decrypt(wrapped, kPhrase);
  ASSERT_TRUE(dec) << dec.error().text();
  EXPECT_EQ(*dec, "hunter2");
}

TEST(EncryptTest, KnownAnswers) {
  const std::vector<unsigned char> nonce = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  struct Case {
    std::string plain;
    std::string stored;  // made independently with Python's `cryptography` (AESGCM)
  };
  // Both stored texts open with the same 16 characters because they share the nonce.
  const std::vector<Case> cases = {
      {"pässwörd-123", "AAECAwQFBgcICQoLBrUdzqkKy6QiYMCLXplMTmm4PHWE1O0GVrKegiF5"},
      {"", "AAECAwQFBgcICQoLPuY7wv430VB7b27GPCEYRw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    // Checks the helper against independent data before it is relied on below. Encrypt cannot be
    // compared this way, since it takes no nonce and its output changes on each call.
    EXPECT_EQ(SealByHand(c.plain, kPhrase, nonce), c.stored);
    auto dec = Decrypt(c.stored, kPhrase);
    ASSERT_TRUE(dec) << dec.error().text();
    EXPECT_EQ(*dec, c.plain);
  }
  // Another phrase and nonce, sealed by hand only.
  const std::vector<unsigned char> other_nonce(12, 0xA5);
  // The phrase is not ASCII, so its UTF-8 bytes, not its characters, have to be what goes into the
  // key.
  auto dec = Decrypt(SealByHand("s3cr3t", "другая фраза", other_nonce), "другая фраза");
  ASSERT_TRUE(dec) << dec.error().text();
  EXPECT_EQ(*dec, "s3cr3t");
}

TEST(EncryptedStringTest, PlainWithoutPassPhrase) {
  String s("", "<plain & simple>");
  auto j = s.MarshalJSON();
  ASSERT_TRUE(j);
  EXPECT_EQ(gojson::Marshal(*j), R"("\u003cplain \u0026 simple\u003e")");

  String read("", "old");
  ASSERT_TRUE(read.UnmarshalJSON(gojson::Json("as written")).ok());
  EXPECT_EQ(read.S, "as written");
  EXPECT_EQ(read.Value(), "as written");
}

TEST(EncryptedStringTest, ReadingDependsOnPhraseAndFlag) {
  auto stored = Encrypt("hunter2", kPhrase);
  ASSERT_TRUE(stored);
  struct Case {
    const char* name;
    std::string json_text;
    bool may_not_be_encoded;
    std::string want_s;
    std::string want_error;  // empty: no error
  };
  // The flag matters only when decryption fails: set, the text is taken as it stands; cleared, the
  // error is returned and S ends up empty. The two plain passwords fail differently. "hunter 2"
  // has a space at byte 6, which is no Base64 character, while "hunter2" decodes to 5 bytes and is
  // too short.
  const std::vector<Case> cases = {
      {"encrypted, flag cleared", *stored, false, "hunter2", ""},
      {"encrypted, flag set", *stored, true, "hunter2", ""},
      {"plain, flag set", "hunter 2", true, "hunter 2", ""},
      {"plain, flag cleared", "hunter 2", false, "", "illegal base64 data at input byte 6"},
      {"short plain, flag cleared", "hunter2", false, "",
       "trying to decrypt empty or not encrypted string"},
      {"empty, flag set", "", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from "previous" shows that a failed read clears the old value instead of keeping
    // it.
    String s(kPhrase, "previous");
    s.SetFlagSourceMayNotBeEncoded(c.may_not_be_encoded);
    const Status err = s.UnmarshalJSON(gojson::Json(c.json_text));
    EXPECT_EQ(ErrorOf(err).text(), c.want_error);
    EXPECT_EQ(s.S, c.want_s);
    EXPECT_EQ(s.Value(), c.want_s);
  }
}

TEST(EncryptedStringTest, AcceptedPlainPasswordIsWrittenEncrypted) {
  String s(kPhrase, "");
  // The setter returns the object itself, so the read in the same expression fills s, which is
  // written out next.
  ASSERT_TRUE((s.SetFlagSourceMayNotBeEncoded(true).UnmarshalJSON(gojson::Json("hunter 2"))).ok());
  auto j = s.MarshalJSON();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->is_string());
  EXPECT_NE(j->get<std::string>(), "hunter 2");
  // Decrypt has no plain-text fallback, so success here proves that the written value really is
  // encrypted.
  auto dec = Decrypt(j->get<std::string>(), kPhrase);
  ASSERT_TRUE(dec) << dec.error().text();
  EXPECT_EQ(*dec, "hunter 2");
}

TEST(EncryptedStringTest, TwoWritesDifferAndBothReadBack) {
  // MarshalJSON works on a const object and leaves S plain. Each write draws a new nonce, so
  // saving an unchanged value still changes the stored text.
  const String s(kPhrase, "hunter2");
  auto a = s.MarshalJSON();
  auto b = s.MarshalJSON();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& j : {*a, *b}) {
    String back(kPhrase, "");
    ASSERT_TRUE(back.UnmarshalJSON(j).ok());
    EXPECT_EQ(back.S, "hunter2");
  }
}

// The type is checked before the phrase plays any part, so the message is the same with and
// without one. Unlike a failed decryption, a wrong JSON type leaves S as it was.
TEST(EncryptedStringTest, NonStringJsonIsAnErrorAndChangesNothing) {
  struct Case {
    gojson::Json value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {gojson::Json(5), "json: cannot unmarshal number 5 into Go value of type string"},
      {gojson::Json(true), "json: cannot unmarshal bool into Go value of type string"},
      {gojson::Json::array(), "json: cannot unmarshal array into Go value of type string"},
      {gojson::Json::object(), "json: cannot unmarshal object into Go value of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    for (const std::string& phrase : {std::string(), kPhrase}) {
      String s(phrase, "kept");
      EXPECT_EQ(ErrorOf(s.UnmarshalJSON(c.value)).text(), c.want);
      EXPECT_EQ(s.S, "kept");
    }
  }
}

// Null counts as an empty string and then follows the normal path. Without a phrase that succeeds;
// with one, the empty text goes to decryption, is shorter than a nonce and fails after S has been
// cleared.
TEST(EncryptedStringTest, NullReadsAsEmptyText) {
  String plain("", "old");
  EXPECT_TRUE(plain.UnmarshalJSON(gojson::Json(nullptr)).ok());
  EXPECT_EQ(plain.S, "");

  String strict(kPhrase, "old");
  EXPECT_EQ(ErrorOf(strict.UnmarshalJSON(gojson::Json(nullptr))).text(),
            "trying to decrypt empty or not encrypted string");
  EXPECT_EQ(strict.S, "");
}

// Value reports no error: if S does not decrypt, it returns S unchanged. That is right for a plain
// password, but with another phrase or none the caller receives the encrypted text itself.
TEST(EncryptedStringTest, ValueDecryptsWhatItCan) {
  auto stored = Encrypt("hunter2", kPhrase);
  ASSERT_TRUE(stored);
  struct Case {
    const char* name;
    String s;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"encrypted form held", String(kPhrase, *stored), "hunter2"},
      {"plain held", String(kPhrase, "hunter 2"), "hunter 2"},
      {"other phrase", String("other", *stored), *stored},
      {"no phrase", String("", *stored), *stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.Value(), c.want);
  }
}

TEST(EncryptedStringTest, CopyKeepsValuePhraseAndFlag) {
  String s(kPhrase, "hunter2");
  s.SetFlagSourceMayNotBeEncoded(true);
  auto c = s.Copy();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->S, "hunter2");
  EXPECT_EQ(c->pass_phrase(), kPhrase);
  EXPECT_TRUE(c->may_not_be_encoded());
  // Changing the copy must not reach the source, so the two may not share their text.
  c->S = "changed";
  EXPECT_EQ(s.S, "hunter2");
}

}  // namespace
}  // namespace tarvo::encrypt
