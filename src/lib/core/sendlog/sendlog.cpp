/*
 * Flattens query values and request headers into one text per name and looks parameters up in
 * them. Every lookup goes through `Find`, which prefers the exact name and otherwise scans the map
 * in byte order with the caller's looser match. An absent name and an empty value both come back
 * as an empty string, and `CheckParams` relies on that.
 */
#include "lib/core/sendlog/sendlog.h"

#include "lib/core/utils/gojson.h"
#include "lib/microservice/server/http.h"

namespace tarvo::sendlog {
namespace {

bool isEqual(std::string_view a, std::string_view b) { return gojson::EqualFoldAscii(a, b); }

std::string Join(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

// `name` without its "FromHeader-" prefix; `name` itself when it has none.
std::string_view WithoutPrefix(std::string_view name) {
  return name.starts_with(kHeaderPrefix) ? name.substr(kHeaderPrefix.size()) : name;
}

// The entry named exactly `key`, else the first (in name order) that `match` accepts.
template <typename Map, typename Match>
typename Map::const_iterator Find(const Map& map, std::string_view key, Match match) {
  if (auto exact = map.find(std::string(key)); exact != map.end()) return exact;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (match(it->first)) return it;
  }
  return map.end();
}

}  // namespace

std::string GetValue(const QueryValues& values, std::string_view key, bool header_form) {
  // Without an exact entry, byte order decides between the two forms. For the key "clientCode",
  // "FromHeader-clientCode" is found before "clientcode" because 'F' sorts before 'c', while
  // "CLIENTCODE" would come before both.
  auto it = Find(values, key, [&](std::string_view name) {
    return isEqual(name, key) ||
           (header_form && name.starts_with(kHeaderPrefix) && isEqual(WithoutPrefix(name), key));
  });
  return it == values.end() ? std::string() : Join(it->second);
}

std::string GetValueFromParams(const Params& params, std::string_view key, bool header_form) {
  if (header_form) {
    auto it =
        Find(params, key, [&](std::string_view name) { return isEqual(WithoutPrefix(name), key); });
    if (it != params.end()) return it->second;
  }
  // With the header form this pass still matters for a key that carries the prefix itself:
  // "FromHeader-token" misses the entry "FromHeader-Token" above, where only "Token" is compared,
  // and matches it here by the whole name.
  auto it = Find(params, key, [&](std::string_view name) { return isEqual(name, key); });
  return it == params.end() ? std::string() : it->second;
}

Params GetParams(const QueryValues& values) {
  Params out;
  for (const auto& [name, texts] : values) out[name] = Join(texts);
  return out;
}

Params GetParams(const httpserver::Request& request, bool add_headers) {
  Params out;
  if (add_headers) {
    for (const auto& field : request.header.Fields()) {
      out[std::string(kHeaderPrefix) + field.first] = Join(request.header.Values(field.first));
    }
  }
  // The query must come second, because assignment overwrites a header entry of the same name.
  for (const auto& [name, texts] : request.Query()) out[name] = Join(texts);
  return out;
}

Status CheckParams(const Params& params, bool header_form,
                   std::initializer_list<std::string_view> required) {
  Error missing;
  for (std::string_view name : required) {
    if (!GetValueFromParams(params, name, header_form).empty()) continue;
    missing = missing.ok() ? Errorf("there is no {} parameter", name)
                           : Errorf("{}, there is no {} parameter", missing.text(), name);
  }
  return missing;
}

std::string GetClientCode(const QueryValues& values) {
  return GetValue(values, "clientCode", true);
}

Status SendLogToAws() { return Errorf("Deprecated: use ToAWSCloud instead"); }

}  // namespace tarvo::sendlog
