/*
 * Feeds literal JSON to NewTarvoResponse and compares what its accessors return, then checks the
 * record types and the form encoder on their own. The raw accessors are compared as text, so
 * spacing inside a payload counts. Typed records go in through FromJson and come out through
 * ToJson, and gojson::Marshal turns the result into text so that key order and omitted keys show.
 * The tests share no state.
 */
#include "lib/microservice/transport/tarvoapi/response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/microservice/transport/tarvoapi/client.h"
#include "lib/microservice/transport/tarvoapi/records.h"

namespace tarvo::tarvoapi {
namespace {

TEST(TarvoResponseTest, EnvelopeOrBareArray) {
  struct Case {
    std::string name;
    std::string body;
    bool envelope;
    std::string error;
    std::string data;
    std::string records;
    // Expected elements of the records as raw text. The bare array row expects none although its
    // body has two elements, because the raw accessors read the envelope's keys.
    std::vector<std::string> slice;
  };
  // The records text keeps its inner blanks while the slice elements lose the blanks around them:
  // ` {"a": 1} ,` yields `{"a": 1}`. The type error row still counts as an envelope, with the
  // decoding failure reported by AsError.
  const std::vector<Case> cases = {
      {"bare array", R"( [1, {"a":2}] )", false, "", "", "", {}},
      {"envelope",
       R"({"data":{"x":1},"records":[ {"a": 1} , [2,3],"s" ],"status":{}})",
       true,
       "",
       R"({"x":1})",
       R"([ {"a": 1} , [2,3],"s" ])",
       {R"({"a": 1})", "[2,3]", R"("s")"}},
      {"envelope without records", R"({"status":{"errorCode":0}})", true, "", "", "", {}},
      {"null records", R"({"records":null})", true, "", "", "null", {}},
      {"error code",
       R"({"status":{"errorCode":1002,"responseStatus":"error"},"records":[1]})",
       true,
       "error code: 1002, message: error",
       "",
       "[1]",
       {"1"}},
      {"type error",
       R"({"status":"x"})",
       true,
       "json: cannot unmarshal string into Go struct field Response.status of type "
       "messages.Status",
       "",
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TarvoResponse r = NewTarvoResponse(c.body);
    EXPECT_EQ(r.has_envelope(), c.envelope);
    EXPECT_EQ(r.AsError().text(), c.error);
    EXPECT_EQ(r.RawData(), c.data);
    EXPECT_EQ(r.RawRecords(), c.records);
    EXPECT_EQ(r.RawResponse(), c.body);
    auto slice = r.RawSlice();
    // Missing and null records, and a body whose status failed to decode, must give an empty slice
    // here and not an error.
    ASSERT_TRUE(slice) << slice.error().text();
    EXPECT_EQ(*slice, c.slice);
  }
}

TEST(TarvoResponseTest, StatusCodeError) {
  struct Case {
    std::string code;
    std::string want;
  };
  // A sign is accepted, so "+299" is read as 299 and passes, while "-200" is a valid number
  // outside 200 to 299. Text that is not wholly a number, or that overflows 64 bits like the last
  // row, gets the "bad" message with the input unchanged, hence the double space for " 200".
  const std::vector<Case> cases = {
      {"", ""},
      {"200", ""},
      {"+299", ""},
      {"300", "status code: 300, message: m"},
      {"199", "status code: 199, message: m"},
      {"-200", "status code: -200, message: m"},
      {"401", "status code: 401, message: m"},
      {"20O", "bad status code: 20O m"},
      {" 200", "bad status code:  200 m"},
      {"+-1", "bad status code: +-1 m"},
      {"99999999999999999999", "bad status code: 99999999999999999999 m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    gojson::Json j = {{"message", "m"}};
    // The code travels as a JSON string. The empty row leaves the key out, so it covers an absent
    // code.
    if (!c.code.empty()) j["statusCode"] = c.code;
    EXPECT_EQ(NewTarvoResponse(j.dump()).StatusCodeError().text(), c.want);
  }
}

TEST(TarvoResponseTest, ConfigurationSlices) {
  const std::string good =
      R"([{"id":"1","application":"pos","level_id":"9","updateHQ":true,"value":{"k":[1]}},{}])";
  TarvoResponse r = NewTarvoResponse(good);
  auto list = r.PavoConfigurationSlice();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].LevelId, "9");
  EXPECT_TRUE((*list)[0].UpdateHQ);
  EXPECT_EQ((*list)[0].Value, gojson::Json::parse(R"({"k":[1]})"));
  // The value is a JSON object, not binary data, so there are no bytes to return.
  EXPECT_FALSE((*list)[0].GetValueBytes());
  EXPECT_EQ(gojson::Marshal((*list)[1].ToJson()), "{}");
  EXPECT_EQ(r.TemplateSlice().size(), 2u);

  TarvoResponse bad = NewTarvoResponse(R"([{"id":5}])");
  auto failed = bad.PavoConfigurationSlice();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "decoding to PAVO configuration, error: json: cannot unmarshal number 5 into Go "
            "struct field PavoConfiguration.id of type string");
  // The input that PavoConfigurationSlice rejects with an error gives an empty list here, the same
  // result as an empty records array.
  EXPECT_TRUE(bad.TemplateSlice().empty());
  EXPECT_TRUE(NewTarvoResponse(R"({"records":[]})").TemplateSlice().empty());
}

TEST(TarvoRecordsTest, OmissionRulesAndRawBytes) {
  UrlDescription empty;
  EXPECT_EQ(gojson::Marshal(empty.ToJson()), "{}");
  UrlDescription full{"t", "https://u", 443, 2, 1, "darwin"};
  EXPECT_EQ(gojson::Marshal(full.ToJson()),
            R"({"target":"t","url":"https://u","port":443,"weight":2,"priority":1,)"
            R"("operatingSystem":"darwin"})");
  UrlDescription back;
  ASSERT_TRUE(back.FromJson(full.ToJson()).ok());
  EXPECT_EQ(back, full);

  PavoConfiguration conf;
  conf.Name = "n";
  // A binary JSON value is what GetValueBytes returns as a string; Marshal writes the same two
  // bytes as base64 text.
  conf.Value = gojson::Json::binary({'h', 'i'});
  EXPECT_EQ(conf.GetValueBytes(), std::optional<std::string>("hi"));
  EXPECT_EQ(gojson::Marshal(conf.ToJson()), R"({"name":"n","value":"aGk="})");

  ServiceEndpoint e;
  ASSERT_TRUE(e.FromJson(gojson::Json::parse(R"({"URL":"https://x/","isSandbox":true})")).ok());
  EXPECT_EQ(e.Url, "https://x/");  // names match without regard to case
  EXPECT_TRUE(e.IsSandbox);
  // Unlike the records above, this one writes an empty documentation key.
  EXPECT_EQ(gojson::Marshal(e.ToJson()),
            R"({"isSandbox":true,"url":"https://x/","documentation":""})");

  UserInfo u;
  gojson::Json j = u.ToJson();
  // Count before indexing: operator[] on a mutable object adds a missing key as null, which would
  // change the size.
  EXPECT_EQ(j.size(), 26u);
  EXPECT_TRUE(j["veskDownloadURLs"].is_null());
  EXPECT_EQ(j.begin().key(), "userID");
  PosInfo p;
  EXPECT_EQ(p.ToJson().size(), 22u);
}

TEST(TarvoParametersTest, FormEncodingInAscendingNameOrder) {
  struct Case {
    Parameters params;
    std::string want;
  };
  // Blanks become "+" in names and values alike, so a literal "+" must turn into %2B to stay
  // distinct. An empty value keeps its "=".
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"b", "2"}, {"a", "1"}}, "a=1&b=2"},
      {{{"q", "a b+c&d=e"}}, "q=a+b%2Bc%26d%3De"},
      {{{"k y", "~._-"}}, "k+y=~._-"},
      {{{"e", ""}}, "e="},
      {{{"Z", "1"}, {"a", "2"}}, "Z=1&a=2"},  // byte order: upper case first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EncodeParameters(c.params), c.want);
  }
}

}  // namespace
}  // namespace tarvo::tarvoapi
