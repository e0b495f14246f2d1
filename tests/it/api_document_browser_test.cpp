// The API document's viewer in a real browser: a loopback HTTP server serves the viewer, and
// Debian's headless Chromium (installed by scripts/deps.sh) loads the start page, runs the
// embedded swagger-ui on doc.json and dumps the page it built.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docs/docs.h"
#include "docs/viewer.h"
#include "docs/viewer_files.h"
#include "lib/microservice/server/http_test_client.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace tarvo::docs {
namespace {

using namespace std::chrono_literals;
using httpserver::testing::Options;
using httpserver::testing::RunningServer;
using tarvo::testing::ChildProcess;
using tarvo::testing::HttpExchange;
using tarvo::testing::TempDir;
using MethodPath = std::pair<std::string, std::string>;

// The browser program on PATH, or empty.
std::string FindChromium() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    for (const char* name : {"chromium", "chromium-browser"}) {
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "";
}

// The viewer behind a server that remembers which paths were asked for.
class ViewerServer {
 public:
  ViewerServer()
      : server_(Options("127.0.0.1:0",
                        [this](httpserver::ResponseWriter& w, const httpserver::Request& r) {
                          {
                            std::lock_guard lock(mu_);
                            paths_.insert(r.path);
                          }
                          viewer_(w, r);
                        })) {}

  int port() const { return server_.port(); }
  bool listening() const { return server_.listening(); }
  std::set<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  httpserver::Handler viewer_ = ViewerHandler();
  mutable std::mutex mu_;
  std::set<std::string> paths_;
  RunningServer server_;  // last: stopped before the members its handler uses
};

// The text of the attribute value that follows `marker` at or after `from` ("" at the end).
std::string ValueAfter(const std::string& dom, std::string_view marker, std::size_t& from) {
  std::size_t at = dom.find(marker, from);
  if (at == std::string::npos) {
    from = std::string::npos;
    return "";
  }
  at += marker.size();
  std::size_t end = dom.find_first_of("\" ", at);
  from = end;
  return dom.substr(at, end - at);
}

// Method and path of every operation block of the page swagger-ui built.
std::vector<MethodPath> OperationsOnPage(const std::string& dom) {
  std::vector<MethodPath> ops;
  std::size_t pos = 0;
  while (true) {
    std::string method = ValueAfter(dom, "class=\"opblock opblock-", pos);
    if (pos == std::string::npos) break;
    std::string path = ValueAfter(dom, "class=\"opblock-summary-path\" data-path=\"", pos);
    if (pos == std::string::npos) break;
    ops.emplace_back(method, path);
  }
  return ops;
}

TEST(ApiDocumentBrowserTest, ChromiumShowsEveryDocumentedOperation) {
  const std::string chromium = FindChromium();
  ASSERT_FALSE(chromium.empty())
      << "chromium is not installed: the API document viewer is checked in a real browser; "
         "run scripts/deps.sh (or apt-get install -y chromium)";

  ViewerServer srv;
  ASSERT_TRUE(srv.listening());
  const std::string url =
      "http://127.0.0.1:" + std::to_string(srv.port()) + "/documentation/index.html";

  TempDir home;
  ChildProcess browser(
      chromium,
      {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--user-data-dir=" + (home / "profile"), "--virtual-time-budget=10000", "--dump-dom", url},
      home.path(), {{"HOME", home.path()}});
  std::optional<int> status = browser.Wait(120s);
  ASSERT_TRUE(status.has_value()) << "chromium did not finish within 120 s\n" << browser.Stderr();
  ASSERT_EQ(*status, 0) << browser.Stderr();
  const std::string dom = browser.Stdout();

  // The page is long; a failure shows its beginning.
  const std::string excerpt = dom.substr(0, 4000);
  EXPECT_NE(dom.find("class=\"title\">Tarvo services installer API<"), std::string::npos)
      << excerpt;
  // swagger-ui shows fetch and parse failures of the document in an error panel.
  EXPECT_EQ(dom.find("errors-wrapper"), std::string::npos) << excerpt;

  std::multiset<MethodPath> shown;
  for (const auto& [method, path] : OperationsOnPage(dom)) shown.emplace(method, path);
  const std::multiset<MethodPath> documented = {
      {"get", "/api/v1/config/get"},   {"post", "/api/v1/config/save"},
      {"post", "/api/v1/description"}, {"post", "/api/v1/download"},
      {"get", "/api/v1/info"},         {"post", "/api/v1/install"},
      {"get", "/api/v1/list"},         {"post", "/api/v1/list"},
      {"post", "/api/v1/logs"},        {"post", "/api/v1/readme"},
      {"post", "/api/v1/remove"},      {"post", "/api/v1/start"},
      {"get", "/api/v1/progress"},     {"post", "/api/v1/status"},
      {"post", "/api/v1/stop"},        {"get", "/api/v1/update"},
  };
  EXPECT_EQ(shown, documented);

  // Everything the page needed came from the viewer: the embedded files and the document.
  std::set<std::string> asked = srv.paths();
  for (const std::string path :
       {"/documentation/index.html", "/documentation/swagger-ui.css",
        "/documentation/swagger-ui-bundle.js", "/documentation/swagger-ui-standalone-preset.js",
        "/documentation/swagger-initializer.js", "/documentation/doc.json"}) {
    EXPECT_TRUE(asked.contains(path)) << path;
  }
}

// One exchange on a fresh connection; the answer split into head and body.
std::pair<std::string, std::string> Exchange(int port, const std::string& method,
                                             const std::string& target) {
  std::string answer = HttpExchange(
      port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::size_t split = answer.find("\r\n\r\n");
  if (split == std::string::npos) return {answer, ""};
  return {answer.substr(0, split + 2), answer.substr(split + 4)};
}

TEST(ApiDocumentBrowserTest, ServesTheDocumentAndTheFilesOverHttp) {
  ViewerServer srv;
  ASSERT_TRUE(srv.listening());

  auto [doc_head, doc_body] = Exchange(srv.port(), "GET", "/documentation/doc.json");
  EXPECT_EQ(doc_head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << doc_head;
  EXPECT_NE(doc_head.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos)
      << doc_head;
  EXPECT_EQ(doc_body, ReadDoc());

  for (const ViewerFile& f : ViewerFiles()) {
    SCOPED_TRACE(std::string(f.name));
    auto [head, body] = Exchange(srv.port(), "GET", "/documentation/" + std::string(f.name));
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(f.content.size()) + "\r\n"),
              std::string::npos)
        << head;
    EXPECT_TRUE(body == f.content);  // not printed: up to a few megabytes
  }

  auto [head_head, head_body] = Exchange(srv.port(), "HEAD", "/documentation/index.html");
  EXPECT_EQ(head_head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head_head;
  EXPECT_EQ(head_body, "");

  auto [missing_head, missing_body] = Exchange(srv.port(), "GET", "/documentation/missing.js");
  EXPECT_EQ(missing_head.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << missing_head;
  EXPECT_EQ(missing_body, "404 page not found\n");
}

}  // namespace
}  // namespace tarvo::docs
