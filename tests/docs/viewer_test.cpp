// The API document's viewer handler, called directly with a recorder.
#include "docs/viewer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "docs/docs.h"
#include "docs/viewer_files.h"
#include "lib/microservice/server/response_recorder.h"
#include "test_paths.h"

namespace tarvo::docs {
namespace {

using httpserver::NewRequest;
using httpserver::ResponseRecorder;

// Calls the handler directly, with no socket or server. The default argument is evaluated anew at
// each call that leaves it out, so such calls don't share a handler object.
ResponseRecorder Call(const std::string& method, const std::string& target,
                      const httpserver::Handler& handler = ViewerHandler()) {
  ResponseRecorder w;
  handler(w, NewRequest(method, target));
  return w;
}

// The package's files as npm installed them, next to this checkout's sources.
std::string InstalledFile(const std::string& name) {
  std::filesystem::path dir =
      std::filesystem::path(TARVO_SOURCE_DIR) / "tools/npm/node_modules/swagger-ui-dist";
  // Binary mode and the stream buffer iterators keep the bytes unchanged, which the PNG files and
  // the exact comparison need. If the file can't be opened, the failure is recorded and an empty
  // string is returned.
  std::ifstream in(dir / name, std::ios::binary);
  EXPECT_TRUE(in) << (dir / name) << " is missing (scripts/deps.sh installs it)";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bare folder path with its trailing "/" answers with index.html itself, with status 200 and
// no redirect. The text types carry a charset; the images don't.
TEST(ViewerTest, ServesTheEmbeddedPagesWithTheirTypes) {
  struct Case {
    std::string path;
    std::string file;  // the embedded file expected as the body
    std::string content_type;
  };
  const std::vector<Case> kCases = {
      {"/documentation/", "index.html", "text/html; charset=utf-8"},
      {"/documentation/index.html", "index.html", "text/html; charset=utf-8"},
      {"/documentation/index.css", "index.css", "text/css; charset=utf-8"},
      {"/documentation/swagger-ui.css", "swagger-ui.css", "text/css; charset=utf-8"},
      {"/documentation/swagger-ui-bundle.js", "swagger-ui-bundle.js",
       "text/javascript; charset=utf-8"},
      {"/documentation/swagger-ui-standalone-preset.js", "swagger-ui-standalone-preset.js",
       "text/javascript; charset=utf-8"},
      {"/documentation/swagger-initializer.js", "swagger-initializer.js",
       "text/javascript; charset=utf-8"},
      {"/documentation/favicon-32x32.png", "favicon-32x32.png", "image/png"},
      {"/documentation/favicon-16x16.png", "favicon-16x16.png", "image/png"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    ResponseRecorder w = Call("GET", c.path);
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.result_header().Get("Content-Type"), c.content_type);
    EXPECT_EQ(w.result_header().Get("Content-Length"), std::to_string(w.body().size()));
    // The initializer is the one file that differs from the package on purpose, so it has a test
    // of its own below.
    if (c.file != "swagger-initializer.js") {
      EXPECT_EQ(w.body(), InstalledFile(c.file));
    }
  }
}

// The names are compared as a list, so their order counts as well as their number. The content
// check catches a file that was embedded empty, which the names alone wouldn't show.
TEST(ViewerTest, EmbedsExactlyTheViewerFiles) {
  std::vector<std::string> names;
  for (const ViewerFile& f : ViewerFiles()) {
    names.emplace_back(f.name);
    EXPECT_FALSE(f.content.empty()) << f.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"index.html", "swagger-ui.css", "swagger-ui-bundle.js",
                                             "swagger-ui-standalone-preset.js", "index.css",
                                             "favicon-32x32.png", "favicon-16x16.png",
                                             "swagger-initializer.js"}));
}

TEST(ViewerTest, StartPageLoadsOurInitializerWhichOpensDocJson) {
  std::string page = Call("GET", "/documentation/index.html").body();
  EXPECT_NE(page.find("swagger-ui-bundle.js"), std::string::npos);
  EXPECT_NE(page.find("swagger-initializer.js"), std::string::npos);

  std::string init = Call("GET", "/documentation/swagger-initializer.js").body();
  // The address is relative, so the browser resolves it against the page's folder: from
  // /documentation/index.html it becomes /documentation/doc.json.
  EXPECT_NE(init.find("url: \"doc.json\""), std::string::npos) << init;
  // A null here turns off Swagger UI's online validator, so the page doesn't hand the document's
  // address to an outside service.
  EXPECT_NE(init.find("validatorUrl: null"), std::string::npos) << init;
  // The package's own initializer opens the petstore sample. This line and the comparison below
  // make sure that it hasn't been served in place of ours.
  EXPECT_EQ(init.find("petstore"), std::string::npos) << init;
  EXPECT_NE(init, InstalledFile("swagger-initializer.js"));
}

TEST(ViewerTest, DocJsonIsTheRegisteredDocument) {
  ResponseRecorder w = Call("GET", "/documentation/doc.json");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.result_header().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body(), ReadDoc());
  EXPECT_NE(w.body().find("\"swagger\": \"2.0\""), std::string::npos);
  EXPECT_NE(w.body().find("Tarvo services installer API"), std::string::npos);

  // Another registered document under another name.
  static int run = 0;
  // The registry refuses a name it already holds, so each run needs a new one for the test to be
  // repeated in one process.
  const std::string name = "viewer-test-doc-" + std::to_string(++run);
  ASSERT_TRUE(Register(name, [] { return std::string(R"({"swagger": "2.0", "x": 1})"); }));
  // The handler takes the name of the document to serve, while the request path stays doc.json.
  // The text reaches the client as the reader returned it.
  ResponseRecorder other = Call("GET", "/documentation/doc.json", ViewerHandler(name));
  EXPECT_EQ(other.code(), 200);
  EXPECT_EQ(other.body(), R"({"swagger": "2.0", "x": 1})");
}

// A handler can be made for a name that isn't registered; the problem shows only when doc.json is
// requested. The answer is a general text that doesn't name the missing document.
TEST(ViewerTest, DocJsonWithoutARegisteredDocumentIs500) {
  ResponseRecorder w =
      Call("GET", "/documentation/doc.json", ViewerHandler("viewer-test-never-registered"));
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(), "Internal Server Error\n");
}

// A name must match an embedded file exactly: other case, a shortened extension, a doubled "/" and
// a subfolder are all refused. "/documentationindex.html" shows that the "/" is part of the
// prefix, and swagger-ui.js that a similar name is not enough.
TEST(ViewerTest, UnknownFilesAreNotFound) {
  for (const std::string path :
       {"/documentation/nope.js", "/documentation/index.htm", "/documentation/INDEX.HTML",
        "/documentation/swagger-ui.js", "/documentation/oauth2-redirect.html",
        "/documentation/../CMakeLists.txt", "/documentation/docs/index.html",
        "/documentation//index.html", "/documentationindex.html", "/", "/api/v1/list"}) {
    SCOPED_TRACE(path);
    ResponseRecorder w = Call("GET", path);
    EXPECT_EQ(w.code(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
  }
}

// A refused method is answered with 405 even though the file exists, and the Allow header tells
// the client which methods work.
TEST(ViewerTest, OnlyGetAndHeadAreAnswered) {
  for (const std::string method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    ResponseRecorder w = Call(method, "/documentation/index.html");
    EXPECT_EQ(w.code(), 405);
    EXPECT_EQ(w.result_header().Get("Allow"), "GET, HEAD");
  }
  ResponseRecorder head = Call("HEAD", "/documentation/doc.json");
  EXPECT_EQ(head.code(), 200);
  // HEAD reports the length of the full document, so a client can learn its size without fetching
  // it.
  EXPECT_EQ(head.result_header().Get("Content-Length"), std::to_string(ReadDoc().size()));
}

// The type depends on the part after the last dot. An extension without an entry, such as ".map",
// gets the general binary type, and so does "html", which has no dot and therefore no extension.
TEST(ViewerTest, ContentTypeFollowsTheExtension) {
  const std::vector<std::pair<std::string, std::string>> kCases = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"doc.json", "application/json; charset=utf-8"},
      {"a.png", "image/png"},
      {"a.map", "application/octet-stream"},
      {"html", "application/octet-stream"},
  };
  for (const auto& [name, type] : kCases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ContentTypeOf(name), type);
  }
}

}  // namespace
}  // namespace tarvo::docs
