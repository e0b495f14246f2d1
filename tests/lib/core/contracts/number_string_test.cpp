#include "lib/core/contracts/number_string.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(NumberStringTest, ReadsAndWritesBack) {
  struct Case {
    const char* in;
    const char* out;
    const char* text;
    std::int64_t as_int;
  } cases[] = {
      {"7777", "7777", "7777", 7777},   {"\"7777\"", "7777", "7777", 7777},
      {"\"abc\"", "\"abc\"", "abc", 0}, {"null", "\"\"", "", 0},
      {"8080.0", "8080", "8080", 8080}, {"0.5", "0.5", "0.5", 0},
      {"-3.9", "-3.9", "-3.9", -3},     {"\"1e3\"", "1000", "1000", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    NumberString n;
    auto j = gojson::Parse(c.in);
    ASSERT_TRUE(j);
    ASSERT_TRUE(n.UnmarshalJSON(*j).ok());
    EXPECT_EQ(gojson::Marshal(n.MarshalJSON()), c.out);
    EXPECT_EQ(n.String(), c.text);
    EXPECT_EQ(n.Int(), c.as_int);
  }
}

// A number beyond the 64-bit integer range (a port of 1e300 in a configuration file) has no
// integer form: Int() is 0, as for a text, instead of an undefined conversion.
TEST(NumberStringTest, IntOfNumbersBeyondInt64IsZero) {
  struct Case {
    const char* in;
    std::int64_t as_int;
  } cases[] = {
      {"1e300", 0},
      {"-1.5e300", 0},
      {"\"9.3e18\"", 0},
      {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},
      {"9.2e18", 9200000000000000000},
      {"-9.2e18", -9200000000000000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    NumberString n;
    auto j = gojson::Parse(c.in);
    ASSERT_TRUE(j);
    ASSERT_TRUE(n.UnmarshalJSON(*j).ok());
    EXPECT_EQ(n.Int(), c.as_int);
  }
}

TEST(NumberStringTest, NeverSetWritesNull) {
  NumberString n;
  EXPECT_EQ(gojson::Marshal(n.MarshalJSON()), "null");
  EXPECT_EQ(n.String(), "");
  EXPECT_EQ(n.Int(), 0);
}

TEST(NumberStringTest, HeldNumberWinsOverALaterText) {
  NumberString n = NumberString::FromInt(7777);
  ASSERT_TRUE(n.UnmarshalJSON(gojson::Json("abc")).ok());
  EXPECT_EQ(gojson::Marshal(n.MarshalJSON()), "7777");
  EXPECT_EQ(n.String(), "7777");
}

TEST(NumberStringTest, ObjectsAndArraysAreRefusedAndChangeNothing) {
  NumberString n = NumberString::FromInt(5);
  EXPECT_FALSE(n.UnmarshalJSON(gojson::Json::object()).ok());
  EXPECT_FALSE(n.UnmarshalJSON(gojson::Json::array()).ok());
  EXPECT_EQ(n.Int(), 5);
}

TEST(NumberStringTest, SettersReplaceTheValue) {
  NumberString n;
  n.SetString("x");
  n.SetFloat64(2.5);
  EXPECT_EQ(gojson::Marshal(n.MarshalJSON()), "2.5");
  n.SetInt(3);
  EXPECT_EQ(n.Float64(), 3.0);
  n.SetFloat32(1.5f);
  EXPECT_EQ(n.String(), "1.5");
}

}  // namespace
}  // namespace tarvo
