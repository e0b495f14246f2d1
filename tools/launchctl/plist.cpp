/*
 * Turns XML property-list text into a tree of PlistValue, or into an error that says where the
 * text is wrong. ReadPlistFile loads a regular file of bounded size and hands its text to
 * ParsePlist, which has pugixml build the document, picks the single value under the root and
 * passes it to Reader. Reader descends recursively: scalars are converted on the spot, while a
 * dictionary or array calls back for each member with a longer path and a greater depth. The first
 * error ends the parse, and no partial tree is returned.
 */
#include "plist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <pugixml.hpp>

namespace tarvo::launchctl {
namespace {

constexpr std::size_t kMaxFileBytes = 1 << 20;
// Bounds the recursion of Reader and so its stack use. The top-level value has depth 0, so at most
// 32 containers can enclose a value.
constexpr int kMaxDepth = 32;

bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string Where(const std::string& path) { return path.empty() ? "top level" : path; }

class Reader {
 public:
  Result<PlistValue> Value(const pugi::xml_node& node, const std::string& path, int depth) {
    if (depth > kMaxDepth) {
      return Fail(Errorf("{}: nested deeper than {} levels", Where(path), kMaxDepth));
    }
    std::string_view name = node.name();
    PlistValue v;
    if (name == "dict") return Dict(node, path, depth);
    if (name == "array") return Array(node, path, depth);
    if (name == "true" || name == "false") {
      // Blank text counts as a child here, because ParsePlist keeps it when it is the only
      // content: `<true> </true>` is refused too.
      if (node.first_child()) return Fail(Errorf("{}: <{}/> must be empty", Where(path), name));
      v.kind = PlistValue::Kind::kBool;
      v.boolean = name == "true";
      return v;
    }
    // The text is read before the element name is checked, so an unknown element that has child
    // elements is reported for its child, not for its name.
    auto text = Text(node, path);
    if (!text) return Fail(text.error());
    v.text = std::move(*text);
    if (name == "string") {
      v.kind = PlistValue::Kind::kString;
    } else if (name == "integer") {
      v.kind = PlistValue::Kind::kInteger;
      // Blanks around the number are allowed. They are trimmed only for the conversion; v.text and
      // the message keep the text as written.
      if (!ParseInteger(Trim(v.text), v.integer)) {
        return Fail(Errorf("{}: \"{}\" is not an integer", Where(path), v.text));
      }
    } else if (name == "real") {
      v.kind = PlistValue::Kind::kReal;
    } else if (name == "date") {
      v.kind = PlistValue::Kind::kDate;
    } else if (name == "data") {
      v.kind = PlistValue::Kind::kData;
    } else {
      return Fail(Errorf("{}: unknown element <{}>", Where(path), name));
    }
    return v;
  }

 private:
  // Alternates between two states: without a key it accepts only <key>, with one it takes the next
  // element as the value. A second <key> in the value's place goes to Value and fails there as an
  // unknown element.
  Result<PlistValue> Dict(const pugi::xml_node& node, const std::string& path, int depth) {
    PlistValue v;
    v.kind = PlistValue::Kind::kDict;
    std::string pending_key;
    bool have_key = false;
    for (pugi::xml_node child : node.children()) {
      if (child.type() != pugi::node_element) {
        // Blank text can turn up as the only content, as in `<dict> </dict>`, since ParsePlist
        // asks pugixml to keep it.
        if (IsBlank(child.value())) continue;
        return Fail(Errorf("{}: text outside of an element in <dict>", Where(path)));
      }
      if (!have_key) {
        if (std::string_view(child.name()) != "key") {
          return Fail(
              Errorf("{}: expected <key> in <dict>, found <{}>", Where(path), child.name()));
        }
        auto key = Text(child, path);
        if (!key) return Fail(key.error());
        // Find searches v only because its kind is already set to kDict; with another kind it
        // would return null and duplicates would pass.
        if (v.Find(*key) != nullptr) {
          return Fail(Errorf("{}: duplicate key \"{}\"", Where(path), *key));
        }
        pending_key = std::move(*key);
        have_key = true;
        continue;
      }
      // Must be built before pending_key is moved into the dictionary below. Key `B` inside `A`
      // gives `A.B`; at the top level there is no leading dot.
      std::string member_path = path.empty() ? pending_key : path + "." + pending_key;
      auto member = Value(child, member_path, depth + 1);
      if (!member) return Fail(member.error());
      v.dict.emplace_back(std::move(pending_key), std::move(*member));
      have_key = false;
    }
    if (have_key) return Fail(Errorf("{}: key \"{}\" has no value", Where(path), pending_key));
    return v;
  }

  Result<PlistValue> Array(const pugi::xml_node& node, const std::string& path, int depth) {
    PlistValue v;
    v.kind = PlistValue::Kind::kArray;
    for (pugi::xml_node child : node.children()) {
      if (child.type() != pugi::node_element) {
        if (IsBlank(child.value())) continue;
        return Fail(Errorf("{}: text outside of an element in <array>", Where(path)));
      }
      // The index is the number of items stored so far, so skipped blanks do not count and the
      // third item of `A` is `A[2]`.
      auto item = Value(child, fmt::format("{}[{}]", path, v.array.size()), depth + 1);
      if (!item) return Fail(item.error());
      v.array.push_back(std::move(*item));
    }
    return v;
  }

  // The character data of a scalar element; child elements are refused.
  static Result<std::string> Text(const pugi::xml_node& node, const std::string& path) {
    // Text and CDATA pieces are joined in document order, so `a<![CDATA[<b]]>c` gives `a<bc`. An
    // element without content gives an empty string.
    std::string out;
    for (pugi::xml_node child : node.children()) {
      if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        out += child.value();
      } else if (child.type() == pugi::node_element) {
        return Fail(
            Errorf("{}: <{}> must not contain <{}>", Where(path), node.name(), child.name()));
      }
    }
    return out;
  }

  // Takes an optional sign, then decimal or 0x digits, and leaves `out` untouched on failure. Sign
  // and prefix are stripped by hand because from_chars accepts neither a plus nor 0x; with an
  // unsigned target it also refuses a second sign, as in `--5`.
  static bool ParseInteger(std::string_view s, std::int64_t& out) {
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    // A bare `0x` is not taken as a prefix; it is read as decimal and fails at the `x`.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    // from_chars stops at the first character that is not a digit, so the end check is what
    // refuses `12abc`. A number beyond 64 bits is caught through `ec`.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return false;
    // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
    // sign.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return false;
    // Negating as unsigned avoids signed overflow for the smallest value: for -5, 0 - 5 wraps to
    // 2^64 - 5, which converts to -5.
    out =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
  }
};

}  // namespace

// Searches linearly. The returned pointer refers into `dict` and is valid only while that vector
// is neither changed nor destroyed.
const PlistValue* PlistValue::Find(std::string_view key) const {
  if (kind != Kind::kDict) return nullptr;
  for (const auto& [k, v] : dict) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string_view KindName(PlistValue::Kind kind) {
  switch (kind) {
    case PlistValue::Kind::kString:
      return "string";
    case PlistValue::Kind::kInteger:
      return "integer";
    case PlistValue::Kind::kReal:
      return "real";
    case PlistValue::Kind::kBool:
      return "boolean";
    case PlistValue::Kind::kDate:
      return "date";
    case PlistValue::Kind::kData:
      return "data";
    case PlistValue::Kind::kArray:
      return "array";
    case PlistValue::Kind::kDict:
      return "dict";
  }
  return "unknown";
}

Result<PlistValue> ParsePlist(std::string_view text) {
  pugi::xml_document doc;
  // Keep a string that is nothing but blanks: "<string> </string>" is one blank, not empty.
  auto parsed =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!parsed) {
    return Fail(
        Errorf("not an XML property list: {} at offset {}", parsed.description(), parsed.offset));
  }
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "plist") {
    return Fail(Errorf("not a property list: the root element is <{}>, not <plist>", root.name()));
  }
  pugi::xml_node value;
  for (pugi::xml_node child : root.children()) {
    if (child.type() != pugi::node_element) {
      if (IsBlank(child.value())) continue;
      return Fail(Error::New("text outside of an element in <plist>"));
    }
    if (value) return Fail(Error::New("<plist> holds more than one value"));
    value = child;
  }
  if (!value) return Fail(Error::New("<plist> holds no value"));
  // The empty path stands for the top-level value; Where gives it a readable name in messages.
  return Reader().Value(value, "", 0);
}

// `read_errno` is set only when open, fstat or read fails. It stays untouched on success and for a
// file refused for its type, size or content, so a caller should initialise it to tell these cases
// apart.
Result<PlistValue> ReadPlistFile(const std::string& path, int* read_errno) {
  auto fail = [&](int err) {
    if (read_errno != nullptr) *read_errno = err;
    return Fail(ErrnoError("", err));
  };
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the file
  // type check then refuses.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error::New("not a regular file"));
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    return Fail(Errorf("file is larger than {} bytes", kMaxFileBytes));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked again while reading, since the file can grow after fstat. The text never exceeds the
    // limit by more than one buffer.
    if (text.size() > kMaxFileBytes) {
      ::close(fd);
      return Fail(Errorf("file is larger than {} bytes", kMaxFileBytes));
    }
  }
  ::close(fd);
  return ParsePlist(text);
}

}  // namespace tarvo::launchctl
