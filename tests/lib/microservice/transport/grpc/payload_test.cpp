/*
 * Pins the conversion between JSON records and the protobuf Struct that carries payloads, and the
 * text forms made from a Struct. RecordToStruct goes in one direction and StructToJson in the
 * other, while CompactText and CfgSaveText render a Struct as one line or as indented text.
 * Several tests serialise the Struct and parse it again in between, so that what is compared has
 * really passed through the wire format. Failures come back as errors whose exact text is
 * compared. The enum-to-text functions are checked from a table as well.
 */
#include "lib/microservice/transport/grpc/payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "gmod/gmod.pb.h"
#include "lib/microservice/transport/grpc/enum_text.h"

namespace tarvo::grpcx {
namespace {

using gojson::Json;
using google::protobuf::Struct;
using google::protobuf::Value;

// A known value gives its name and any other gives its decimal digits. The values 12, 2 and 3 are
// each the first one past the end of their enum, and -3 covers the sign.
TEST(GrpcEnumText, NamesOrDigits) {
  struct Case {
    // A function pointer lets one table drive all three text functions.
    std::string (*text)(int);
    int value;
    std::string want;
  };
  const Case cases[] = {
      {FuncText, gmod::FuncUnknown, "FuncUnknown"},
      {FuncText, gmod::FuncInstall, "FuncInstall"},
      {FuncText, gmod::FuncUpdate, "FuncUpdate"},
      {FuncText, gmod::FuncRemove, "FuncRemove"},
      {FuncText, gmod::FuncStart, "FuncStart"},
      {FuncText, gmod::FuncStop, "FuncStop"},
      {FuncText, gmod::FuncCfgLoad, "FuncCfgLoad"},
      {FuncText, gmod::FuncCfgSave, "FuncCfgSave"},
      {FuncText, gmod::FuncSrvInfo, "FuncSrvInfo"},
      {FuncText, gmod::FuncVersionsList, "FuncVersionsList"},
      {FuncText, gmod::FuncMakeHttpRequest, "FuncMakeHttpRequest"},
      {FuncText, gmod::FuncDataTransfer, "FuncDataTransfer"},
      {FuncText, 12, "12"},
      {FuncText, -3, "-3"},
      {TransferText, gmod::TransferUnknown, "TransferUnknown"},
      {TransferText, gmod::TransferScreenshot, "TransferScreenshot"},
      {TransferText, 2, "2"},
      {StatusText, gmod::StatusUnknown, "StatusUnknown"},
      {StatusText, gmod::StatusSuccessful, "StatusSuccessful"},
      {StatusText, gmod::StatusDeclined, "StatusDeclined"},
      {StatusText, 3, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.text(c.value), c.want);
  }
}

// A Struct value has a single number kind, a double, so 8080 and 1.5 arrive as the same kind and
// the integer type of the record is lost here.
TEST(GrpcPayload, RecordBecomesStructWithDoubles) {
  Json record = Json::parse(R"({"port":8080,"ratio":1.5,"on":true,"none":null,"text":"a<&>b",)"
                            R"("nested":{"list":[1,"two",false,{"deep":-7}]}})");
  auto s = RecordToStruct(record);
  ASSERT_TRUE(s) << s.error().text();
  const auto& f = s->fields();
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f.at("port").kind_case(), Value::kNumberValue);
  EXPECT_EQ(f.at("port").number_value(), 8080.0);
  EXPECT_EQ(f.at("ratio").number_value(), 1.5);
  EXPECT_EQ(f.at("on").kind_case(), Value::kBoolValue);
  EXPECT_TRUE(f.at("on").bool_value());
  // JSON null becomes an explicit null value, not a missing field; the size of 6 above counts it.
  EXPECT_EQ(f.at("none").kind_case(), Value::kNullValue);
  EXPECT_EQ(f.at("text").string_value(), "a<&>b");
  const auto& list = f.at("nested").struct_value().fields().at("list").list_value();
  ASSERT_EQ(list.values_size(), 4);
  EXPECT_EQ(list.values(0).number_value(), 1.0);
  EXPECT_EQ(list.values(1).string_value(), "two");
  EXPECT_EQ(list.values(2).kind_case(), Value::kBoolValue);
  EXPECT_FALSE(list.values(2).bool_value());
  EXPECT_EQ(list.values(3).struct_value().fields().at("deep").number_value(), -7.0);
}

// Record -> Struct -> JSON, written by the project's JSON writer: keys in byte order, whole
// numbers without a fraction, HTML characters escaped.
TEST(GrpcPayload, RoundTripTable) {
  struct Case {
    const char* name;
    const char* record;
    const char* want;
  };
  // Byte order puts "B" (0x42) before "_" (0x5F), "a" (0x61) and "b" (0x62). 9007199254740991 is
  // 2^53 - 1 and survives as a double; 9007199254740993 is 2^53 + 1, lies halfway between two
  // doubles and rounds to the even one, ...992. Negative zero keeps its sign but loses its
  // fraction.
  const Case cases[] = {
      {"port", R"({"port":8080})", R"({"port":8080})"},
      {"fraction", R"({"ratio":1.5})", R"({"ratio":1.5})"},
      {"negative and zero", R"({"neg":-42,"zero":0})", R"({"neg":-42,"zero":0})"},
      {"negative zero", R"({"z":-0.0})", R"({"z":-0})"},
      {"bool and null", R"({"b":true,"a":null,"c":false})", R"({"a":null,"b":true,"c":false})"},
      {"nested", R"({"z":{"y":[1,"x",false,null,{"k":2.25}]},"a":[]})",
       R"({"a":[],"z":{"y":[1,"x",false,null,{"k":2.25}]}})"},
      {"html", R"({"html":"<&>"})", R"({"html":"\u003c\u0026\u003e"})"},
      {"key order by bytes", R"({"b":1,"B":2,"a":3,"_":4})", R"({"B":2,"_":4,"a":3,"b":1})"},
      {"empty object", R"({})", R"({})"},
      {"largest exact integer", R"({"n":9007199254740991})", R"({"n":9007199254740991})"},
      {"beyond exact integers", R"({"n":9007199254740993})", R"({"n":9007199254740992})"},
      {"large float", R"({"n":1e21})", R"({"n":1e+21})"},
      {"small float", R"({"n":0.000001})", R"({"n":0.000001})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = RecordToStruct(Json::parse(c.record));
    ASSERT_TRUE(s) << s.error().text();
    // Across the wire and back.
    Struct received;
    ASSERT_TRUE(received.ParseFromString(s->SerializeAsString()));
    auto j = StructToJson(received);
    ASSERT_TRUE(j) << j.error().text();
    EXPECT_EQ(gojson::Marshal(*j), c.want);
    // CompactText works straight from the Struct and must give the same bytes as StructToJson
    // followed by Marshal.
    auto compact = CompactText(received);
    ASSERT_TRUE(compact);
    EXPECT_EQ(*compact, c.want);
  }
}

// The Struct holds 8080 as the double 8080.0, so StructToJson has to restore the integer type
// itself. It does so inside lists too, while 1.5 stays a float.
TEST(GrpcPayload, WholeNumbersComeBackAsIntegers) {
  auto s = RecordToStruct(Json::parse(R"({"port":8080,"ratio":1.5,"list":[3]})"));
  ASSERT_TRUE(s);
  auto j = StructToJson(*s);
  ASSERT_TRUE(j);
  EXPECT_TRUE((*j)["port"].is_number_integer());
  EXPECT_EQ((*j)["port"].get<int>(), 8080);
  EXPECT_TRUE((*j)["list"][0].is_number_integer());
  EXPECT_TRUE((*j)["ratio"].is_number_float());
}

// Proto3 strings must be valid UTF-8, so RecordToStruct has to repair keys and values before they
// are stored.
TEST(GrpcPayload, InvalidUtf8BecomesReplacementCharacter) {
  Json record = Json::object();
  // 0xC3 opens a two-byte sequence that "(" does not continue, so it alone is replaced and "(" is
  // kept. ED A0 80 would encode a surrogate, which UTF-8 forbids, and each of its three bytes gets
  // its own U+FFFD.
  record["k\xff"] = std::string("a\xc3(b\xed\xa0\x80");
  auto s = RecordToStruct(record);
  ASSERT_TRUE(s);
  // Valid UTF-8 on the wire: the message serialises and parses again.
  Struct received;
  ASSERT_TRUE(received.ParseFromString(s->SerializeAsString()));
  ASSERT_EQ(received.fields().count("k\xEF\xBF\xBD"), 1u);
  EXPECT_EQ(received.fields().at("k\xEF\xBF\xBD").string_value(),
            "a\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(GrpcPayload, Failures) {
  struct Case {
    const char* name;
    // Held as a Json value instead of text, because NaN and infinity have no JSON notation to
    // parse.
    Json record;
    std::string want;
  };
  Json nan_record = Json::object();
  nan_record["x"] = std::numeric_limits<double>::quiet_NaN();
  Json inf_record = Json::object();
  // The infinity sits inside a list, so the check has to reach nested values and not just the top
  // level.
  inf_record["list"] = Json::array({1, -std::numeric_limits<double>::infinity()});
  const Case cases[] = {
      {"array", Json::parse("[1]"), "payload must be a JSON object, not array"},
      {"string", Json("x"), "payload must be a JSON object, not string"},
      {"null", Json(nullptr), "payload must be a JSON object, not null"},
      {"NaN", nan_record, "json: unsupported value: NaN"},
      {"infinity", inf_record, "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = RecordToStruct(c.record);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.want);
  }

  // A broker's payload may carry what JSON cannot hold.
  Struct payload;
  (*payload.mutable_fields())["x"].set_number_value(std::numeric_limits<double>::infinity());
  auto j = StructToJson(payload);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().text(), "json: unsupported value: +Inf");
  // Both text forms refuse the same payload that StructToJson refuses.
  EXPECT_FALSE(CfgSaveText(payload));
  EXPECT_FALSE(CompactText(payload));
}

// Indexing the map creates the entry without setting any kind, a state a peer can also send. It
// reads back as null instead of failing.
TEST(GrpcPayload, ValueWithoutKindIsNull) {
  Struct payload;
  (*payload.mutable_fields())["unset"];
  auto j = StructToJson(payload);
  ASSERT_TRUE(j);
  EXPECT_EQ(gojson::Marshal(*j), R"({"unset":null})");
}

// The saved form uses four spaces per level, sorted keys, escaped HTML characters and a final
// newline. Empty objects and lists stay on one line as {} and [].
TEST(GrpcPayload, CfgSaveText) {
  auto s = RecordToStruct(Json::parse(
      R"({"server":{"port":8080,"host":"a<b>&c"},"list":[1,2.5],"empty":{},"none":[]})"));
  ASSERT_TRUE(s);
  auto text = CfgSaveText(*s);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text,
            "{\n"
            "    \"empty\": {},\n"
            "    \"list\": [\n"
            "        1,\n"
            "        2.5\n"
            "    ],\n"
            "    \"none\": [],\n"
            "    \"server\": {\n"
            "        \"host\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "        \"port\": 8080\n"
            "    }\n"
            "}\n");

  // A Struct without fields is an empty object, not an error, and still gets its newline.
  auto empty = CfgSaveText(Struct());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "{}\n");
}

}  // namespace
}  // namespace tarvo::grpcx
