// Parameters of the log-shipping requests and of the routes that take their input from the
// query and the headers: read from query values or from an HTTP request, names compared
// without regard to letter case. A header enters the flattened parameters under
// "FromHeader-" + its name, and a lookup "with the header form" also finds it by the name alone.
//
// Lookups are deterministic: an entry with exactly the asked name wins, then the others are
// tried in the sorted order of their names.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/errors/error.h"

namespace tarvo::httpserver {
struct Request;
}

namespace tarvo::sendlog {

// The decoded query of a URL: name -> texts in order of appearance.
using QueryValues = std::map<std::string, std::vector<std::string>>;
// Flattened parameters: name -> one text (several texts joined with ", ").
using Params = std::map<std::string, std::string>;

inline constexpr std::string_view kHeaderPrefix = "FromHeader-";

// The texts of the first entry named `key` (ignoring case), joined with ", "; with
// `header_form`, an entry "FromHeader-<key>" matches too. Empty when none matches.
std::string GetValue(const QueryValues& values, std::string_view key, bool header_form);

// The value of `key` in flattened parameters: with `header_form`, first among the names with
// their "FromHeader-" prefix removed (and the other names as they are), then among the names as
// they are. Empty when none matches.
std::string GetValueFromParams(const Params& params, std::string_view key, bool header_form);

// Query values flattened, each under its own name.
Params GetParams(const QueryValues& values);
// The request's header fields (with `add_headers`, as "FromHeader-<name>"), then its URL
// query; a query parameter of the same name as such an entry replaces it.
Params GetParams(const httpserver::Request& request, bool add_headers);

// Fails when any of `required` has an empty value (GetValueFromParams): "there is no <name>
// parameter" for the first missing name, each further one appended as ", there is no <name>
// parameter", in the order of `required`.
Status CheckParams(const Params& params, bool header_form,
                   std::initializer_list<std::string_view> required);

// The caller's client code: "clientCode" of the query, a header form allowed.
std::string GetClientCode(const QueryValues& values);

// The former direct upload of the logs to the cloud storage, retired: always fails with
// "Deprecated: use ToAWSCloud instead".
Status SendLogToAws();

}  // namespace tarvo::sendlog
