// Encrypted strings as they come from configuration files and request bodies: Base64 of
// nonce, ciphertext and tag, opened with a pass phrase. The input is a pass phrase, a NUL byte
// and the text. Besides crashes it checks that
//  - Base64 that decodes, encoded again, decodes to the same bytes (padded and unpadded);
//  - the text encrypted with the pass phrase decrypts to itself, and fails to decrypt after
//    any one bit of the sealed bytes is flipped;
//  - a password holder that accepts plain text keeps the text or what it decrypts to.
#include "fuzz_support.h"
#include "lib/core/encrypt/encrypt.h"
#include "lib/core/utils/base64.h"

namespace {

void CheckBase64(std::string_view text, bool padded) {
  auto bytes = tarvo::utils::DecodeBase64(text, padded);
  if (!bytes) return;
  const std::string encoded = tarvo::utils::EncodeBase64(*bytes, padded);
  auto again = tarvo::utils::DecodeBase64(encoded, padded);
  FUZZ_CHECK(again.has_value() && *again == *bytes, encoded);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::fuzz::Silence();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tarvo::fuzz::Text(data, size);
  const auto nul = input.find('\0');
  const std::string_view pass = nul == std::string_view::npos ? "C" : input.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? input : input.substr(nul + 1);

  CheckBase64(text, true);
  CheckBase64(text, false);
  (void)tarvo::encrypt::Decrypt(text, pass);

  auto sealed = tarvo::encrypt::Encrypt(text, pass);
  FUZZ_CHECK(sealed.has_value(), sealed.error().text());
  auto opened = tarvo::encrypt::Decrypt(*sealed, pass);
  FUZZ_CHECK(opened.has_value() && *opened == text, *sealed);
  auto bytes = tarvo::utils::DecodeBase64(*sealed, false);
  FUZZ_CHECK(bytes.has_value(), *sealed);
  const std::size_t bit = size == 0 ? 0 : data[size - 1] % (bytes->size() * 8);
  (*bytes)[bit / 8] = static_cast<char>((*bytes)[bit / 8] ^ (1 << (bit % 8)));
  const std::string tampered = tarvo::utils::EncodeBase64(*bytes, false);
  FUZZ_CHECK(!tarvo::encrypt::Decrypt(tampered, pass).has_value(), tampered);

  tarvo::encrypt::String holder(std::string(pass), "");
  holder.SetFlagSourceMayNotBeEncoded(true);
  FUZZ_CHECK(holder.UnmarshalJSON(tarvo::gojson::Json(std::string(text))).ok(), text);
  auto plain = tarvo::encrypt::Decrypt(text, pass);
  FUZZ_CHECK(holder.S == (plain ? *plain : std::string(text)), text);
  return 0;
}
