// The parameter operations of the log-shipping requests and of the routes that read their
// input from the query and the headers.
#include "lib/core/sendlog/sendlog.h"

#include <gtest/gtest.h>

#include "lib/microservice/server/http.h"

namespace tarvo::sendlog {
namespace {

// Each row looks up one name in the same `values`. A list is joined with ", ", so two client codes
// give "c1, c2", and an empty list such as posId's reads as "", the same as an unknown name.
// Asking for "fromheader-sessionkey" works without the flag because the whole name is then
// compared with case ignored. The lower-case "fromheader-warehouseId" entry is not found under
// "warehouseId" even with the flag.
TEST(GetValueTest, NamesIgnoreCaseAndTheHeaderFormNeedsTheFlag) {
  const QueryValues values = {
      {"CLIENTCODE", {"c1", "c2"}},
      {"FromHeader-Sessionkey", {"s"}},
      {"posId", {}},
      {"fromheader-warehouseId", {"w"}},
  };
  struct Case {
    std::string key;
    bool header_form;
    std::string want;
  } cases[] = {
      {"clientCode", false, "c1, c2"},
      {"clientcode", true, "c1, c2"},
      {"sessionKey", false, ""},
      {"sessionKey", true, "s"},
      {"SESSIONKEY", true, "s"},
      {"FromHeader-Sessionkey", false, "s"},
      {"fromheader-sessionkey", false, "s"},
      {"posId", true, ""},
      // The prefix itself is matched exactly.
      {"warehouseId", true, ""},
      {"nothing", true, ""},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + (c.header_form ? " with headers" : ""));
    EXPECT_EQ(GetValue(values, c.key, c.header_form), c.want);
  }
}

// Several entries can match one key once case is ignored. An exact spelling beats them all;
// otherwise the first in byte order wins. Capitals sort before small letters, so "ClientCode"
// beats "clientcode", and "FromHeader-Clientcode" beats "clientcode" because 'F' (0x46) is below
// 'c' (0x63).
TEST(GetValueTest, TheExactNameWinsThenTheSortedOrder) {
  struct Case {
    std::string name;
    QueryValues values;
    std::string want;
  } cases[] = {
      {"exact among case variants",
       {{"CLIENTCODE", {"upper"}}, {"clientCode", {"exact"}}},
       "exact"},
      {"exact before a header", {{"FromHeader-ClientCode", {"h"}}, {"clientCode", {"q"}}}, "q"},
      {"first in name order", {{"clientcode", {"lower"}}, {"ClientCode", {"title"}}}, "title"},
      {"header sorts before lower case",
       {{"clientcode", {"q"}}, {"FromHeader-Clientcode", {"h"}}},
       "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asking three times checks that the choice among rival names is stable from call to call.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(GetValue(c.values, "clientCode", true), c.want);
  }
  // GetClientCode takes no flag, yet it accepts the header form, and it returns "" when nothing
  // matches.
  EXPECT_EQ(GetClientCode({{"FromHeader-Clientcode", {"abc"}}}), "abc");
  EXPECT_EQ(GetClientCode({{"clientcode", {"x y"}}}), "x y");
  EXPECT_EQ(GetClientCode({}), "");
}

TEST(GetValueFromParamsTest, HeaderFormFirstThenPlainNames) {
  // The client code is present twice with different values, "hc" under the header name and "qc"
  // under the plain one, so the clientCode rows show which entry won.
  const Params params = {
      {"FromHeader-Sessionkey", "from-header"}, {"posid", "p"},       {"FromHeader-X", "hx"},
      {"FromHeader-Clientcode", "hc"},          {"clientCode", "qc"},
  };
  struct Case {
    std::string key;
    bool header_form;
    std::string want;
  } cases[] = {
      {"sessionKey", true, "from-header"},
      {"sessionKey", false, ""},
      {"FromHeader-sessionkey", false, "from-header"},
      // No stripped name matches; the walk over the names as they are follows.
      {"fromheader-x", true, "hx"},
      {"POSID", true, "p"},
      {"posId", false, "p"},
      {"clientCode", true, "qc"},  // the exact name first
      {"CLIENTCODE", true, "hc"},  // then the name order: "FromHeader-..." before "clientCode"
      {"CLIENTCODE", false, "qc"},
      {"missing", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + (c.header_form ? " with headers" : ""));
    EXPECT_EQ(GetValueFromParams(params, c.key, c.header_form), c.want);
  }
}

// CheckParams does not stop at the first missing name: it gathers one message per name, in the
// order the names were passed, and joins them with ", ".
TEST(CheckParamsTest, MissingNamesAreListedInTheirOrder) {
  struct Case {
    std::string name;
    Params params;
    bool header_form;
    std::string error;  // empty: none missing
  } cases[] = {
      {"both missing",
       {{"sessionKey", "s"}},
       true,
       "there is no clientCode parameter, there is no posId parameter"},
      {"one missing", {{"CLIENTCODE", "c"}}, true, "there is no posId parameter"},
      {"an empty value is missing",
       {{"clientCode", ""}, {"posId", "p"}},
       true,
       "there is no clientCode parameter"},
      {"headers count with the flag",
       {{"FromHeader-Clientcode", "c"}, {"FromHeader-Posid", "p"}},
       true,
       ""},
      {"headers do not count without it",
       {{"FromHeader-Clientcode", "c"}, {"posId", "p"}},
       false,
       "there is no clientCode parameter"},
      {"all present", {{"clientcode", "c"}, {"POSID", "p"}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = CheckParams(c.params, c.header_form, {"clientCode", "posId"});
    // A good status has empty error text, so the same comparison serves the passing rows, and the
    // next line ties ok() to that emptiness.
    EXPECT_EQ(ErrorOf(st).text(), c.error);
    EXPECT_EQ(st.ok(), c.error.empty());
  }
  Status three = CheckParams({}, true, {"a", "b", "c"});
  EXPECT_EQ(ErrorOf(three).text(),
            "there is no a parameter, there is no b parameter, there is no c parameter");
  // With no names required there is nothing to miss, so even empty parameters pass.
  EXPECT_TRUE(CheckParams({}, true, {}).ok());
}

// The header added as "sessionkey" comes out as "FromHeader-Sessionkey". Repeated headers and
// repeated query parameters are joined alike: "a, b" and "1, 2".
TEST(GetParamsTest, HeadersEnterUnderTheirPrefixedNamesOnlyWithTheFlag) {
  auto r = httpserver::NewRequest("POST", "/api/v1/registerDevice?clientCode=c&posId=1&posId=2");
  r.header.Add("sessionkey", "s");
  r.header.Add("X-Multi", "a");
  r.header.Add("X-Multi", "b");

  const Params with = GetParams(r, true);
  EXPECT_EQ(with, (Params{{"FromHeader-Sessionkey", "s"},
                          {"FromHeader-X-Multi", "a, b"},
                          {"clientCode", "c"},
                          {"posId", "1, 2"}}));
  // The map that GetParams builds is the input GetValueFromParams expects, so the prefixed header
  // is found under its plain name.
  EXPECT_EQ(GetValueFromParams(with, "sessionKey", true), "s");

  const Params without = GetParams(r, false);
  EXPECT_EQ(without, (Params{{"clientCode", "c"}, {"posId", "1, 2"}}));

  // The overload for query values keeps a name with no values and maps it to "".
  EXPECT_EQ(GetParams(QueryValues{{"a", {"1", "2"}}, {"b", {}}}),
            (Params{{"a", "1, 2"}, {"b", ""}}));
  EXPECT_TRUE(GetParams(QueryValues{}).empty());
}

// Both sources yield the key "FromHeader-Sessionkey", and the query's "q" must survive, not the
// header's "h".
TEST(GetParamsTest, AQueryParameterReplacesAHeaderEntryOfTheSameName) {
  auto r = httpserver::NewRequest("GET", "/x?FromHeader-Sessionkey=q");
  r.header.Add("Sessionkey", "h");
  EXPECT_EQ(GetParams(r, true), (Params{{"FromHeader-Sessionkey", "q"}}));
}

// The call fails each time with the same text; the second round shows that the first leaves
// nothing behind that changes the answer.
TEST(SendLogToAwsTest, IsRetired) {
  for (int i = 0; i < 2; ++i) {
    Status st = SendLogToAws();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "Deprecated: use ToAWSCloud instead");
  }
}

}  // namespace
}  // namespace tarvo::sendlog
