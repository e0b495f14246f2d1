// Reader of XML property lists, the file format of launch-daemon job descriptions.
//
// Only reading is needed: the daemon writes the files, this program reads them. The reader is
// strict in the ways launchd is: one <plist> root holding exactly one value, a <dict> made of
// <key>/value pairs, scalar elements without child elements. It never expands external entities
// (pugixml has no DTD processing) and bounds file size and nesting depth, so a hostile file
// costs little.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/errors/error.h"

namespace tarvo::launchctl {

struct PlistValue {
  enum class Kind { kString, kInteger, kReal, kBool, kDate, kData, kArray, kDict };

  Kind kind = Kind::kString;
  std::string text;  // string, real, date and data: the element's text as written
  std::int64_t integer = 0;
  bool boolean = false;
  std::vector<PlistValue> array;
  std::vector<std::pair<std::string, PlistValue>> dict;  // file order, keys unique

  // The member `key` of a dictionary, or null (also for values that are not dictionaries).
  const PlistValue* Find(std::string_view key) const;
};

// The name of a kind as it appears in a property list ("string", "dict", ...).
std::string_view KindName(PlistValue::Kind kind);

// Parses property-list text; the error names what is wrong and where (the key path).
Result<PlistValue> ParsePlist(std::string_view text);

// Reads and parses a property-list file. Errors: the file cannot be read (the errno text, kept
// in `read_errno` when the caller passes it) or its content is not a valid property list.
Result<PlistValue> ReadPlistFile(const std::string& path, int* read_errno = nullptr);

}  // namespace tarvo::launchctl
