// Configuration file formats: readers chosen by file extension, writers chosen by type name.
// Every reader produces the same JSON tree that a record then decodes.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/errors/error.h"
#include "lib/core/utils/gojson.h"

namespace tarvo::coreconfig {

// Parses `content` by the extension of `path` (case-insensitive): ".json", ".yaml"/".yml",
// ".toml", ".edn", ".env". An unknown extension is an error.
Result<gojson::Json> ParseByExtension(std::string_view path, std::string_view content);

// Each reader on its own; errors carry the parser's words.
Result<gojson::Json> ParseYaml(std::string_view content);
Result<gojson::Json> ParseToml(std::string_view content);
Result<gojson::Json> ParseEdn(std::string_view content);
Result<gojson::Json> ParseEnv(std::string_view content);

// Writers of a JSON object tree.
std::string WriteToml(const gojson::Json& object);
std::string WriteYaml(const gojson::Json& object);

}  // namespace tarvo::coreconfig
