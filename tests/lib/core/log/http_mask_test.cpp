/*
 * Checks which credentials are replaced by *** in header values, form and query text, and JSON.
 * MaskHeaderValue decides by the header's name, while MaskText looks for credential names inside
 * the text itself. Both leave the surrounding text as it was, so each case compares the full
 * result.
 */
#include "lib/core/log/http_mask.h"

#include <gtest/gtest.h>

namespace tarvo::log {
namespace {

// Names match as a whole and without regard to case, so X-Jwt-Hint keeps its value. A header that
// is no credential itself still has its value searched, which is how the token in Referer gets
// masked.
TEST(MaskTest, CredentialHeaders) {
  struct Case {
    std::string name;
    std::string value;
    std::string want;
  };
  std::vector<Case> cases = {
      {"Authorization", "Bearer abc.def", "***"},
      {"authorization", "Basic dXNlcjpwYXNz", "***"},
      {"JWT", "eyJhbGciOi", "***"},
      {"sessionkey", "s3cr3t", "***"},
      {"SessionKey", "s3cr3t", "***"},
      {"Hmac-Auth", "sig", "***"},
      {"partnerKey", "pk", "***"},
      {"Proxy-Authorization", "Basic x", "***"},
      {"Cookie", "jwt=abc", "***"},
      {"Content-Type", "application/json", "application/json"},
      {"X-Jwt-Hint", "keep", "keep"},
      {"Referer", "https://h/p?token=abc&x=1", "https://h/p?token=***&x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskHeaderValue(c.name, c.value), c.want);
  }
}

// A key is compared after percent-decoding, so pass%77ord counts as password but is printed as it
// came. The value ends at &, # or a quote, and an empty one becomes *** too.
TEST(MaskTest, FormAndQueryFields) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"username=anna&password=hunter2", "username=anna&password=***"},
      {"password=hunter2&username=anna", "password=***&username=anna"},
      {"sessionKey=a&token=b&identityToken=c&jwt=d&keep=e",
       "sessionKey=***&token=***&identityToken=***&jwt=***&keep=e"},
      {"PASSWORD=x", "PASSWORD=***"},
      {"pass%77ord=x&a=b", "pass%77ord=***&a=b"},
      {"mypassword=x&password2=y", "mypassword=x&password2=y"},
      {"/api/login?user=a&password=p%26q#frag", "/api/login?user=a&password=***#frag"},
      {"password=", "password=***"},
      {"username=anna", "username=anna"},
      {"no pairs at all", "no pairs at all"},
      {"error: Post \"https://h/x?token=abc\": refused",
       "error: Post \"https://h/x?token=***\": refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskText(c.in), c.want);
  }
}

TEST(MaskTest, JsonMembersAtAnyDepth) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {R"({"login":"anna","password":"hunter2"})", R"({"login":"anna","password":"***"})"},
      {R"({"a": {"token" : "t", "n": 1}, "b": [{"jwt": "x"}]})",
       R"({"a": {"token" : "***", "n": 1}, "b": [{"jwt": "***"}]})"},
      {R"({"sessionKey":{"nested":"secret"},"x":1})", R"({"sessionKey":"***","x":1})"},
      {R"({"identityToken":12345,"x":[1,2]})", R"({"identityToken":"***","x":[1,2]})"},
      {R"({"Password":"p"})", R"({"Password":"***"})"},
      {R"({"pass\u0077ord":"p"})", R"({"pass\u0077ord":"***"})"},
      {R"({"note":"the \"password\": x is not a member","password":"p"})",
       R"({"note":"the \"password\": x is not a member","password":"***"})"},
      {R"(["password", "token"])", R"(["password", "token"])"},
      {R"({"password":"cut of)", R"({"password":"***")"},
      {R"({"passwordHint":"keep"})", R"({"passwordHint":"keep"})"},
      // A header map written as JSON names its credentials as members.
      {R"({"headers":{"Authorization":["Bearer a"],"cookie":["c=1"],"Accept":["*/*"]}})",
       R"({"headers":{"Authorization":"***","cookie":"***","Accept":["*/*"]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskText(c.in), c.want);
  }
}

}  // namespace
}  // namespace tarvo::log
