// Payloads of the command channel: a google.protobuf.Struct is a JSON object on the wire.
//
// A record goes into a payload the way the broker's peers put it there: written as JSON and
// read back as a Struct, so every number becomes a double and strings are valid UTF-8 (invalid
// bytes become U+FFFD, as the JSON writer does). A payload comes back as JSON with its keys in
// byte order (the order of a JSON object written from a map) and whole numbers below 2^53 as
// integers, so a port 8080 reaches a handler as 8080, never 8080.0.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <string>

#include "lib/core/errors/error.h"
#include "lib/core/utils/gojson.h"

namespace tarvo::grpcx {

// `record` must be a JSON object. A caller with no record leaves the payload unset instead.
// Fails for another kind of value and for a number that JSON cannot hold (NaN, infinities).
Result<google::protobuf::Struct> RecordToStruct(const gojson::Json& record);

// The payload as a JSON object. Fails for a number that JSON cannot hold.
Result<gojson::Json> StructToJson(const google::protobuf::Struct& payload);

// The payload of a FuncCfgSave command as the configuration file's text: four-space
// indentation, "<", ">" and "&" as \u003c, \u003e, \u0026, and a final newline.
Result<std::string> CfgSaveText(const google::protobuf::Struct& payload);

// The payload as compact JSON (HTML characters escaped), the form a relayed HTTP request
// description is handed on in.
Result<std::string> CompactText(const google::protobuf::Struct& payload);

}  // namespace tarvo::grpcx
