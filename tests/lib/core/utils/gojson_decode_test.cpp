/*
 * Checks that DecodeFirstValue reads the first JSON value of a text as Go's decoder does, down to
 * the wording of its errors. Most tests are tables handed to ExpectErrors, which compares the
 * error text, or to ExpectValues, which writes the decoded tree back with Marshal and compares
 * that. The later tests look at the tree directly for number kinds, infinities, depth and large
 * containers. The last one passes a decoded object on to ObjectReader.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "lib/core/utils/gojson.h"

namespace tarvo::gojson {
namespace {

using namespace std::string_literals;

// One input that must be refused, with the complete error text; the comparison is exact, so a
// change of wording fails the test.
struct ErrorCase {
  std::string in;
  std::string error;
};

// A failed ASSERT leaves only this helper, so the remaining rows of the table are skipped but the
// calling test goes on.
void ExpectErrors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.in);
    auto r = DecodeFirstValue(c.in);
    // The streamed part is evaluated only when the assertion fails, which is when `r` does hold a
    // value to print.
    ASSERT_FALSE(r) << "decoded as " << Marshal(*r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

struct ValueCase {
  std::string in;
  std::string marshalled;  // the first value, written back compactly
};

// Comparing the text from Marshal checks member order, escapes and number formatting together, so
// an expected string is the canonical form and not the input: 1.5e3 is expected as 1500.
void ExpectValues(const std::vector<ValueCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.in);
    auto r = DecodeFirstValue(c.in);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(Marshal(*r), c.marshalled);
  }
}

// Builds the deep nestings of the depth tests; a count of zero or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Plain "EOF" means that no value had begun. Once a first byte of a value has been read, running
// out of input is "unexpected EOF" instead, as the next test shows.
TEST(GoJsonDecodeTest, NothingButSpaceIsEof) {
  ExpectErrors({
      {"", "EOF"},
      {" ", "EOF"},
      {" \t\r\n\n ", "EOF"},
  });
}

// The rows cut the text at each kind of place: after a key, after a colon, after a comma, inside a
// string or escape, inside a literal. In "[[]" the inner array is complete, but the outer one is
// still open, so the value is not finished.
TEST(GoJsonDecodeTest, InputEndingInsideAValueIsUnexpectedEof) {
  ExpectErrors({
      {"{", "unexpected EOF"},
      {"  [", "unexpected EOF"},
      {"[ \n", "unexpected EOF"},
      {R"({"a")", "unexpected EOF"},
      {R"({"a":)", "unexpected EOF"},
      {R"({"a": 1)", "unexpected EOF"},
      {R"({"a":1,)", "unexpected EOF"},
      {R"({"a":1, "b)", "unexpected EOF"},
      {R"({"a":{"b":[1,2]})", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {"[1", "unexpected EOF"},
      {"[[]", "unexpected EOF"},
      {"[\"a\",\n", "unexpected EOF"},
      {R"("abc)", "unexpected EOF"},
      {R"("abc\)", "unexpected EOF"},
      {R"("\u12)", "unexpected EOF"},
      {"t", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"fals", "unexpected EOF"},
      {"nu", "unexpected EOF"},
      {"[true, nul", "unexpected EOF"},
      // The end of input acts like a space: it ends a complete number, but one still
      // waiting for digits is truncated (not "invalid character ' '").
      {"-", "unexpected EOF"},
      {"  -", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"1e", "unexpected EOF"},
      {"1E+", "unexpected EOF"},
      {"0.5e-", "unexpected EOF"},
      {"[1.", "unexpected EOF"},
  });
}

// A value is due at the start of the text, after "[", after a comma in an array and after a colon.
// That is why "[1,]" complains about the bracket: the comma has already promised another element.
// After "{" a key is due instead, which gives "{]" its different message. Only '-' or a digit can
// start a number, so "+1" and ".5" fail on their first byte.
TEST(GoJsonDecodeTest, BadByteWhereAValueShouldStart) {
  ExpectErrors({
      {"x", "invalid character 'x' looking for beginning of value"},
      {"  ]", "invalid character ']' looking for beginning of value"},
      {"}", "invalid character '}' looking for beginning of value"},
      {",", "invalid character ',' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"Infinity", "invalid character 'I' looking for beginning of value"},
      {"True", "invalid character 'T' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[,1]", "invalid character ',' looking for beginning of value"},
      {"[1,,2]", "invalid character ',' looking for beginning of value"},
      {R"({"a":})", "invalid character '}' looking for beginning of value"},
      {R"({"a":,"b":1})", "invalid character ',' looking for beginning of value"},
      {"[1,x", "invalid character 'x' looking for beginning of value"},
      {"[.5]", "invalid character '.' looking for beginning of value"},
      {"[1, 'x']", R"(invalid character '\'' looking for beginning of value)"},
      {"[}", "invalid character '}' looking for beginning of value"},
      {"{]", "invalid character ']' looking for beginning of object key string"},
  });
}

TEST(GoJsonDecodeTest, OffendingBytesAreQuotedAsGoQuotesThem) {
  // Shared ending of the messages, so that the rows show only how the byte is quoted.
  const std::string ctx = " looking for beginning of value";
  // The s suffix on "\0" builds a std::string of length one. A plain literal would be cut at the
  // zero byte, and the decoder would see empty input and answer "EOF". Errors are found byte by
  // byte, not character by character: in the last row the two-byte character C3 A9 is reported by
  // its first byte alone, as U+00C3, which is written C3 83 in UTF-8.
  ExpectErrors({
      // ASCII controls: short escapes where Go has them, \x otherwise.
      {"\f", R"(invalid character '\f')" + ctx},
      {"\v", R"(invalid character '\v')" + ctx},
      {"\a", R"(invalid character '\a')" + ctx},
      {"\b", R"(invalid character '\b')" + ctx},
      {"\x01", R"(invalid character '\x01')" + ctx},
      {"\x1f", R"(invalid character '\x1f')" + ctx},
      {"\0"s, R"(invalid character '\x00')" + ctx},
      {"\x7f", R"(invalid character '\x7f')" + ctx},
      {"\\", R"(invalid character '\\')" + ctx},
      {"/", "invalid character '/'" + ctx},
      {"#", "invalid character '#'" + ctx},
      // Bytes above ASCII are shown as the Latin-1 character of the same number: printable
      // ones as that character in UTF-8, the others as \u00XX.
      {"\x80", R"(invalid character '\u0080')" + ctx},
      {"\x9f", R"(invalid character '\u009f')" + ctx},
      {"\xa0", R"(invalid character '\u00a0')" + ctx},
      {"\xad", R"(invalid character '\u00ad')" + ctx},
      {"\xa1", "invalid character '\xc2\xa1'" + ctx},
      {"\xe9", "invalid character '\xc3\xa9'" + ctx},
      {"\xff", "invalid character '\xc3\xbf'" + ctx},
      // A UTF-8 byte order mark is not skipped: its first byte is 0xEF, shown as 'ï'.
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf'" + ctx},
      {"[1 \xc3\xa9]", "invalid character '\xc3\x83' after array element"},
  });
}

// The message tells which part of an object was being read: a key string after "{" or a comma, a
// colon after the key, and a comma or "}" after the value. A trailing comma therefore fails on the
// "}" as a missing key. In the last row the innermost open container decides, so the "}" is
// reported as wrong after an array element.
TEST(GoJsonDecodeTest, ObjectSyntaxErrors) {
  ExpectErrors({
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{'a':1}", R"(invalid character '\'' looking for beginning of object key string)"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a":1, ,)", "invalid character ',' looking for beginning of object key string"},
      {R"({"a",)", "invalid character ',' after object key"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a"})", "invalid character '}' after object key"},
      {R"({"a" "b"})", R"(invalid character '"' after object key)"},
      {R"({"a"=1})", "invalid character '=' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {R"({"a":1])", "invalid character ']' after object key:value pair"},
      {R"({"a":1;)", "invalid character ';' after object key:value pair"},
      {R"({"a":"x"1})", "invalid character '1' after object key:value pair"},
      {R"({"a":[1}})", "invalid character '}' after array element"},
  });
}

// After an element only space, a comma or "]" may follow. In "[01]" the 0 is already a whole
// number, since a leading zero takes no further digits, and the 1 is then the wrong byte. In
// "[1.5.3]" the fraction has been read, so a second point cannot continue the number.
TEST(GoJsonDecodeTest, ArraySyntaxErrors) {
  ExpectErrors({
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"[1:2]", "invalid character ':' after array element"},
      {R"(["a" "b"])", R"(invalid character '"' after array element)"},
      {"[true false]", "invalid character 'f' after array element"},
      {"[{}{}]", "invalid character '{' after array element"},
      // Inside an array a number ends at the first byte that cannot continue it.
      {"[01]", "invalid character '1' after array element"},
      {"[-01]", "invalid character '1' after array element"},
      {"[1.5.3]", "invalid character '.' after array element"},
      {"[1e5e]", "invalid character 'e' after array element"},
      {"[0x10]", "invalid character 'x' after array element"},
  });
}

TEST(GoJsonDecodeTest, StringSyntaxErrors) {
  ExpectErrors({
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {"\"a\tb\"", R"(invalid character '\t' in string literal)"},
      {"\"a\rb\"", R"(invalid character '\r' in string literal)"},
      {"\"\x01\"", R"(invalid character '\x01' in string literal)"},
      {"\"\x1f\"", R"(invalid character '\x1f' in string literal)"},
      {"\"\0\""s, R"(invalid character '\x00' in string literal)"},
      {"{\"a\nb\":1}", R"(invalid character '\n' in string literal)"},
      {"[\"ok\", \"bad\x02\"]", R"(invalid character '\x02' in string literal)"},
      {R"("\x41")", "invalid character 'x' in string escape code"},
      {R"("\U0041")", "invalid character 'U' in string escape code"},
      {R"("\')", R"(invalid character '\'' in string escape code)"},
      {R"("\a")", "invalid character 'a' in string escape code"},
      {R"("\ ")", "invalid character ' ' in string escape code"},
      {"\"\\\n\"", R"(invalid character '\n' in string escape code)"},
      {R"("\u00g0")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {R"("\u")", R"(invalid character '"' in \u hexadecimal character escape)"},
      {R"("\u12")", R"(invalid character '"' in \u hexadecimal character escape)"},
      {R"("\u 123")", R"(invalid character ' ' in \u hexadecimal character escape)"},
      {R"("\uD83D\u")", R"(invalid character '"' in \u hexadecimal character escape)"},
      {R"({"\uzzzz":1})", R"(invalid character 'z' in \u hexadecimal character escape)"},
  });
}

// The message depends on how far the number had come. Right after '-' a digit is required, after
// '.' a digit is required, and after 'e' one sign and then a digit. So "1.e5" fails on the 'e'
// after the decimal point, and "1e+-2" fails on the second sign. A space or a closing bracket at
// such a place is a wrong byte like any other; only the end of the input is reported as
// truncation.
TEST(GoJsonDecodeTest, NumberSyntaxErrors) {
  ExpectErrors({
      {"-a", "invalid character 'a' in numeric literal"},
      {"- 1", "invalid character ' ' in numeric literal"},
      {"--1", "invalid character '-' in numeric literal"},
      {"-.5", "invalid character '.' in numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {R"({"a":-})", "invalid character '}' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1. ", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"0..1", "invalid character '.' after decimal point in numeric literal"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e ", "invalid character ' ' in exponent of numeric literal"},
      {"1e+]", "invalid character ']' in exponent of numeric literal"},
      {"1E-a", "invalid character 'a' in exponent of numeric literal"},
      {"1e+-2", "invalid character '-' in exponent of numeric literal"},
      {"[1e]", "invalid character ']' in exponent of numeric literal"},
      {"2.5E,", "invalid character ',' in exponent of numeric literal"},
  });
}

// Literals are matched byte by byte and with case, and the message names the next byte that was
// expected. In "trux" the first three bytes fit, so 'e' was due. A bracket, comma or space does
// not end a literal early: "nul]" is reported as a wrong byte inside null, not as a fault of the
// array.
TEST(GoJsonDecodeTest, LiteralSyntaxErrors) {
  ExpectErrors({
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"tru ", "invalid character ' ' in literal true (expecting 'e')"},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"fAlse", "invalid character 'A' in literal false (expecting 'a')"},
      {"fax", "invalid character 'x' in literal false (expecting 'l')"},
      {"falx", "invalid character 'x' in literal false (expecting 's')"},
      {"fals0", "invalid character '0' in literal false (expecting 'e')"},
      {"nx", "invalid character 'x' in literal null (expecting 'u')"},
      {"nil", "invalid character 'i' in literal null (expecting 'u')"},
      {"nux", "invalid character 'x' in literal null (expecting 'l')"},
      {"nul]", "invalid character ']' in literal null (expecting 'l')"},
      {"[nul,1]", "invalid character ',' in literal null (expecting 'l')"},
  });
}

// Arrays and objects count towards one limit. The row with 5000 copies of an array holding an
// object reaches 10000 levels, and the next "[" is level 10001. The depth is checked when a
// container opens, so adding all the closing brackets in the second row does not change the error.
TEST(GoJsonDecodeTest, NestingDeeperThanTenThousandIsRefused) {
  ExpectErrors({
      {Repeat("[", 10001), "invalid character '[' exceeded max depth"},
      {Repeat("[", 10001) + Repeat("]", 10001), "invalid character '[' exceeded max depth"},
      {Repeat(R"({"a":)", 10001), "invalid character '{' exceeded max depth"},
      {Repeat("[", 10000) + "{", "invalid character '{' exceeded max depth"},
      {Repeat("[{\"k\":", 5000) + "[", "invalid character '[' exceeded max depth"},
      // At the limit itself only the missing end is wrong.
      {Repeat("[", 10000), "unexpected EOF"},
  });
}

// Exactly 10000 levels must decode, be written back and be walked, for arrays and for objects.
// Together with the previous test this pins the limit from both sides.
TEST(GoJsonDecodeTest, NestingUpToTheLimitDecodes) {
  const std::string arrays = Repeat("[", 10000) + "1" + Repeat("]", 10000);
  auto r = DecodeFirstValue(arrays + " trailing");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Marshal(*r), arrays);

  const std::string objects = Repeat(R"({"a":)", 10000) + "null" + Repeat("}", 10000);
  r = DecodeFirstValue(objects);
  ASSERT_TRUE(r) << r.error().text();
  // The walk moves a pointer down the tree, so no level is copied on the way.
  const Json* inner = &*r;
  int depth = 0;
  while (inner->is_object()) {
    inner = &inner->at("a");
    ++depth;
  }
  // Each turn of the loop goes through one object, and the null in the middle ends it, so the
  // count equals the number of nested objects.
  EXPECT_EQ(depth, 10000);
  EXPECT_TRUE(inner->is_null());
}

// The same bytes can be fine here and an error inside a container. "1e5e" gives 100000 because the
// value is over before the second 'e', whereas "[1e5e]" fails, since the array still has to be
// closed. Even bytes that could never be JSON, such as 0x01 or 0xff, do no harm once the value has
// ended.
TEST(GoJsonDecodeTest, OnlyTheFirstValueIsRead) {
  ExpectValues({
      // After a number, string or literal the value ends where the first byte that cannot
      // continue it stands; that byte and the rest are never looked at.
      {"123abc", "123"},
      {"  42  ", "42"},
      {"01", "0"},
      {"0x10", "0"},
      {"1.5.3", "1.5"},
      {"1e5e", "100000"},
      {"-7-", "-7"},
      {"truex", "true"},
      {"falsetrue", "false"},
      {"nullnull", "null"},
      {R"("a""b")", R"("a")"},
      {"\"a\" \x01", R"("a")"},
      // After an object or array the closing byte ends the value.
      {R"({"a":1}x)", R"({"a":1})"},
      {R"({"a":1}})", R"({"a":1})"},
      {"[1]]", "[1]"},
      {"{} {", "{}"},
      {"[] garbage \xff", "[]"},
      {"[1]\n[2]", "[1]"},
  });
}

TEST(GoJsonDecodeTest, ValuesDecode) {
  ExpectValues({
      {"null", "null"},
      {" true", "true"},
      {"false ", "false"},
      {"0", "0"},
      {"-12", "-12"},
      {"3.25", "3.25"},
      {"1.5e3", "1500"},
      {"1E2", "100"},
      {"-2.5e-3", "-0.0025"},
      {"[]", "[]"},
      {"[ ]", "[]"},
      {"{}", "{}"},
      {" { \n} ", "{}"},
      {"[[],{}]", "[[],{}]"},
      {" [ 1 , { \"k\" : \"v\" } , [ true ] ] ", R"([1,{"k":"v"},[true]])"},
      {"\t{\"s\":\"x\",\"n\":-1,\"f\":0.5,\"b\":false,\"z\":null,\"a\":[1,\"2\"]}",
       R"({"s":"x","n":-1,"f":0.5,"b":false,"z":null,"a":[1,"2"]})"},
      // Members keep the order of the text.
      {R"({"zeta":1,"alpha":2,"mid":{"y":1,"x":2}})",
       R"({"zeta":1,"alpha":2,"mid":{"y":1,"x":2}})"},
      // A repeated name: the last value wins.
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      // Names differing only in case are different members.
      {R"({"Name":"x","name":"y"})", R"({"Name":"x","name":"y"})"},
      {R"({"a\u0062":1})", R"({"ab":1})"},
      {R"({"":0})", R"({"":0})"},
  });
}

TEST(GoJsonDecodeTest, StringsDecodeAsGoDecodesThem) {
  // Some literals are split in two because a hexadecimal escape in C++ takes every hex digit after
  // it: "\xff" directly followed by "b" would be read as one oversized escape. Marshal writes "\/"
  // back as a bare slash and U+2028 as an escape, so those outputs differ in form from what a
  // plain copy would give.
  ExpectValues({
      {R"("")", R"("")"},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u0041\u00e9\u00E9")", "\"A\xc3\xa9\xc3\xa9\""},
      {R"("\u0000")", R"("\u0000")"},
      {R"("\u2028")", R"("\u2028")"},
      {"\"\x7f\"", "\"\x7f\""},
      {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // A surrogate pair makes one character.
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\uD83D\uDE00")", "\"\xf0\x9f\x98\x80\""},
      // An unpaired surrogate becomes U+FFFD; the escape after it is read on its own.
      {R"("\ud800")", "\"\xef\xbf\xbd\""},
      {R"("\ud800x")", "\"\xef\xbf\xbdx\""},
      {R"("\ud800\u0041")",
       "\"\xef\xbf\xbd"
       "A\""},
      {R"("\udc00")", "\"\xef\xbf\xbd\""},
      {R"("\udc00\ud800\udc00")", "\"\xef\xbf\xbd\xf0\x90\x80\x80\""},
      {R"("\ud800\ud800\udc00")", "\"\xef\xbf\xbd\xf0\x90\x80\x80\""},
      {R"("\ud800\n")", "\"\xef\xbf\xbd\\n\""},
      // Invalid UTF-8 is accepted; every byte that starts no valid sequence is one U+FFFD.
      {"\"a\xff"
       "b\"",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\"\xe2\x82\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\"\xc0\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\"\xed\xa0\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\"\xf4\x90\x80\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"{\"k\xff\":\"v\"}", "{\"k\xef\xbf\xbd\":\"v\"}"},
  });
}

// The first three rows are the limits of signed and unsigned 64-bit integers and must stay exact.
// 18446744073709551616 is 2^64, which a double holds exactly, so its digits survive.
// -9223372036854775809 lies one below the signed minimum, and the nearest double is -2^63, hence
// the changed last digit. A value too small for a double becomes 0, and 4.9e-324 is the smallest
// positive double, whose shortest form is 5e-324.
TEST(GoJsonDecodeTest, NumbersKeepTheirValue) {
  ExpectValues({
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      // Beyond 64 bits a number is a double, as Go's float64.
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775809", "-9223372036854775808"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"0.1", "0.1"},
      {"1e-400", "0"},
      {"4.9e-324", "5e-324"},
  });

  // The stored kind follows from how the number is written, not from its value: no sign gives
  // unsigned, a minus gives signed, and a point or exponent gives floating even for the whole
  // number 7.0. An integer too large for 64 bits becomes floating as well.
  struct KindCase {
    const char* in;
    Json::value_t kind;
  } kinds[] = {
      {"0", Json::value_t::number_unsigned}, {"7", Json::value_t::number_unsigned},
      {"-7", Json::value_t::number_integer}, {"7.0", Json::value_t::number_float},
      {"7e0", Json::value_t::number_float},  {"18446744073709551616", Json::value_t::number_float},
  };
  for (const auto& c : kinds) {
    SCOPED_TRACE(c.in);
    auto r = DecodeFirstValue(c.in);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->type(), c.kind);
  }

  // "-0" fits an integer field as Go's ParseInt reads it: zero.
  auto zero = DecodeFirstValue("-0");
  ASSERT_TRUE(zero) << zero.error().text();
  // is_number_integer is true for the signed and the unsigned kind, so this only rules out a
  // floating negative zero.
  EXPECT_TRUE(zero->is_number_integer());
  EXPECT_EQ(zero->get<std::int64_t>(), 0);
}

// A number too large for a double decodes as an infinity of the same sign and is not an error. The
// last row is just above the largest finite double, about 1.7976931348623157e308, and far enough
// above it to round to infinity.
TEST(GoJsonDecodeTest, NumbersBeyondTheDoubleRangeDoNotFail) {
  struct Case {
    const char* in;
    double sign;
  } cases[] = {{"1e400", 1}, {"-1e400", -1}, {"1.7976931348623159e308", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = DecodeFirstValue(c.in);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->is_number_float());
    const double v = r->get<double>();
    EXPECT_TRUE(std::isinf(v));
    // isinf accepts both infinities, so the sign has to be checked separately.
    EXPECT_EQ(std::signbit(v), c.sign < 0);
  }
  // One such number must not spoil the rest of the object: the member after it is still read.
  auto r = DecodeFirstValue(R"({"big":1e999,"ok":"yes"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->at("ok"), "yes");
}

// Containers of every size, nested, with repeated names in small objects (searched pairwise)
// and large ones (searched through an index): the tree equals the one that ordered_json's own
// member-by-member insertion makes.
TEST(GoJsonDecodeTest, ContainersOfAnySizeMatchOrderedJsonInsertion) {
  struct Case {
    int members;
    int repeat_every;  // every n-th member repeats an earlier name; 0: none
  } cases[] = {{0, 0},  {1, 0},  {2, 2},   {15, 0},   {16, 3},
               {17, 0}, {17, 4}, {100, 7}, {1000, 2}, {5000, 0}};
  // Each round builds the JSON text and the expected tree side by side, member by member, so both
  // see the same names in the same order.
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} members, repeat every {}", c.members, c.repeat_every));
    std::string text = "{";
    Json want = Json::object();
    for (int i = 0; i < c.members; ++i) {
      // Testing repeat_every first keeps the remainder from being taken by zero in the rows
      // without repeats.
      const bool repeat = c.repeat_every > 0 && i > 0 && i % c.repeat_every == 0;
      // A repeat uses a smaller number: with repeat_every 3, member 3 is written as "m1" and so
      // meets the name of member 1 again.
      const std::string name = fmt::format("m{}", repeat ? i / c.repeat_every : i);
      // Members alternate between scalars, empty containers and small nested ones.
      std::string value;
      Json v;
      // The kind of value cycles with the index, so containers of five or more members mix all
      // five kinds.
      switch (i % 5) {
        case 0:
          value = std::to_string(i);
          v = i;
          break;
        case 1:
          value = "[]";
          v = Json::array();
          break;
        case 2:
          value = "{}";
          v = Json::object();
          break;
        case 3:
          // The doubled braces are fmt's way to write one brace; for i = 3 the text is
          // [3,{"x":3},[]].
          value = fmt::format("[{},{{\"x\":{}}},[]]", i, i);
          v = Json::array({i, Json{{"x", i}}, Json::array()});
          break;
        default:
          // The nested object repeats its own key, first with an array and then with a string. The
          // expected tree holds only the string, so replacing a value must also get rid of the
          // nested one before it.
          value = fmt::format("{{\"k\":[{}],\"k\":\"v{}\"}}", i, i);
          v = Json{{"k", fmt::format("v{}", i)}};
          break;
      }
      text += fmt::format("{}\"{}\" : {}", i ? ", " : "", name, value);
      // Assignment through the name appends a new member or overwrites an old one where it stands,
      // which is the order the decoder has to reproduce.
      want[name] = v;
    }
    text += "}";
    auto got = DecodeFirstValue(text);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(Marshal(*got), Marshal(want));
    // The same object as the element of an array, between empty and non-empty siblings.
    auto in_array = DecodeFirstValue("[[], " + text + ", {}, [1, {\"a\": []}]]");
    ASSERT_TRUE(in_array) << in_array.error().text();
    // The neighbours on both sides show that the members of the large object stay inside it and
    // that the elements after it are still placed in the outer array.
    EXPECT_EQ(Marshal(*in_array), "[[]," + Marshal(want) + R"(,{},[1,{"a":[]}]])");
  }
}

// A body of 300,000 members and one of 300,000 elements decode whole (the time it takes is
// measured, not asserted: bench/ and the report of the change that made decoding linear).
TEST(GoJsonDecodeTest, HundredsOfThousandsOfMembersDecode) {
  constexpr int kCount = 300000;
  // The text begins with one fixed member, so each generated member can start with a comma without
  // a special case for the first.
  std::string object = R"({"entity":"sample-ms")";
  std::string array = "[";
  for (int i = 0; i < kCount; ++i) {
    object += fmt::format(R"(,"k{}":{})", i, i);
    array += fmt::format("{}{}", i ? "," : "", i);
  }
  object += "}";
  array += "]";
  auto o = DecodeFirstValue(object);
  ASSERT_TRUE(o) << o.error().text();
  // The extra one is the "entity" member that precedes the generated ones.
  ASSERT_EQ(o->size(), static_cast<std::size_t>(kCount + 1));
  EXPECT_EQ((*o)["entity"], "sample-ms");
  EXPECT_EQ((*o)["k0"], 0);
  EXPECT_EQ((*o)["k150000"], 150000);
  // The last member in iteration is the last one written, so the order of the text holds at this
  // size too.
  EXPECT_EQ(std::prev(o->end()).key(), fmt::format("k{}", kCount - 1));
  auto a = DecodeFirstValue(array);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_EQ(a->size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ((*a)[kCount - 1], kCount - 1);
}

// The reader finds "Port" and "NAME" under lower-case names, so its lookup ignores case although
// the decoder keeps names as written. The second object in the text plays no part.
TEST(GoJsonDecodeTest, DecodedRecordFeedsTheObjectReader) {
  auto r = DecodeFirstValue(R"(  {"Port": 8080, "NAME": "svc", "debug": true} {"ignored": 1})");
  ASSERT_TRUE(r) << r.error().text();
  std::int64_t port = 0;
  std::string name;
  bool debug = false;
  ObjectReader reader(*r, "Config");
  reader.Int64("port", port);
  reader.String("name", name);
  reader.Bool("debug", debug);
  // The error is asked for once after all the reads, and it covers each of them.
  EXPECT_TRUE(reader.error().ok());
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(name, "svc");
  EXPECT_TRUE(debug);
}

}  // namespace
}  // namespace tarvo::gojson
