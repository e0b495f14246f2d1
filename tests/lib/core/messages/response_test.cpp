/*
 * Pins how API replies are decoded, judged and encoded, matching Go's encoding/json down to the
 * error texts. UnmarshalJSON stores data and records as raw JSON text and decodes the other
 * members; ResponseError and AsError then decide from those fields whether the reply is an error;
 * MarshalJSON checks and compacts the raw text when writing the reply out. Raw members can
 * therefore hold invalid JSON until they are marshalled.
 */
#include "lib/core/messages/response.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvo::messages {
namespace {

// The code alone decides: status text "error" with code 0 is no error, and a negative code is one
// even with empty text.
TEST(ApiStatusTest, ErrorOnlyForNonZeroCode) {
  struct Case {
    std::int64_t code;
    std::string response_status;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {0, "error", std::nullopt},
      {1002, "error", "error code: 1002, message: error"},
      {-5, "", "error code: -5, message: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ApiStatus s;
    s.ErrorCode = c.code;
    s.ResponseStatus = c.response_status;
    const Error e = s.AsError();
    ASSERT_EQ(!e.ok(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(ErrorOf(e).text(), *c.want);
    }
  }
}

// Zero members are left out one by one, so a default status is an empty object. With all members
// set, the keys come out in a fixed order.
TEST(ApiStatusTest, EachMemberOmittedWhenZero) {
  EXPECT_EQ(gojson::Marshal(ApiStatus{}.ToJson()), "{}");
  ApiStatus s;
  s.ErrorCode = 1002;
  s.GenerationTime = 0.25;
  s.RecordsInResponse = 1;
  s.RecordsTotal = 10;
  s.Request = "getUser";
  s.RequestUnixTime = 1700000000;
  s.ResponseStatus = "ok";
  EXPECT_EQ(gojson::Marshal(s.ToJson()),
            R"({"errorCode":1002,"generationTime":0.25,"recordsInResponse":1,"recordsTotal":10,)"
            R"("request":"getUser","requestUnixTime":1700000000,"responseStatus":"ok"})");
  ApiStatus only_time;
  // A whole floating-point value is written without a decimal part, as 3 and not 3.0.
  only_time.GenerationTime = 3;
  EXPECT_EQ(gojson::Marshal(only_time.ToJson()), R"({"generationTime":3})");
}

// Three rules run in order and the first match wins: a non-zero API code, then empty records, then
// a status code other than "200".
TEST(ResponseTest, ErrorRulesApplyInOrder) {
  struct Case {
    const char* name;
    std::int64_t error_code;
    std::string records;
    std::string status_code;
    std::string message;
    std::optional<std::string> want;
  };
  // Records count as missing when their text is empty, so "[]" passes although the array holds
  // nothing. An absent status code is an error too and leaves a gap in the message.
  const std::vector<Case> cases = {
      {"api error wins over status 200", 7, "[1]", "200", "", "error code: 7, message: failed"},
      {"api error wins over missing records", 7, "", "", "", "error code: 7, message: failed"},
      {"no records despite 200", 0, "", "200", "ok", "document not found"},
      {"records and 200", 0, "[]", "200", "", std::nullopt},
      {"other status code", 0, "[1]", "404", "Not Found", "error code: 404, message: Not Found"},
      {"no status code", 0, "[1]", "", "", "error code: , message: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    r.Status.ErrorCode = c.error_code;
    // Set in all cases, including those with code 0, to show that this text alone does not make an
    // error.
    r.Status.ResponseStatus = "failed";
    r.Records = c.records;
    r.StatusCode = c.status_code;
    r.Message = c.message;
    const Error e = ResponseError(&r);
    ASSERT_EQ(!e.ok(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(ErrorOf(e).text(), *c.want);
    }
    // The member function must give the same result as the free one, which can also take a null
    // pointer.
    EXPECT_EQ(r.AsError().text(), ErrorOf(e).text());
  }
}

// Callers can test for these errors with Is, which compares identity and not text. A null response
// gives the empty-response error, while a response without records gives the not-found one.
TEST(ResponseTest, SharedErrorsAreSentinels) {
  EXPECT_EQ(ErrorEmptyResponse().text(), "empty response");
  EXPECT_EQ(ErrorDocumentNotFound().text(), "document not found");
  EXPECT_TRUE(ResponseError(nullptr).Is(ErrorEmptyResponse()));

  Response no_records;
  no_records.StatusCode = "200";
  EXPECT_TRUE(no_records.AsError().Is(ErrorDocumentNotFound()));
  EXPECT_FALSE(no_records.AsError().Is(ErrorEmptyResponse()));
  // Another error with the same text is a different error.
  EXPECT_FALSE(Error::New("document not found").Is(ErrorDocumentNotFound()));
}

// Empty members are dropped except status, which is written even as an empty object. The order is
// data, records, status, message, statusCode.
TEST(ResponseTest, MarshalOrderOmissionAndCompaction) {
  struct Case {
    const char* name;
    Response r;
    std::string want;
  };
  Response full;
  // Compaction removes spaces and newlines between tokens but not the one inside "x y", and 2.50
  // keeps its trailing zero because numbers are copied as text.
  full.Data = "{ \"a\" : [1, 2.50, \"x y\"] ,\n \"b\":null }";
  full.Records = " [ {\"html\": \"<a href='x'>&\"} ] ";
  full.Status.ErrorCode = 3;
  full.Message = "m<1>";
  full.StatusCode = "200";
  Response text_only;
  text_only.Message = "hello";
  const std::vector<Case> cases = {
      {"empty", Response{}, R"({"status":{}})"},
      {"message only", text_only, R"({"status":{},"message":"hello"})"},
      {"full", full,
       R"({"data":{"a":[1,2.50,"x y"],"b":null},)"
       R"("records":[{"html":"\u003ca href='x'\u003e\u0026"}],)"
       R"("status":{"errorCode":3},"message":"m\u003c1\u003e","statusCode":"200"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.r.MarshalJSON();
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, c.want);
  }
  // With escaping off the same raw text passes through with its markup intact.
  auto plain = full.MarshalJSON(/*escape_html=*/false);
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find(R"("<a href='x'>&")"), std::string::npos) << *plain;
}

TEST(ResponseTest, MarshalRejectsInvalidRawMember) {
  // An unclosed object, a trailing comma, a cut-off literal and two values in a row. Assigning
  // them to Records raises nothing; the failure appears on marshalling, under the name of Go's raw
  // message type.
  for (const char* raw : {"{", "[1,]", "nul", "1 2"}) {
    SCOPED_TRACE(raw);
    Response r;
    r.Records = raw;
    auto out = r.MarshalJSON();
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().text().starts_with(
        "json: error calling MarshalJSON for type json.RawMessage: "))
        << out.error().text();
  }
}

// Keys match without regard to case, and unknown members are skipped at both levels.
TEST(ResponseTest, UnmarshalKeepsRawBytesAndDecodesTheRest) {
  // The string under "s" holds an escaped quote and unbalanced brackets, so a scan for the end of
  // the value that ignored strings or escapes would stop in the wrong place.
  const std::string text = R"({
    "DATA" : { "s": "}\"{]", "n": 1.0 },
    "records": [1, [2, {"x": "]"}]] ,
    "Status": {"errorCode": 0, "GENERATIONTIME": 0.5, "recordsTotal": 2, "responseStatus": "ok",
               "unknown": {"deep": [1]}},
    "message": "fine",
    "statusCode": "200",
    "extra": [1, 2, 3]
  })";
  Response r;
  ASSERT_TRUE(r.UnmarshalJSON(text).ok());
  // Spacing inside the value is kept exactly, while the spaces around it are not part of it.
  EXPECT_EQ(r.Data, R"({ "s": "}\"{]", "n": 1.0 })");
  EXPECT_EQ(r.Records, R"([1, [2, {"x": "]"}]])");
  EXPECT_EQ(r.Status.GenerationTime, 0.5);
  EXPECT_EQ(r.Status.RecordsTotal, 2);
  EXPECT_EQ(r.Status.ResponseStatus, "ok");
  EXPECT_EQ(r.Message, "fine");
  EXPECT_EQ(r.StatusCode, "200");
  EXPECT_TRUE(r.AsError().ok());

  auto out = r.MarshalJSON();
  ASSERT_TRUE(out);
  // Writing the reply back compacts the raw members, keeps 1.0 as written, and drops the zero
  // errorCode and the unknown members.
  EXPECT_EQ(*out, R"({"data":{"s":"}\"{]","n":1.0},"records":[1,[2,{"x":"]"}]],)"
                  R"("status":{"generationTime":0.5,"recordsTotal":2,"responseStatus":"ok"},)"
                  R"("message":"fine","statusCode":"200"})");
}

TEST(ResponseTest, UnmarshalRawMemberEdgeCases) {
  struct Case {
    const char* name;
    std::string text;
    std::string data;
    std::string records;
  };
  const std::vector<Case> cases = {
      {"null kept as text", R"({"data":null,"records":null})", "null", "null"},
      {"last of several wins", R"({"data":1,"Data":"two","records":[],"RECORDS":false})",
       R"("two")", "false"},
      {"scalars", R"({"data":-1.5e3,"records":true})", "-1.5e3", "true"},
      {"absent stays empty", R"({"message":"x"})", "", ""},
      {"escaped key", R"({"d\u0061ta":"v"})", R"("v")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    ASSERT_TRUE(r.UnmarshalJSON(c.text).ok());
    EXPECT_EQ(r.Data, c.data);
    EXPECT_EQ(r.Records, c.records);
  }
}

TEST(ResponseTest, UnmarshalErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The texts name Go types, so ApiStatus appears as messages.Status, and a nested member is given
  // with its path, as in Status.status.errorCode. A rejected number is quoted with its value, a
  // string or bool by kind alone.
  const std::vector<Case> cases = {
      {"array", "[1,2]", "json: cannot unmarshal array into Go value of type messages.Response"},
      {"string", R"("x")", "json: cannot unmarshal string into Go value of type messages.Response"},
      {"message type", R"({"message":5,"statusCode":"201"})",
       "json: cannot unmarshal number 5 into Go struct field Response.message of type string"},
      {"status type", R"({"status":"bad","statusCode":"201"})",
       "json: cannot unmarshal string into Go struct field Response.status of type "
       "messages.Status"},
      {"status member type",
       R"({"status":{"errorCode":"7","responseStatus":"x"},"statusCode":"201"})",
       "json: cannot unmarshal string into Go struct field Status.status.errorCode of type int64"},
      {"float member type", R"({"status":{"generationTime":true},"statusCode":"201"})",
       "json: cannot unmarshal bool into Go struct field Status.status.generationTime of type "
       "float64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    const Status e = r.UnmarshalJSON(c.text);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(ErrorOf(e).text(), c.want);
    // Decoding goes on after a type mismatch, as Go's decoder does.
    if (c.text.find("201") != std::string::npos) {
      // The first two cases contain no 201 and skip this check, since their top-level value is not
      // an object and has no members to go on with.
      EXPECT_EQ(r.StatusCode, "201");
    }
  }
  Response r;
  // Input that ends early must fail as well; its error text is left open.
  EXPECT_FALSE(r.UnmarshalJSON(R"({"data":)").ok());
}

// A null for the whole reply, or for status or message, leaves the current value alone. The raw
// members differ: a null there is stored as text.
TEST(ResponseTest, UnmarshalNullChangesNothing) {
  Response r;
  r.Message = "kept";
  r.Records = "[1]";
  EXPECT_TRUE(r.UnmarshalJSON("null").ok());
  EXPECT_EQ(r.Message, "kept");
  EXPECT_EQ(r.Records, "[1]");
  EXPECT_TRUE(r.UnmarshalJSON(R"({"status":null,"message":null})").ok());
  EXPECT_EQ(r.Message, "kept");
}

// Both keys are written even when empty, unlike the optional members of Response. Reading ignores
// key case and unknown keys, but a number is not converted to a string.
TEST(BaseResponseMessageTest, JsonBothWays) {
  BaseResponseMessage m;
  EXPECT_TRUE(m.IsVeskMessage());
  EXPECT_EQ(gojson::Marshal(m.ToJson()), R"({"statusCode":"","statusMessage":""})");

  auto parsed = gojson::Parse(R"({"STATUSCODE":"200","statusmessage":"logs sent","other":1})");
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(m.FromJson(*parsed).ok());
  EXPECT_EQ(m.StatusCode, "200");
  EXPECT_EQ(m.StatusMessage, "logs sent");
  EXPECT_EQ(gojson::Marshal(m.ToJson()), R"({"statusCode":"200","statusMessage":"logs sent"})");

  auto wrong = gojson::Parse(R"({"statusCode":200})");
  ASSERT_TRUE(wrong);
  const Status e = m.FromJson(*wrong);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(ErrorOf(e).text(),
            "json: cannot unmarshal number 200 into Go struct field BaseResponseMessage.statusCode "
            "of type string");
}

}  // namespace
}  // namespace tarvo::messages
