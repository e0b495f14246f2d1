/*
 * Finds the handler for a request by walking the routes in the order they were added. Match does
 * the search; ServeHTTP turns its result into the handler's answer, a 301, a 405 or a 404, and
 * Blocks puts the same question without serving. Since both rely on Match, the choice of thread
 * agrees with the route that then serves.
 */
#include "app/mux.h"

#include <algorithm>

#include "lib/core/utils/quote.h"

namespace tarvo::app {
namespace {

bool MethodMatches(const Route& route, const std::string& method) {
  return route.methods.empty() ||
         std::find(route.methods.begin(), route.methods.end(), method) != route.methods.end();
}

// The route's path with its trailing "/" toggled.
std::string ToggledSlash(const std::string& path) {
  // "/a/" gives "/a" and "/a" gives "/a/"; the size test keeps "/" from becoming an empty path.
  if (path.size() > 1 && path.back() == '/') return path.substr(0, path.size() - 1);
  return path + "/";
}

}  // namespace

void Mux::Handle(Route route) { routes_.push_back(std::move(route)); }

const Route* Mux::Match(const httpserver::Request& r, bool* path_matched, bool* redirect) const {
  *path_matched = false;
  *redirect = false;
  for (const Route& route : routes_) {
    bool exact = route.prefix ? r.path.starts_with(route.path) : r.path == route.path;
    // Prefix routes get no redirect: with the prefix "/docs/", the path "/docs" does not match.
    bool slash = !route.prefix && r.path == ToggledSlash(route.path);
    if (!exact && !slash) continue;
    if (!MethodMatches(route, r.method)) {
      *path_matched = true;
      // The search goes on because a later route may have the same path with another method. The
      // flag stays set even then, so callers must look at the returned route first.
      continue;
    }
    *redirect = !exact;
    return &route;
  }
  return nullptr;
}

void Mux::ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r) const {
  bool path_matched = false, redirect = false;
  const Route* route = Match(r, &path_matched, &redirect);
  if (route && !redirect) {
    route->handler(w, r);
    return;
  }
  if (route) {
    // Strict slash: the route's own path, with the query kept.
    std::string location = route->path;
    if (!r.raw_query.empty()) location += "?" + r.raw_query;
    w.Header().Set("Location", location);
    if (r.method == "GET" || r.method == "HEAD") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(301);
      (void)w.Write("<a href=\"" + utils::HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
      return;
    }
    w.WriteHeader(301);
    return;
  }
  if (path_matched) {
    w.WriteHeader(405);
    return;
  }
  httpserver::NotFound(w, r);
}

bool Mux::Blocks(const httpserver::Request& r) const {
  if (r.method == "OPTIONS") return false;  // preflights are answered by the CORS layer
  bool path_matched = false, redirect = false;
  const Route* route = Match(r, &path_matched, &redirect);
  return route && !redirect && route->blocks;  // 301, 404 and 405 never block
}

httpserver::Handler AsHandler(std::shared_ptr<const Mux> mux) {
  return [mux = std::move(mux)](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    mux->ServeHTTP(w, r);
  };
}

}  // namespace tarvo::app
