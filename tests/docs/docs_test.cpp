// The API document: its rendering, its content and the registry it is served from.
#include "docs/docs.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::docs {
namespace {

using Json = nlohmann::json;
using MethodPath = std::pair<std::string, std::string>;

// Parses without exceptions: broken JSON gives a discarded value, and the failure is recorded
// together with the full text. The expectation doesn't stop the test, so the caller still gets
// that value back.
Json ParsedDoc() {
  std::string text = ReadDoc();
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(doc.is_discarded()) << text;
  return doc;
}

// The operations that share one shape, which the tests can therefore check in a loop. A path alone
// is not a key, since /api/v1/list has both a GET and a POST. The progress route is left out
// because its 200 answer has another schema. The list is static, so the returned reference stays
// valid.
const std::vector<MethodPath>& DocumentedOperations() {
  static const std::vector<MethodPath> kOperations = {
      {"get", "/api/v1/config/get"},   {"post", "/api/v1/config/save"},
      {"post", "/api/v1/description"}, {"post", "/api/v1/download"},
      {"get", "/api/v1/info"},         {"post", "/api/v1/install"},
      {"get", "/api/v1/list"},         {"post", "/api/v1/list"},
      {"post", "/api/v1/logs"},        {"post", "/api/v1/readme"},
      {"post", "/api/v1/remove"},      {"post", "/api/v1/start"},
      {"post", "/api/v1/status"},      {"post", "/api/v1/stop"},
      {"get", "/api/v1/update"},
  };
  return kOperations;
}

// Returning a set makes the comparisons independent of key order and lets them fail on a surplus
// key as well as on a missing one.
std::set<std::string> Keys(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.insert(k);
  return keys;
}

TEST(DocsTest, ReadDocIsAnOpenApi2DocumentWithTheInfoBlock) {
  Json doc = ParsedDoc();
  ASSERT_TRUE(doc.is_object());
  // The document is not const here, so indexing it with an absent key inserts a null, and the
  // comparison then fails as an ordinary expectation.
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["schemes"], Json::array());
  EXPECT_EQ(doc["host"], "");
  EXPECT_EQ(doc["basePath"], "");

  const Json& info = doc["info"];
  EXPECT_EQ(info["title"], "Tarvo services installer API");
  EXPECT_EQ(info["description"], "This is a service installer.");
  EXPECT_EQ(info["version"], "1.0");
  EXPECT_EQ(info["contact"], Json({{"email", "support@tarvo.com"}}));
  EXPECT_EQ(info["license"], Json::object());

  // These defaults are what the rendering starts from: the empty scheme list is the reason the
  // document above holds "[]" and not null.
  EXPECT_EQ(SwaggerInfo.Version, "1.0");
  EXPECT_TRUE(SwaggerInfo.Schemes.empty());
}

TEST(DocsTest, DocumentsExactlyTheListedOperations) {
  Json doc = ParsedDoc();
  // Collects each method and path the document really has, so the comparison works in both
  // directions: an undocumented route and an unlisted one both fail.
  std::set<MethodPath> documented;
  for (const auto& [path, methods] : doc["paths"].items()) {
    for (const auto& [method, op] : methods.items()) documented.emplace(method, path);
  }
  std::set<MethodPath> want(DocumentedOperations().begin(), DocumentedOperations().end());
  want.emplace("get", "/api/v1/progress");  // its answer is a list of its own (below)
  EXPECT_EQ(documented, want);
  // Fifteen listed operations and the progress route make 16. The fixed number also catches a
  // duplicate in the list, which the set would swallow. A new route needs a change here and in the
  // list.
  EXPECT_EQ(documented.size(), 16u);

  const Json json_only = Json::array({"application/json"});
  for (const auto& [method, path] : DocumentedOperations()) {
    SCOPED_TRACE(method + " " + path);
    const Json& op = doc["paths"][path][method];
    // An operation that is absent would have been inserted as null by the lookup above. The test
    // has to stop here, because the lookups below go through a const reference and need a real
    // object.
    ASSERT_TRUE(op.is_object());
    // The default "" makes a missing text fail in the same way as an empty one.
    EXPECT_FALSE(op.value("summary", "").empty());
    EXPECT_FALSE(op.value("description", "").empty());
    EXPECT_EQ(op["consumes"], json_only);
    EXPECT_EQ(op["produces"], json_only);

    if (method == "post") {
      // This must be an assertion, as the next line reads element 0.
      ASSERT_EQ(op["parameters"].size(), 1u);
      const Json& p = op["parameters"][0];
      EXPECT_EQ(p["name"], "installRequest");
      EXPECT_EQ(p["in"], "body");
      EXPECT_EQ(p["schema"]["$ref"], "#/definitions/InstallerRequest");
    } else {
      EXPECT_FALSE(op.contains("parameters"));
    }

    const Json& responses = op["responses"];
    // The set of answer codes is exact, so a code added to one operation fails until it is added
    // here too.
    EXPECT_EQ(Keys(responses), (std::set<std::string>{"200", "404", "500"}));
    EXPECT_EQ(responses["200"]["schema"]["$ref"], "#/definitions/InstallerResponse");
    for (const char* header : {"Content-Type", "accept"}) {
      EXPECT_EQ(responses["200"]["headers"][header]["description"], "application/json") << header;
    }
    for (const char* code : {"404", "500"}) {
      EXPECT_EQ(responses[code]["schema"]["$ref"], "#/definitions/InstallerErrorResponse") << code;
    }
  }
}

TEST(DocsTest, DefinitionsHaveExactlyTheListedProperties) {
  Json doc = ParsedDoc();
  const Json& defs = doc["definitions"];
  EXPECT_EQ(Keys(defs), (std::set<std::string>{"InstallerData", "InstallerErrorResponse",
                                               "InstallerRequest", "InstallerResponse",
                                               "Integration", "Integrations", "Progress"}));

  // Integrations is missing from this table because it is an array and has no properties of its
  // own; it is checked after the loop. The property names are compared as sets, so a field added
  // to or removed from a definition must be changed here as well, but their order is free.
  const std::vector<std::pair<std::string, std::set<std::string>>> kRecords = {
      {"InstallerData",
       {"builds", "config", "description", "integrations", "logs", "readme", "version"}},
      {"InstallerErrorResponse", {"dateTime", "httpCode", "message", "status"}},
      {"InstallerRequest", {"config", "entity", "version"}},
      {"InstallerResponse", {"data", "dateTime", "httpCode", "message", "status"}},
      {"Integration", {"directory", "name", "status", "version"}},
      {"Progress", {"service", "step", "bytesReceived", "bytesTotal", "startedAt"}},
  };
  for (const auto& [name, properties] : kRecords) {
    SCOPED_TRACE(name);
    EXPECT_EQ(defs[name]["type"], "object");
    EXPECT_EQ(Keys(defs[name]["properties"]), properties);
  }

  EXPECT_EQ(defs["InstallerData"]["properties"]["logs"]["type"], "string");
  EXPECT_EQ(defs["InstallerData"]["properties"]["builds"]["items"]["type"], "string");
  EXPECT_EQ(defs["InstallerResponse"]["properties"]["httpCode"]["type"], "integer");
  EXPECT_EQ(defs["Integrations"]["type"], "array");
  EXPECT_EQ(defs["Integrations"]["items"]["$ref"], "#/definitions/Integration");
}

// This route repeats the checks of the shared loop except for the 200 answer, which is a bare
// array of Progress and not an InstallerResponse. Its error answers use the same definition as the
// other routes.
TEST(DocsTest, TheProgressRouteIsDocumentedInTheStyleOfTheOthers) {
  Json doc = ParsedDoc();
  const Json& op = doc["paths"]["/api/v1/progress"]["get"];
  ASSERT_TRUE(op.is_object());
  EXPECT_FALSE(op.value("summary", "").empty());
  EXPECT_FALSE(op.value("description", "").empty());
  EXPECT_EQ(op["consumes"], Json::array({"application/json"}));
  EXPECT_EQ(op["produces"], Json::array({"application/json"}));
  EXPECT_FALSE(op.contains("parameters"));
  const Json& responses = op["responses"];
  EXPECT_EQ(Keys(responses), (std::set<std::string>{"200", "404", "500"}));
  EXPECT_EQ(responses["200"]["schema"]["type"], "array");
  EXPECT_EQ(responses["200"]["schema"]["items"]["$ref"], "#/definitions/Progress");
  for (const char* header : {"Content-Type", "accept"}) {
    EXPECT_EQ(responses["200"]["headers"][header]["description"], "application/json") << header;
  }
  for (const char* code : {"404", "500"}) {
    EXPECT_EQ(responses[code]["schema"]["$ref"], "#/definitions/InstallerErrorResponse") << code;
  }
  const Json& props = doc["definitions"]["Progress"]["properties"];
  EXPECT_EQ(props["bytesReceived"]["type"], "integer");
  EXPECT_EQ(props["bytesTotal"]["type"], "integer");
  EXPECT_EQ(props["startedAt"]["type"], "string");
}

// Every "$ref" of the document names one of its definitions.
void CollectRefs(const Json& node, std::vector<std::string>& out) {
  // Walks the tree depth first; strings, numbers and other plain values end the recursion. A
  // "$ref" counts only when its value is a string, and the search goes on below every key, so
  // nested references are found as well.
  if (node.is_object()) {
    for (const auto& [k, v] : node.items()) {
      if (k == "$ref" && v.is_string()) out.push_back(v.get<std::string>());
      CollectRefs(v, out);
    }
  } else if (node.is_array()) {
    for (const Json& v : node) CollectRefs(v, out);
  }
}

TEST(DocsTest, EveryReferenceNamesADefinition) {
  Json doc = ParsedDoc();
  std::vector<std::string> refs;
  CollectRefs(doc, refs);
  // Without this check, a document with no references at all would pass, as the loop would have
  // nothing to test.
  ASSERT_FALSE(refs.empty());
  const std::string prefix = "#/definitions/";
  for (const std::string& ref : refs) {
    SCOPED_TRACE(ref);
    // The prefix must stand at the very start, because the next line cuts off its 14 characters:
    // "#/definitions/Progress" leaves "Progress".
    ASSERT_EQ(ref.rfind(prefix, 0), 0u);
    EXPECT_TRUE(doc["definitions"].contains(ref.substr(prefix.size())));
  }
}

TEST(DocsTest, RenderDocFillsThePlaceholders) {
  // Works on a copy, so the shared SwaggerInfo keeps its values for the other tests.
  DocInfo info = SwaggerInfo;
  info.Version = "2.5";
  info.Host = "pos.example:7777";
  info.BasePath = "/base";
  info.Schemes = {"http", "https"};
  info.Title = "Another title";
  std::string text = RenderDoc(DocTemplate(), info);
  // Valid JSON alone wouldn't prove that the template was filled, since a placeholder inside a
  // string parses too. No opening braces may be left over.
  EXPECT_EQ(text.find("{{"), std::string::npos);
  Json doc = Json::parse(text);
  EXPECT_EQ(doc["schemes"], Json::array({"http", "https"}));
  EXPECT_EQ(doc["host"], "pos.example:7777");
  EXPECT_EQ(doc["basePath"], "/base");
  EXPECT_EQ(doc["info"]["version"], "2.5");
  EXPECT_EQ(doc["info"]["title"], "Another title");
}

// A JSON string can't hold a raw line break, so each one has to be written as a backslash and an
// "n". The third case has breaks at the start, doubled in the middle and at the end. The written
// text is checked first, then the parsed value must equal the original description.
TEST(DocsTest, LineBreaksOfTheDescriptionBecomeEscapes) {
  struct Case {
    std::string description;
    std::string written;  // as it appears in the document's text
  };
  const std::vector<Case> kCases = {
      {"One line.", "\"One line.\""},
      {"First line.\nSecond line.", "\"First line.\\nSecond line.\""},
      {"\nA\n\nB\n", "\"\\nA\\n\\nB\\n\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.description);
    DocInfo info = SwaggerInfo;
    info.Description = c.description;
    std::string text = RenderDoc(DocTemplate(), info);
    EXPECT_NE(text.find("\"description\": " + c.written), std::string::npos);
    Json doc = Json::parse(text, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << text;
    EXPECT_EQ(doc["info"]["description"], c.description);
  }
}

// Filling is all or nothing. The templates fail through an unknown field, an action that is not
// closed, and a marshal of the host; the valid title in the first two must stay unfilled as well,
// since the result has to equal the template exactly.
TEST(DocsTest, TemplateThatCannotBeFilledIsReturnedUnfilled) {
  const std::vector<std::string> kTemplates = {
      R"({"title": "{{.Title}}", "x": "{{.Unknown}}"})",
      R"({"title": "{{.Title}}", "x": "{{.Version"})",
      R"({"host": {{marshal .Host}}})",
  };
  for (const std::string& tmpl : kTemplates) {
    SCOPED_TRACE(tmpl);
    EXPECT_EQ(RenderDoc(tmpl, SwaggerInfo), tmpl);
  }
  // The counterpart that works: spaces inside the braces are allowed, and marshal turns the empty
  // scheme list into "[]".
  EXPECT_EQ(RenderDoc(R"({"title": "{{ .Title }}", "s": {{marshal .Schemes}}})", SwaggerInfo),
            R"({"title": "Tarvo services installer API", "s": []})");
}

// The name is already taken when the test begins, without a call to Register here, and reading it
// gives the same text as ReadDoc.
TEST(DocsTest, TheDocumentIsRegisteredAsSwagger) {
  EXPECT_EQ(kSwaggerDocName, "swagger");
  std::optional<std::string> doc = ReadRegistered("swagger");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, ReadDoc());
  // The first registration stays.
  EXPECT_FALSE(Register("swagger", [] { return std::string("{}"); }));
  EXPECT_EQ(ReadRegistered("swagger"), ReadDoc());
}

TEST(DocsTest, RegistryKeepsOneReaderPerName) {
  EXPECT_FALSE(ReadRegistered("docs-test-unregistered").has_value());
  // A null reader is refused and leaves no entry behind, so a later read finds nothing rather than
  // calling an empty function.
  EXPECT_FALSE(Register("docs-test-empty-reader", nullptr));
  EXPECT_FALSE(ReadRegistered("docs-test-empty-reader").has_value());

  // A name of its own for every run, so that the test can be repeated in one process.
  static int run = 0;
  const std::string name = "docs-test-counter-" + std::to_string(++run);
  // The reader stays in the registry after this test returns, so it holds a share of the counter
  // and not a reference to a local variable.
  auto reads = std::make_shared<int>(0);
  ASSERT_TRUE(Register(name, [reads] { return std::to_string(++*reads); }));
  EXPECT_EQ(ReadRegistered(name), "1");
  EXPECT_EQ(ReadRegistered(name), "2");  // read anew every time
  EXPECT_FALSE(Register(name, [] { return std::string("other"); }));
  // The count goes on at 3: the refused registration neither replaced the reader nor reset its
  // counter.
  EXPECT_EQ(ReadRegistered(name), "3");
}

}  // namespace
}  // namespace tarvo::docs
