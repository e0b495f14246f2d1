/*
 * Reads JSON, YAML, TOML, EDN and env text into one kind of JSON tree, and writes such a tree as
 * TOML or YAML. `ParseByExtension` picks the reader. YAML and TOML are parsed by their libraries
 * and then converted node by node, with library exceptions turned into error results; EDN and env
 * text are scanned here by hand. The writers walk the tree recursively in the other direction.
 * TOML output drops nulls, so a tree that holds them does not come back the same.
 */
#include "lib/core/config/formats.h"

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>

namespace tarvo::coreconfig {
namespace {

using gojson::Json;

// A dot before the last slash belongs to a directory: "/etc/app.d/config" gives "", while
// "conf/APP.YML" gives ".yml" and a bare ".env" gives ".env".
std::string LowerExtension(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(path.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// A plain YAML scalar as the core schema reads it: null, bool, integer, float, else text.
Json YamlScalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  // yaml-cpp tags quoted scalars "!". The test must come before the others, or a quoted "true" or
  // "10" would lose its text type.
  if (n.Tag() == "!") return Json(s);  // quoted
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Json(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return Json(true);
  if (s == "false" || s == "False" || s == "FALSE") return Json(false);
  static const std::regex kInt("[-+]?[0-9]+");
  static const std::regex kFloat("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  // An integer too large for 64 bits makes `stoll` throw and falls through to the float pattern,
  // which also matches plain digits: 99999999999999999999 becomes the float 1e20. A float that is
  // out of range too, such as 1e999, stays text.
  if (std::regex_match(s, kInt)) {
    try {
      return Json(std::stoll(s));
    } catch (...) {
    }
  }
  if (std::regex_match(s, kFloat)) {
    try {
      return Json(std::stod(s));
    } catch (...) {
    }
  }
  return Json(s);
}

Json FromYaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Json o = Json::object();
      // Keys become text, so the key 1 is stored as "1". A key that is itself a map or a sequence
      // cannot be converted and throws, which `ParseYaml` reports as an error.
      for (const auto& kv : n) o[kv.first.as<std::string>()] = FromYaml(kv.second);
      return o;
    }
    case YAML::NodeType::Sequence: {
      Json a = Json::array();
      for (const auto& e : n) a.push_back(FromYaml(e));
      return a;
    }
    case YAML::NodeType::Scalar:
      return YamlScalar(n);
    // Null nodes, such as the root of an empty document, end up here.
    default:
      return Json(nullptr);
  }
}

Json FromToml(const toml::node& n) {
  if (auto t = n.as_table()) {
    Json o = Json::object();
    for (const auto& [k, v] : *t) o[std::string(k.str())] = FromToml(v);
    return o;
  }
  if (auto a = n.as_array()) {
    Json arr = Json::array();
    for (const auto& e : *a) arr.push_back(FromToml(e));
    return arr;
  }
  if (auto s = n.as_string()) return Json(s->get());
  if (auto i = n.as_integer()) return Json(i->get());
  if (auto f = n.as_floating_point()) return Json(f->get());
  if (auto b = n.as_boolean()) return Json(b->get());
  // JSON has no date or time type, so these become text as toml++ prints them, for example
  // "1979-05-27". At most one of the three casts below succeeds.
  std::ostringstream text;
  if (auto d = n.as_date()) text << d->get();
  if (auto t = n.as_time()) text << t->get();
  if (auto dt = n.as_date_time()) text << dt->get();
  return Json(text.str());
}

// Declared ahead because tables and arrays can hold each other: `TomlArray` calls this function,
// and this function calls `TomlArray`.
void ToToml(toml::table& t, const std::string& key, const Json& v);

// A null element matches no branch and is dropped, so the later ones move up: [1, null, 2] is
// written as [1, 2].
toml::array TomlArray(const Json& v) {
  toml::array arr;
  for (const auto& e : v) {
    if (e.is_object()) {
      toml::table sub;
      for (auto it = e.begin(); it != e.end(); ++it) ToToml(sub, it.key(), it.value());
      arr.push_back(std::move(sub));
    } else if (e.is_array()) {
      arr.push_back(TomlArray(e));
    } else if (e.is_string()) {
      arr.push_back(e.get<std::string>());
    } else if (e.is_boolean()) {
      arr.push_back(e.get<bool>());
    } else if (e.is_number_float()) {
      // Floats must be tested before `is_number`, which is true for them as well; the other order
      // would cut 2.5 down to 2.
      arr.push_back(e.get<double>());
    } else if (e.is_number()) {
      arr.push_back(e.get<std::int64_t>());
    }
  }
  return arr;
}

void ToToml(toml::table& t, const std::string& key, const Json& v) {
  if (v.is_null()) return;  // TOML has no null
  if (v.is_object()) {
    toml::table sub;
    for (auto it = v.begin(); it != v.end(); ++it) ToToml(sub, it.key(), it.value());
    t.insert_or_assign(key, std::move(sub));
  } else if (v.is_array()) {
    t.insert_or_assign(key, TomlArray(v));
  } else if (v.is_string()) {
    t.insert_or_assign(key, v.get<std::string>());
  } else if (v.is_boolean()) {
    t.insert_or_assign(key, v.get<bool>());
  } else if (v.is_number_float()) {
    t.insert_or_assign(key, v.get<double>());
  } else if (v.is_number()) {
    t.insert_or_assign(key, v.get<std::int64_t>());
  }
}

void EmitYaml(YAML::Emitter& out, const Json& v) {
  if (v.is_object()) {
    out << YAML::BeginMap;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out << YAML::Key << it.key() << YAML::Value;
      EmitYaml(out, it.value());
    }
    out << YAML::EndMap;
  } else if (v.is_array()) {
    out << YAML::BeginSeq;
    for (const auto& e : v) EmitYaml(out, e);
    out << YAML::EndSeq;
  } else if (v.is_string()) {
    // Strings are quoted whatever they hold, so that text such as "true" or "10" is read back as
    // text by `YamlScalar` and not as a bool or a number.
    out << YAML::DoubleQuoted << v.get<std::string>();
  } else if (v.is_null()) {
    out << YAML::Null;
  } else {
    // Numbers and booleans remain; their JSON spelling goes out unquoted, so `YamlScalar` finds
    // their type again.
    out << gojson::Marshal(v);
  }
}

// A small reader of EDN: maps, vectors, lists, sets, strings, keywords (":name" is read as
// "name"), numbers, true/false/nil, symbols (as text); ";" comments; commas are blanks.
// Collections nest at most kMaxDepth deep: the reader recurses once per level.
class EdnReader {
 public:
  // Keeps a view and copies nothing, so the text must outlive the reader.
  explicit EdnReader(std::string_view s) : s_(s) {}

  // Accepts exactly one value, with blanks and comments allowed around it: "{:a 1} 2" fails at the
  // 2, and empty input fails inside `Read`.
  Result<Json> ReadDocument() {
    auto v = Read();
    if (!v) return v;
    SkipBlanks();
    if (i_ != s_.size()) return Fail(Err("unexpected content after the value"));
    return v;
  }

 private:
  Error Err(const std::string& what) const { return Errorf("edn: {} at offset {}", what, i_); }

  // A comment is skipped up to its newline, which the next pass then takes as a blank.
  void SkipBlanks() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ';') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
        ++i_;
      } else {
        break;
      }
    }
  }

  // The caller has already stepped past the opening bracket; the closing one is consumed here.
  // Lists and sets become arrays like vectors, and repeated set elements are kept.
  Result<Json> ReadCollection(char close, bool as_map) {
    // The count goes down again only when a collection closes properly. Error returns leave it
    // raised, which does no harm because an error ends the whole read.
    if (++depth_ > kMaxDepth) return Fail(Err("collections nested too deep"));
    Json out = as_map ? Json::object() : Json::array();
    for (;;) {
      SkipBlanks();
      if (i_ >= s_.size()) return Fail(Err("unterminated collection"));
      if (s_[i_] == close) {
        ++i_;
        --depth_;
        return out;
      }
      auto v = Read();
      if (!v) return v;
      if (!as_map) {
        out.push_back(std::move(*v));
        continue;
      }
      // Keywords, strings and symbols all arrive as JSON strings, so :a and "a" are the same key
      // and the later value wins. Numbers, nil, booleans and collections are refused as keys.
      if (!v->is_string()) return Fail(Err("map keys must be keywords or strings"));
      SkipBlanks();
      // Without this test `Read` would meet the bracket and report only an unexpected character.
      if (i_ < s_.size() && s_[i_] == close) return Fail(Err("map without a value for a key"));
      auto val = Read();
      if (!val) return val;
      out[v->get<std::string>()] = std::move(*val);
    }
  }

  Result<Json> ReadString() {
    std::string out;
    // Skips the opening quote, on which `Read` left the position.
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c == '\\' && i_ < s_.size()) {
        char e = s_[i_++];
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case 'r':
            out += '\r';
            break;
          default:
            out += e;
        }
      } else {
        out += c;
      }
    }
    if (i_ >= s_.size()) return Fail(Err("unterminated string"));
    ++i_;
    return Json(out);
  }

  // The first character decides the kind of value; whatever opens no collection or string is taken
  // as a token up to the next blank or delimiter.
  Result<Json> Read() {
    SkipBlanks();
    if (i_ >= s_.size()) return Fail(Err("unexpected end of input"));
    char c = s_[i_];
    if (c == '{') return ++i_, ReadCollection('}', true);
    if (c == '[') return ++i_, ReadCollection(']', false);
    if (c == '(') return ++i_, ReadCollection(')', false);
    if (c == '#' && i_ + 1 < s_.size() && s_[i_ + 1] == '{') {
      i_ += 2;
      return ReadCollection('}', false);
    }
    if (c == '"') return ReadString();
    std::size_t start = i_;
    while (i_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[i_])) &&
           std::string_view(",;{}[]()\"").find(s_[i_]) == std::string_view::npos)
      ++i_;
    std::string tok(s_.substr(start, i_ - start));
    // Only a stray closing bracket leaves the token empty, since blanks, commas and comments are
    // already skipped and the opening delimiters are handled above.
    if (tok.empty()) return Fail(Err("unexpected character"));
    if (tok[0] == ':') return Json(tok.substr(1));
    if (tok == "nil") return Json(nullptr);
    if (tok == "true") return Json(true);
    if (tok == "false") return Json(false);
    // The suffixes N and M are allowed by the patterns, and the conversions stop before them:
    // "42N" gives 42 and "1.5M" gives 1.5. "7M" matches only the second pattern and so becomes a
    // float.
    static const std::regex kInt("[-+]?[0-9]+N?");
    static const std::regex kFloat("[-+]?[0-9]+(\\.[0-9]*)?([eE][-+]?[0-9]+)?M?");
    try {
      if (std::regex_match(tok, kInt)) return Json(std::stoll(tok));
      if (std::regex_match(tok, kFloat)) return Json(std::stod(tok));
    } catch (...) {
      // Unlike in the YAML reader, an integer beyond 64 bits is an error here and does not turn
      // into a float.
      return Fail(Err("number out of range"));
    }
    return Json(tok);
  }

  static constexpr int kMaxDepth = 1000;

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

Result<Json> ParseYaml(std::string_view content) {
  try {
    YAML::Node root = YAML::Load(std::string(content));
    // Converted inside the try block because turning a map key into text can throw as well.
    return FromYaml(root);
  } catch (const YAML::Exception& e) {
    return Fail(Error::New(e.what()));
  }
}

Result<Json> ParseToml(std::string_view content) {
  try {
    toml::table t = toml::parse(content);
    return FromToml(t);
  } catch (const toml::parse_error& e) {
    // Only the description is passed on; toml++ keeps the position in the source separately.
    return Fail(Error::New(std::string(e.description())));
  }
}

Result<Json> ParseEdn(std::string_view content) { return EdnReader(content).ReadDocument(); }

// Takes one NAME=value per line and splits at the first "=", so the value may contain more of
// them. A name given twice keeps its last value. There are no trailing comments: A=1 # x yields
// the text "1 # x".
Result<Json> ParseEnv(std::string_view content) {
  Json o = Json::object();
  std::istringstream in{std::string(content)};
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines count too, so the number in an error matches the line in the file.
    ++number;
    auto b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line[b] == '#') continue;
    line = line.substr(b);
    if (line.rfind("export ", 0) == 0) line = line.substr(7);
    auto eq = line.find('=');
    if (eq == std::string::npos) return Fail(Errorf("env: line {}: no \"=\" in {}", number, line));
    std::string name = line.substr(0, eq);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    std::string value = line.substr(eq + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    auto vb = value.find_first_not_of(" \t");
    value = vb == std::string::npos ? "" : value.substr(vb);
    // Quoted values stay text, so PORT="80" is a string and PORT=80 a number; escapes inside the
    // quotes are not processed. The size test stops a single quote character from counting as both
    // ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      o[name] = value.substr(1, value.size() - 2);
      continue;
    }
    // Unquoted values that are JSON literals keep their type, so typed fields can read them.
    auto literal = gojson::Parse(value);
    // Other JSON literals stay text: A=null gives "null" and A=[1] gives "[1]".
    if (literal && (literal->is_number() || literal->is_boolean())) {
      o[name] = *literal;
    } else {
      o[name] = value;
    }
  }
  return o;
}

Result<Json> ParseByExtension(std::string_view path, std::string_view content) {
  std::string ext = LowerExtension(path);
  if (ext == ".json") return gojson::Parse(content);
  if (ext == ".yaml" || ext == ".yml") return ParseYaml(content);
  if (ext == ".toml") return ParseToml(content);
  if (ext == ".edn") return ParseEdn(content);
  if (ext == ".env") return ParseEnv(content);
  return Fail(Errorf("file format '{}' doesn't supported by the parser", ext));
}

// A tree that is not an object gives an empty table, because TOML has no other kind of root.
std::string WriteToml(const Json& object) {
  toml::table t;
  if (object.is_object()) {
    for (auto it = object.begin(); it != object.end(); ++it) ToToml(t, it.key(), it.value());
  }
  std::ostringstream out;
  out << t << "\n";
  return out.str();
}

std::string WriteYaml(const Json& object) {
  YAML::Emitter out;
  EmitYaml(out, object);
  return std::string(out.c_str()) + "\n";
}

}  // namespace tarvo::coreconfig
