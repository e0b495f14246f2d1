// Reading a request body the way Go's json.Decoder does.
//
// A first pass runs the byte-level state machine of Go's scanner, so that the end of the first
// value and every error text (with the offending byte quoted as Go quotes it) come out exactly
// as Go's; it also counts the members of every container. A second pass builds the tree from
// the validated bytes with Go's string rules (invalid UTF-8 and unpaired surrogate escapes
// become U+FFFD instead of failing), reserving each container at its final size. Both passes
// are linear in the size of the text.
#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/utils/gojson.h"

namespace tarvo::gojson {
namespace {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr char kLowerHex[] = "0123456789abcdef";

// A byte as Go's scanner names it in an error: the byte is taken as the code point U+00XX and
// written as a Go character literal ('\n', '\x01', '\u0080', 'é'); a single quote is '\'' and
// a double quote '"'.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string out = "'";
  switch (c) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    case '\\':
      out += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out += kLowerHex[c >> 4];
        out += kLowerHex[c & 0xF];
      } else if (c < 0x7F) {
        out += static_cast<char>(c);
      } else if (c < 0xA1 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen
        out += "\\u00";
        out += kLowerHex[c >> 4];
        out += kLowerHex[c & 0xF];
      } else {  // printable Latin-1, as UTF-8
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
  }
  out += '\'';
  return out;
}

// Go's scanner, one byte at a time.
class Scanner {
 public:
  enum Op {
    kContinue,
    kEnd,          // the top-level value ended before this byte
    kCloseNested,  // this byte closed an object or array
    kError,
  };

  Op Step(unsigned char c) {
    switch (state_) {
      case State::kBeginValueOrEmpty:
        if (IsSpace(c)) return kContinue;
        if (c == ']') {
          sizes_[open_.back()] = 0;
          return EndValue(c);
        }
        return BeginValue(c);
      case State::kBeginValue:
        return BeginValue(c);
      case State::kBeginKeyOrEmpty:
        if (IsSpace(c)) return kContinue;
        if (c == '}') {
          stack_.back() = Context::kObjectValue;
          sizes_[open_.back()] = 0;
          return EndValue(c);
        }
        return BeginKey(c);
      case State::kBeginKey:
        return BeginKey(c);
      case State::kEndValue:
        return EndValue(c);
      case State::kEndTop:
        return kEnd;
      case State::kInString:
        if (c == '"') {
          state_ = State::kEndValue;
          return kContinue;
        }
        if (c == '\\') {
          state_ = State::kInStringEscape;
          return kContinue;
        }
        if (c < 0x20) return Fail(c, "in string literal");
        return kContinue;
      case State::kInStringEscape:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            state_ = State::kInString;
            return kContinue;
          case 'u':
            state_ = State::kInUnicodeEscape;
            hex_digits_ = 0;
            return kContinue;
        }
        return Fail(c, "in string escape code");
      case State::kInUnicodeEscape:
        if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
        if (++hex_digits_ == 4) state_ = State::kInString;
        return kContinue;
      case State::kNegative:
        if (c == '0') {
          state_ = State::kZero;
          return kContinue;
        }
        if (IsDigit(c)) {
          state_ = State::kDigits;
          return kContinue;
        }
        return Fail(c, "in numeric literal");
      case State::kDigits:
        if (IsDigit(c)) return kContinue;
        return AfterInteger(c);
      case State::kZero:
        return AfterInteger(c);
      case State::kDot:
        if (IsDigit(c)) {
          state_ = State::kFraction;
          return kContinue;
        }
        return Fail(c, "after decimal point in numeric literal");
      case State::kFraction:
        if (IsDigit(c)) return kContinue;
        if (c == 'e' || c == 'E') {
          state_ = State::kExponent;
          return kContinue;
        }
        return EndValue(c);
      case State::kExponent:
        if (c == '+' || c == '-') {
          state_ = State::kExponentSign;
          return kContinue;
        }
        [[fallthrough]];
      case State::kExponentSign:
        if (IsDigit(c)) {
          state_ = State::kExponentDigits;
          return kContinue;
        }
        return Fail(c, "in exponent of numeric literal");
      case State::kExponentDigits:
        if (IsDigit(c)) return kContinue;
        return EndValue(c);
      case State::kLiteral:
        if (c != static_cast<unsigned char>(literal_[literal_pos_])) {
          return Fail(c, "in literal " + std::string(literal_) + " (expecting '" +
                             literal_[literal_pos_] + "')");
        }
        if (++literal_pos_ == literal_.size()) state_ = State::kEndValue;
        return kContinue;
      case State::kError:
        return kError;
    }
    return kError;
  }

  bool AtTop() const { return stack_.empty(); }
  const std::string& error() const { return error_; }
  // The number of members or elements of every object and array met, in order of opening.
  std::vector<std::size_t> TakeSizes() { return std::move(sizes_); }

 private:
  enum class State {
    kBeginValueOrEmpty,  // after '['
    kBeginValue,
    kBeginKeyOrEmpty,  // after '{'
    kBeginKey,
    kEndValue,
    kEndTop,
    kInString,
    kInStringEscape,
    kInUnicodeEscape,
    kNegative,
    kDigits,
    kZero,
    kDot,
    kFraction,
    kExponent,
    kExponentSign,
    kExponentDigits,
    kLiteral,
    kError,
  };
  enum class Context : std::uint8_t { kObjectKey, kObjectValue, kArrayValue };

  Op Fail(unsigned char c, std::string_view context) {
    state_ = State::kError;
    error_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
    return kError;
  }

  Op Push(unsigned char c, Context context) {
    stack_.push_back(context);
    open_.push_back(sizes_.size());
    sizes_.push_back(1);  // a container that goes on past its opening has one entry at least
    if (stack_.size() > kMaxNestingDepth) return Fail(c, "exceeded max depth");
    return kContinue;
  }

  Op Pop() {
    stack_.pop_back();
    open_.pop_back();
    state_ = stack_.empty() ? State::kEndTop : State::kEndValue;
    return kCloseNested;
  }

  void StartLiteral(std::string_view word) {
    state_ = State::kLiteral;
    literal_ = word;
    literal_pos_ = 1;
  }

  Op BeginValue(unsigned char c) {
    if (IsSpace(c)) return kContinue;
    switch (c) {
      case '{':
        state_ = State::kBeginKeyOrEmpty;
        return Push(c, Context::kObjectKey);
      case '[':
        state_ = State::kBeginValueOrEmpty;
        return Push(c, Context::kArrayValue);
      case '"':
        state_ = State::kInString;
        return kContinue;
      case '-':
        state_ = State::kNegative;
        return kContinue;
      case '0':
        state_ = State::kZero;
        return kContinue;
      case 't':
        StartLiteral("true");
        return kContinue;
      case 'f':
        StartLiteral("false");
        return kContinue;
      case 'n':
        StartLiteral("null");
        return kContinue;
    }
    if (c >= '1' && c <= '9') {
      state_ = State::kDigits;
      return kContinue;
    }
    return Fail(c, "looking for beginning of value");
  }

  Op BeginKey(unsigned char c) {
    if (IsSpace(c)) return kContinue;
    if (c == '"') {
      state_ = State::kInString;
      return kContinue;
    }
    return Fail(c, "looking for beginning of object key string");
  }

  Op AfterInteger(unsigned char c) {
    if (c == '.') {
      state_ = State::kDot;
      return kContinue;
    }
    if (c == 'e' || c == 'E') {
      state_ = State::kExponent;
      return kContinue;
    }
    return EndValue(c);
  }

  Op EndValue(unsigned char c) {
    if (stack_.empty()) {
      // The top-level value was complete before this byte; whatever follows is not read.
      state_ = State::kEndTop;
      return kEnd;
    }
    if (IsSpace(c)) {
      state_ = State::kEndValue;
      return kContinue;
    }
    switch (stack_.back()) {
      case Context::kObjectKey:
        if (c == ':') {
          stack_.back() = Context::kObjectValue;
          state_ = State::kBeginValue;
          return kContinue;
        }
        return Fail(c, "after object key");
      case Context::kObjectValue:
        if (c == ',') {
          stack_.back() = Context::kObjectKey;
          state_ = State::kBeginKey;
          ++sizes_[open_.back()];
          return kContinue;
        }
        if (c == '}') return Pop();
        return Fail(c, "after object key:value pair");
      case Context::kArrayValue:
        if (c == ',') {
          state_ = State::kBeginValue;
          ++sizes_[open_.back()];
          return kContinue;
        }
        if (c == ']') return Pop();
        return Fail(c, "after array element");
    }
    return Fail(c, "");
  }

  State state_ = State::kBeginValue;
  std::vector<Context> stack_;
  std::vector<std::size_t> sizes_;  // see TakeSizes
  std::vector<std::size_t> open_;   // index into sizes_ of every open container
  std::string_view literal_;
  std::size_t literal_pos_ = 0;
  int hex_digits_ = 0;
  std::string error_;
};

void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr unsigned kReplacement = 0xFFFD;

// An object being built. Its member count is known from the scanner, so the member list is
// reserved once: members never move (no copies of finished values, stable keys), and a
// repeated name is found through an index instead of a search of the members so far, which
// ordered_json's own insertion does and which made a body of many members quadratic.
class ObjectUnderConstruction {
 public:
  explicit ObjectUnderConstruction(std::size_t size) : object_(Json::object()) {
    Items().reserve(size);
    if (size > kLinearSearchMembers) {
      std::size_t capacity = 1;
      while (capacity < 2 * size) capacity <<= 1;
      slots_.assign(capacity, 0);
    }
  }

  // Adds a member; a repeated name keeps its first place and takes the last value, as
  // ordered_json's own insertion does.
  void Add(std::string key, Json value) {
    auto& items = Items();
    if (slots_.empty()) {
      for (auto& item : items) {
        if (item.first == key) {
          item.second = std::move(value);
          return;
        }
      }
      items.emplace_back(std::move(key), std::move(value));
      return;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<std::string_view>()(key) & mask;; at = (at + 1) & mask) {
      if (slots_[at] == 0) {
        items.emplace_back(std::move(key), std::move(value));
        slots_[at] = items.size();
        return;
      }
      if (auto& item = items[slots_[at] - 1]; item.first == key) {
        item.second = std::move(value);
        return;
      }
    }
  }

  Json Finish() {
    slots_ = {};
    return std::move(object_);
  }

 private:
  // Up to this many members a pairwise comparison is cheaper than an index.
  static constexpr std::size_t kLinearSearchMembers = 16;

  // The plain vector under the ordered map: appending to it does not search.
  Json::object_t::Container& Items() {
    return static_cast<Json::object_t::Container&>(object_.get_ref<Json::object_t&>());
  }

  Json object_;
  // Open addressing over the member numbers (number + 1; 0 marks a free slot); empty for a
  // small object.
  std::vector<std::size_t> slots_;
};

// Builds the tree of a value the scanner has accepted; `text` holds exactly that value and
// `sizes` the scanner's counts of its containers.
class Builder {
 public:
  Builder(std::string_view text, std::vector<std::size_t> sizes)
      : s_(text), sizes_(std::move(sizes)) {}

  Json Build() {
    struct Open {
      std::optional<ObjectUnderConstruction> object;
      Json array;
      std::string key;  // of the member being read
    };
    std::vector<Open> open;
    for (;;) {
      // Read one value; a container that opens here is completed by later turns.
      SkipSpace();
      Json done;
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        ++i_;
        const std::size_t size = sizes_[next_size_++];
        if (size == 0) {
          SkipSpace();
          ++i_;  // '}' or ']'
          done = c == '{' ? Json::object() : Json::array();
        } else {
          Open& top = open.emplace_back();
          if (c == '{') {
            top.object.emplace(size);
            ReadKey(top.key);
          } else {
            top.array = Json::array();
            top.array.get_ref<Json::array_t&>().reserve(size);
          }
          continue;
        }
      } else {
        done = ReadScalar();
      }
      // Hand the finished value to its container, closing every container that ends here.
      for (;;) {
        if (open.empty()) return done;
        Open& top = open.back();
        if (top.object) {
          top.object->Add(std::move(top.key), std::move(done));
        } else {
          top.array.get_ref<Json::array_t&>().push_back(std::move(done));
        }
        SkipSpace();
        if (s_[i_++] == ',') {
          if (top.object) ReadKey(top.key);
          break;
        }
        done = top.object ? top.object->Finish() : std::move(top.array);
        open.pop_back();
      }
    }
  }

 private:
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }

  // Reads `"name" :`.
  void ReadKey(std::string& key) {
    SkipSpace();
    key = ReadString();
    SkipSpace();
    ++i_;  // ':'
  }

  Json ReadScalar() {
    switch (s_[i_]) {
      case '"':
        return ReadString();
      case 't':
        i_ += 4;
        return true;
      case 'f':
        i_ += 5;
        return false;
      case 'n':
        i_ += 4;
        return nullptr;
    }
    return ReadNumber();
  }

  unsigned Hex4(std::size_t at) const {
    unsigned v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = s_[k];
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }

  std::string ReadString() {
    std::string out;
    ++i_;  // opening quote
    for (;;) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        const char e = s_[i_ + 1];
        i_ += 2;
        switch (e) {
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            unsigned cp = Hex4(i_);
            i_ += 4;
            if (cp >= 0xD800 && cp < 0xE000) {
              // Only a high surrogate directly followed by an escaped low one makes a pair;
              // anything else stands for U+FFFD and the next escape is read on its own.
              const bool pair =
                  cp < 0xDC00 && i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u';
              const unsigned low = pair ? Hex4(i_ + 2) : 0;
              if (pair && low >= 0xDC00 && low < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i_ += 6;
              } else {
                cp = kReplacement;
              }
            }
            AppendUtf8(out, cp);
            break;
          }
          default:  // '"', '\\', '/'
            out += e;
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      unsigned cp = 0;
      const std::size_t n = Utf8SequenceLength(s_, i_, cp);
      if (n == 0) {
        AppendUtf8(out, kReplacement);  // one per byte that starts no valid sequence
        ++i_;
      } else {
        out.append(s_.substr(i_, n));
        i_ += n;
      }
    }
  }

  // Integers that fit 64 bits stay exact (negative ones signed, others unsigned, as the rest
  // of the program expects); other numbers are doubles, beyond the double range infinite.
  Json ReadNumber() {
    const std::size_t start = i_;
    bool integer = true;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '.' || c == 'e' || c == 'E') {
        integer = false;
      } else if (!IsDigit(static_cast<unsigned char>(c)) && c != '-' && c != '+') {
        break;
      }
      ++i_;
    }
    const std::string literal(s_.substr(start, i_ - start));
    if (integer) {
      char* end = nullptr;
      errno = 0;
      if (literal[0] == '-') {
        const long long v = std::strtoll(literal.c_str(), &end, 10);
        if (errno == 0) return static_cast<std::int64_t>(v);
      } else {
        const unsigned long long v = std::strtoull(literal.c_str(), &end, 10);
        if (errno == 0) return static_cast<std::uint64_t>(v);
      }
    }
    return ::strtod_l(literal.c_str(), nullptr, CLocale());
  }

  // Number text always uses '.', whatever the process locale says.
  static locale_t CLocale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    return c;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  const std::vector<std::size_t> sizes_;
  std::size_t next_size_ = 0;
};

}  // namespace

Result<Json> DecodeFirstValue(std::string_view text) {
  Scanner scanner;
  std::size_t end = std::string_view::npos;
  for (std::size_t i = 0; i < text.size() && end == std::string_view::npos; ++i) {
    switch (scanner.Step(static_cast<unsigned char>(text[i]))) {
      case Scanner::kEnd:
        end = i;
        break;
      case Scanner::kCloseNested:
        if (scanner.AtTop()) end = i + 1;
        break;
      case Scanner::kError:
        return Fail(Error::New(scanner.error()));
      case Scanner::kContinue:
        break;
    }
  }
  if (end == std::string_view::npos) {
    // At the end of input a value ends only where a space would end it (a bare number).
    if (scanner.Step(' ') != Scanner::kEnd) {
      for (char c : text) {
        if (!IsSpace(static_cast<unsigned char>(c))) return Fail(Error::New("unexpected EOF"));
      }
      return Fail(Error::New("EOF"));
    }
    end = text.size();
  }
  return Builder(text.substr(0, end), scanner.TakeSizes()).Build();
}

}  // namespace tarvo::gojson
