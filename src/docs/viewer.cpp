#include "docs/viewer.h"

#include <optional>
#include <utility>

#include "docs/viewer_files.h"

namespace tarvo::docs {

namespace {

constexpr std::string_view kStartPage = "index.html";
constexpr std::string_view kDocFile = "doc.json";

std::optional<std::string_view> EmbeddedFile(std::string_view name) {
  for (const ViewerFile& f : ViewerFiles()) {
    if (f.name == name) return f.content;
  }
  return std::nullopt;
}

void Serve(httpserver::ResponseWriter& w, std::string_view name, std::string_view content) {
  w.Header().Set("Content-Type", std::string(ContentTypeOf(name)));
  w.Header().Set("Content-Length", std::to_string(content.size()));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.Write(content);  // a client that went away needs no answer
}

}  // namespace

std::string_view ContentTypeOf(std::string_view file_name) {
  auto ends_with = [&](std::string_view ext) { return file_name.ends_with(ext); };
  if (ends_with(".html")) return "text/html; charset=utf-8";
  if (ends_with(".css")) return "text/css; charset=utf-8";
  if (ends_with(".js")) return "text/javascript; charset=utf-8";
  if (ends_with(".json")) return "application/json; charset=utf-8";
  if (ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

httpserver::Handler ViewerHandler(std::string doc_name) {
  return [doc_name = std::move(doc_name)](httpserver::ResponseWriter& w,
                                          const httpserver::Request& r) {
    if (!r.path.starts_with(kDocumentationPrefix)) {
      httpserver::NotFound(w, r);
      return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      httpserver::ReplyError(w, httpserver::StatusText(405), 405);
      return;
    }
    std::string_view name = std::string_view(r.path).substr(kDocumentationPrefix.size());
    if (name.empty()) name = kStartPage;

    if (name == kDocFile) {
      std::optional<std::string> doc = ReadRegistered(doc_name);
      if (!doc) {
        httpserver::ReplyError(w, httpserver::StatusText(500), 500);
        return;
      }
      Serve(w, name, *doc);
      return;
    }
    if (std::optional<std::string_view> content = EmbeddedFile(name)) {
      Serve(w, name, *content);
      return;
    }
    httpserver::NotFound(w, r);
  };
}

}  // namespace tarvo::docs
