/*
 * Finds credential values in text by scanning it once from left to right, copying what it keeps
 * and writing the mask in place of what it hides. MaskHeaderValue decides by the header's name and
 * otherwise hands the value to MaskText, which runs the JSON scan and then the pair scan over its
 * result. The scanners accept broken or cut-off input: a string or bracket left open simply
 * reaches to the end of the text. No state is kept between calls.
 */
#include "lib/core/log/http_mask.h"

#include <array>

namespace tarvo::log {
namespace {

// The size in the type must equal the number of names: a larger one would add empty entries, which
// match an empty header name.
constexpr std::array<std::string_view, 8> kCredentialHeaders = {
    "jwt",           "sessionKey",          "hmac-auth", "partnerKey",
    "Authorization", "Proxy-Authorization", "Cookie",    "Set-Cookie"};
constexpr std::array<std::string_view, 5> kCredentialFields = {"password", "sessionKey", "token",
                                                               "identityToken", "jwt"};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of a name: "+" is a blank, "%xx" a byte; malformed escapes stay as they are.
std::string FormDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // Both hex digits must lie inside the text. "%74oken" decodes to "token" (7 * 16 + 4 = 116,
      // 't'), while a trailing "%7" is kept.
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Differs from StartsName on purpose-relevant characters: ',' and '(' may begin a name but do not
// end a value, so "token=a,b&x=1" becomes "token=***&x=1".
bool EndsValue(char c) {
  return c == '&' || c == ';' || c == '#' || c == '"' || c == '\'' || IsBlank(c);
}

bool StartsName(char c) {
  return c == '&' || c == '?' || c == ';' || c == '"' || c == '\'' || c == '(' || c == ',' ||
         IsBlank(c);
}

// End (one past the closing quote) of the JSON string opening at `s[i]`, and its decoded text
// as far as names need it (escapes of ASCII letters and "\uXXXX" below 0x80 decoded).
std::size_t ScanString(std::string_view s, std::size_t i, std::string* decoded) {
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    char c = s[j];
    if (c == '"') return j + 1;
    if (c != '\\') {
      if (decoded) *decoded += c;
      continue;
    }
    if (j + 1 >= s.size()) return s.size();
    char e = s[++j];
    if (e == 'u' && j + 4 < s.size()) {
      int v = 0;
      bool ok = true;
      for (std::size_t k = 1; k <= 4; ++k) {
        int h = HexValue(s[j + k]);
        ok = ok && h >= 0;
        v = v * 16 + (h < 0 ? 0 : h);
      }
      // Characters outside ASCII and bad escapes become '?', which occurs in none of the
      // credential names, so they cannot produce a match.
      if (decoded) *decoded += (ok && v < 0x80) ? static_cast<char>(v) : '?';
      j += 4;
    } else if (decoded) {
      *decoded += e;
    }
  }
  return s.size();
}

// End of the JSON value starting at `s[i]` (a string, an object or array, or a bare word).
std::size_t ScanValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return ScanString(s, i, nullptr);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (std::size_t j = i; j < s.size(); ++j) {
      char c = s[j];
      if (c == '"') {
        // Strings are skipped whole, so a bracket inside one does not change the depth. The -1
        // offsets the loop's own increment.
        j = ScanString(s, j, nullptr) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return j + 1;
      }
    }
    return s.size();
  }
  std::size_t j = i;
  while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && !IsBlank(s[j])) ++j;
  return j;
}

std::size_t SkipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

}  // namespace

bool IsCredentialHeader(std::string_view name) {
  for (auto h : kCredentialHeaders) {
    if (EqualFold(name, h)) return true;
  }
  return false;
}

bool IsCredentialField(std::string_view name) {
  for (auto f : kCredentialFields) {
    if (EqualFold(name, f)) return true;
  }
  return false;
}

std::string MaskHeaderValue(std::string_view name, std::string_view value) {
  if (IsCredentialHeader(name)) return std::string(kMask);
  return MaskText(value);
}

std::string MaskPairs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Names are tried only at the start or after a separator, so "mytoken=1" is compared as
    // "mytoken" and stays unmasked.
    bool at_name = i == 0 || StartsName(s[i - 1]);
    if (!at_name) {
      out += s[i++];
      continue;
    }
    std::size_t eq = i;
    while (eq < s.size() && s[eq] != '=' && !EndsValue(s[eq]) && !StartsName(s[eq])) ++eq;
    if (eq >= s.size() || s[eq] != '=' || eq == i ||
        !IsCredentialField(FormDecode(s.substr(i, eq - i)))) {
      out += s[i++];
      continue;
    }
    std::size_t end = eq + 1;
    while (end < s.size() && !EndsValue(s[end])) ++end;
    // The name is copied as written, not in its decoded form.
    out.append(s.substr(i, eq + 1 - i));
    out += kMask;
    // Continues at the delimiter itself, which the next round copies, so a following pair is still
    // recognised.
    i = end;
  }
  return out;
}

std::string MaskJsonMembers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      out += s[i++];
      continue;
    }
    std::string name;
    std::size_t end = ScanString(s, i, &name);
    out.append(s.substr(i, end - i));
    i = end;
    std::size_t colon = SkipBlanks(s, i);
    // A header map in JSON (a relayed request's, say) names its credentials as members.
    if (colon >= s.size() || s[colon] != ':' ||
        (!IsCredentialField(name) && !IsCredentialHeader(name))) {
      // Only the string was consumed, so an ordinary member's value is scanned next; this is how
      // {"user":{"token":5}} becomes {"user":{"token":"***"}}.
      continue;
    }
    std::size_t value = SkipBlanks(s, colon + 1);
    if (value >= s.size()) continue;
    // Copies the colon and the blanks around it, keeping the original spacing.
    out.append(s.substr(i, value - i));
    out += '"';
    out += kMask;
    out += '"';
    // Jumps over the whole value, so an object or array under a credential name disappears behind
    // one mask.
    i = ScanValue(s, value);
  }
  return out;
}

// The pair scan also reaches pairs inside JSON strings. It stops a value at the closing quote, and
// so leaves that quote in place.
std::string MaskText(std::string_view text) { return MaskPairs(MaskJsonMembers(text)); }

}  // namespace tarvo::log
