/*
 * Converts between bytes and base64 text by packing three bytes, or four symbols of six bits, into
 * one integer and shifting the parts out. The decoder handles full groups in its loop, then checks
 * the padding, and only then writes the one or two bytes of a short last group.
 */
#include "lib/core/utils/base64.h"

#include <cstdint>

namespace tarvo::utils {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DecodeSymbol(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error Illegal(std::size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

}  // namespace

std::string EncodeBase64(std::string_view in, bool padded) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  auto byte = [&](std::size_t k) {
    // Going through `unsigned char` stops a byte such as 0xFF from being sign-extended over its
    // neighbours in `v`.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k]));
  };
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "M" gives 0x4D0000, whose top two symbols are 19 and 16,
    // so the output is "TQ" or, padded, "TQ==".
    std::uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    if (padded) out += rest == 2 ? "=" : "==";
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view in, bool padded) {
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int count = 0;
  std::size_t group_start = 0;
  std::size_t i = 0;
  for (; i < in.size(); ++i) {
    char c = in[i];
    // Skipped line breaks still advance `i`, so error positions refer to the raw input.
    if (c == '\r' || c == '\n') continue;
    if (c == '=' && padded) break;
    int v = DecodeSymbol(c);
    if (v < 0) return Fail(Illegal(i));
    if (count == 0) group_start = i;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      count = 0;
    }
  }
  if (padded) {
    if (i < in.size()) {
      // Padding must complete the last group and end the text.
      if (count < 2) return Fail(Illegal(i));
      int need = 4 - count;
      std::size_t j = i;
      for (; j < in.size() && need > 0; ++j) {
        if (in[j] == '\r' || in[j] == '\n') continue;
        if (in[j] != '=') return Fail(Illegal(j));
        --need;
      }
      // The text ended inside the padding: "TQ=" fails at byte 3.
      if (need > 0) return Fail(Illegal(in.size()));
      for (; j < in.size(); ++j) {
        if (in[j] != '\r' && in[j] != '\n') return Fail(Illegal(j));
      }
    } else if (count != 0) {
      return Fail(Illegal(in.size()));
    }
  } else if (count == 1) {
    // A lone symbol carries six bits, too few for a byte; "TWFuT" fails at byte 4, where that
    // symbol stands.
    return Fail(Illegal(group_start));
  }
  // Two symbols hold 12 bits, of which the low 4 are filler; three hold 18, with 2 of filler.
  if (count == 2) out += static_cast<char>(acc >> 4);
  if (count == 3) {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2);
  }
  return out;
}

}  // namespace tarvo::utils
