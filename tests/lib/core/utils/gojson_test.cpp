/*
 * Pins the JSON writer and reader to the text and behaviour Go's encoding/json is known for. The
 * writer tests compare exact output for numbers, strings and whole documents, so a changed digit
 * or escape fails. The reader tests take a parsed document through member lookup or through an
 * ObjectReader, which fills variables in place and remembers an error. The last tests cover texts
 * that Parse has to refuse, by syntax or by depth.
 */
#include "lib/core/utils/gojson.h"

#include <gtest/gtest.h>

namespace tarvo::gojson {
namespace {

// The notation switches at both ends: 1e20 is written out in full while 1e21 takes an exponent,
// and 0.000001 stays decimal while 1e-7 does not.
TEST(GoJsonTest, FloatsAreWrittenAsGoWritesThem) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {7777.0, "7777"},
      {0.5, "0.5"},
      {8080.0, "8080"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(FormatFloat(c.in), c.out);
    EXPECT_EQ(Marshal(Json(c.in)), c.out);
  }
}

// The html flag decides only about <, > and &. Valid UTF-8 passes through unescaped, except
// U+2028, and the stray byte 0xff turns into the replacement character escape.
TEST(GoJsonTest, StringsAreEscapedLikeGo) {
  struct Case {
    std::string in;
    bool html;
    const char* out;
  } cases[] = {
      {"a<b>&c", true, R"("a\u003cb\u003e\u0026c")"},
      {"a<b>&c", false, R"("a<b>&c")"},
      {"q\"\\\n\r\t", true, R"("q\"\\\n\r\t")"},
      {std::string("\x01", 1), true, R"("\u0001")"},
      {"\xe2\x80\xa8", true, R"("\u2028")"},
      {"caf\xc3\xa9", true, "\"caf\xc3\xa9\""},
      {"bad\xff", true, R"("bad\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Marshal(Json(c.in), MarshalOptions{"", "", c.html}), c.out);
  }
}

TEST(GoJsonTest, IndentedLayoutMatchesMarshalIndent) {
  Json j = Json::object();
  j["a"] = 1;
  j["b"] = Json::array({true, false});
  j["c"] = Json::object();
  j["d"] = Json::array();
  // Empty containers must stay as {} and [] on one line even when indenting, which is why both are
  // in the document.
  j["e"] = nullptr;
  EXPECT_EQ(MarshalIndent(j, "  "),
            "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    false\n  ],\n  \"c\": {},\n  \"d\": [],\n"
            "  \"e\": null\n}");
  EXPECT_EQ(Marshal(j), R"({"a":1,"b":[true,false],"c":{},"d":[],"e":null})");
}

TEST(GoJsonTest, MembersMatchWithoutRegardToCaseAndTheLastWins) {
  auto j = Parse(R"({"autoupdate": true, "AutoUpdate": false, "other": 1})");
  ASSERT_TRUE(j);
  const Json* v = FindMember(*j, "autoUpdate");
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(v->get<bool>());
  EXPECT_EQ(FindMember(*j, "missing"), nullptr);
}

TEST(GoJsonTest, ReaderKeepsGoingAfterATypeErrorAndReportsTheFirst) {
  auto j = Parse(R"({"a": "x", "b": 5, "c": 1.5, "d": null, "e": "later"})");
  ASSERT_TRUE(j);
  bool a = true;
  // The starting values are chosen to show whether a read wrote anything: 1.5 does not fit an
  // integer, so c stays 7, and null leaves d at "kept".
  std::int64_t b = 0, c = 7;
  std::string d = "kept", e;
  ObjectReader r(*j, "Rec");
  r.Bool("a", a);
  r.Int64("b", b);
  r.Int64("c", c);
  r.String("d", d);
  r.String("e", e);
  EXPECT_TRUE(a);
  EXPECT_EQ(b, 5);
  EXPECT_EQ(c, 7);
  EXPECT_EQ(d, "kept");
  EXPECT_EQ(e, "later");
  EXPECT_EQ(r.error().text(),
            "json: cannot unmarshal string into Go struct field Rec.a of type bool");
}

TEST(GoJsonTest, ParseErrorsCarryTheParserWords) {
  auto j = Parse("{\"a\": ");
  ASSERT_FALSE(j);
  EXPECT_NE(j.error().text().find("parse error"), std::string::npos);
}

// nlohmann's parser has no depth limit, and an ordered object that grows copies its members
// one recursion per level: a deeply nested member followed by another one overflowed the stack.
// Parse refuses what Go refuses, before parsing.
TEST(GoJsonTest, ParseRefusesNestingDeeperThanGoAllows) {
  // The enclosing object is a level too, so kMaxParseDepth - 1 arrays land exactly on the limit
  // and one more array exceeds it.
  auto nested = [](std::size_t depth) {
    return R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"Port":1})";
  };
  auto at_limit = Parse(nested(kMaxParseDepth - 1));
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  EXPECT_EQ(at_limit->at("Port"), 1);

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"one level too deep", nested(kMaxParseDepth), "invalid character '[' exceeded max depth"},
      {"a million levels", nested(1000000), "invalid character '[' exceeded max depth"},
      {"objects", std::string(20000, '{'), "invalid character '{' exceeded max depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }

  // Brackets in strings are text.
  auto in_string = Parse("[\"" + std::string(20000, '[') + "\\\"\"]");
  ASSERT_TRUE(in_string) << in_string.error().text();
  // The text holds 20000 brackets and one escaped quote, 20001 characters. The escaped quote must
  // not end the string while depth is being counted.
  EXPECT_EQ(in_string->at(0).get<std::string>().size(), 20001u);
}

}  // namespace
}  // namespace tarvo::gojson
