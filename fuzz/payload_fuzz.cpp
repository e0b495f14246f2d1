// Payloads of the command channel: the input is a command (gmod.SRequest) as the broker sends
// it in protobuf wire form, or (when it does not parse as one) a JSON record that becomes a
// payload. Besides crashes it checks that
//  - a payload turned into JSON, and that JSON into a payload again, gives the same JSON;
//  - a record that becomes a payload comes back with the same members and values;
//  - the configuration text and the compact text of a payload are JSON of the same value.
#include <gmod/gmod.pb.h>
#include <google/protobuf/stubs/logging.h>

#include "fuzz_support.h"
#include "lib/core/utils/gojson.h"
#include "lib/microservice/transport/grpc/payload.h"

namespace {

using tarvo::gojson::Json;

// Member order aside (a payload has none of its own).
bool SameValue(const Json& a, const Json& b) { return nlohmann::json(a) == nlohmann::json(b); }

void CheckPayload(const google::protobuf::Struct& payload) {
  auto json = tarvo::grpcx::StructToJson(payload);
  if (!json) return;
  auto back = tarvo::grpcx::RecordToStruct(*json);
  FUZZ_CHECK(back.has_value(), back.error().text());
  auto again = tarvo::grpcx::StructToJson(*back);
  FUZZ_CHECK(again.has_value() && *again == *json, tarvo::gojson::Marshal(*json));

  for (auto text : {tarvo::grpcx::CfgSaveText(payload), tarvo::grpcx::CompactText(payload)}) {
    FUZZ_CHECK(text.has_value(), text.error().text());
    auto parsed = tarvo::gojson::DecodeFirstValue(*text);
    FUZZ_CHECK(parsed.has_value() && SameValue(*parsed, *json), *text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::fuzz::Silence();
  // Refused wire input (invalid UTF-8 in a string field) is expected here, not news.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  gmod::SRequest request;
  if (request.ParseFromArray(data, static_cast<int>(size))) {
    CheckPayload(request.payload());
    return 0;
  }
  auto record = tarvo::gojson::DecodeFirstValue(tarvo::fuzz::Text(data, size));
  if (!record) return 0;
  auto payload = tarvo::grpcx::RecordToStruct(*record);
  if (!payload) return 0;
  auto json = tarvo::grpcx::StructToJson(*payload);
  FUZZ_CHECK(json.has_value(), json.error().text());
  FUZZ_CHECK(SameValue(*json, *record), tarvo::gojson::Marshal(*record));
  CheckPayload(*payload);
  return 0;
}
