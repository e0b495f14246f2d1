#include "lib/microservice/transport/grpc/payload.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarvo::grpcx {
namespace {

using google::protobuf::ListValue;
using google::protobuf::Struct;
using google::protobuf::Value;

// Whole doubles up to 2^53 are exact integers whose shortest form has no fraction; above it
// the JSON writer's float form keeps the digits the peers write.
constexpr double kExactIntegerLimit = 9007199254740992.0;

// The JSON writer's name for a number that JSON cannot hold.
Error UnsupportedNumber(double d) {
  return Errorf("json: unsupported value: {}", std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf");
}

// `s` with every byte that starts no valid UTF-8 sequence replaced by U+FFFD, as a JSON writer
// emits it (proto3 strings must be valid UTF-8).
std::string ValidUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned cp = 0;
    std::size_t n = gojson::Utf8SequenceLength(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

Status ToValue(const gojson::Json& j, Value& out);

Status ToStruct(const gojson::Json& object, Struct& out) {
  auto& fields = *out.mutable_fields();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (auto st = ToValue(it.value(), fields[ValidUtf8(it.key())]); !st) return st;
  }
  return {};
}

Status ToValue(const gojson::Json& j, Value& out) {
  using T = gojson::Json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
    case T::binary:  // the JSON writer writes binary as null
      out.set_null_value(google::protobuf::NULL_VALUE);
      return {};
    case T::boolean:
      out.set_bool_value(j.get<bool>());
      return {};
    case T::number_integer:
      out.set_number_value(static_cast<double>(j.get<std::int64_t>()));
      return {};
    case T::number_unsigned:
      out.set_number_value(static_cast<double>(j.get<std::uint64_t>()));
      return {};
    case T::number_float: {
      double d = j.get<double>();
      if (!std::isfinite(d)) return UnsupportedNumber(d);
      out.set_number_value(d);
      return {};
    }
    case T::string:
      out.set_string_value(ValidUtf8(j.get_ref<const std::string&>()));
      return {};
    case T::array: {
      ListValue* list = out.mutable_list_value();
      for (const auto& e : j) {
        if (auto st = ToValue(e, *list->add_values()); !st) return st;
      }
      return {};
    }
    case T::object:
      return ToStruct(j, *out.mutable_struct_value());
  }
  return {};
}

Result<gojson::Json> FromStruct(const Struct& s);

Result<gojson::Json> FromValue(const Value& v) {
  switch (v.kind_case()) {
    case Value::kNullValue:
    case Value::KIND_NOT_SET:
      return gojson::Json(nullptr);
    case Value::kBoolValue:
      return gojson::Json(v.bool_value());
    case Value::kNumberValue: {
      double d = v.number_value();
      if (!std::isfinite(d)) return Fail(UnsupportedNumber(d));
      // -0 keeps its sign: the writer prints it "-0".
      if (d == std::trunc(d) && std::fabs(d) < kExactIntegerLimit && !(d == 0 && std::signbit(d))) {
        return gojson::Json(static_cast<std::int64_t>(d));
      }
      return gojson::Json(d);
    }
    case Value::kStringValue:
      return gojson::Json(v.string_value());
    case Value::kStructValue:
      return FromStruct(v.struct_value());
    case Value::kListValue: {
      gojson::Json out = gojson::Json::array();
      for (const auto& e : v.list_value().values()) {
        auto item = FromValue(e);
        if (!item) return item;
        out.push_back(std::move(*item));
      }
      return out;
    }
  }
  return gojson::Json(nullptr);
}

Result<gojson::Json> FromStruct(const Struct& s) {
  // The protobuf map has no order of its own; byte order of the keys makes the text stable.
  std::vector<const google::protobuf::MapPair<std::string, Value>*> entries;
  entries.reserve(s.fields().size());
  for (const auto& e : s.fields()) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  gojson::Json out = gojson::Json::object();
  for (const auto* e : entries) {
    auto value = FromValue(e->second);
    if (!value) return value;
    out[e->first] = std::move(*value);
  }
  return out;
}

}  // namespace

Result<Struct> RecordToStruct(const gojson::Json& record) {
  if (!record.is_object()) {
    return Fail(Errorf("payload must be a JSON object, not {}", gojson::KindName(record)));
  }
  Struct out;
  if (auto st = ToStruct(record, out); !st) return Fail(st);
  return out;
}

Result<gojson::Json> StructToJson(const Struct& payload) { return FromStruct(payload); }

Result<std::string> CfgSaveText(const Struct& payload) {
  auto json = StructToJson(payload);
  if (!json) return Fail(json.error());
  return gojson::MarshalIndent(*json, "    ", true) + "\n";
}

Result<std::string> CompactText(const Struct& payload) {
  auto json = StructToJson(payload);
  if (!json) return Fail(json.error());
  return gojson::Marshal(*json);
}

}  // namespace tarvo::grpcx
