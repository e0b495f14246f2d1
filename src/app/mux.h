// A request router in the manner of gorilla/mux with strict slashes: routes match a method set
// and an exact path (or a path prefix); a path that differs from a route's only by a trailing
// "/" is redirected to the route's path; a path without a route gets 404, a path whose routes
// all refuse the method gets 405. Read-only once built, so every request task may use it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/microservice/server/http.h"

namespace tarvo::app {

struct Route {
  std::string name;
  std::vector<std::string> methods;  // empty: any method
  std::string path;                  // exact path, or the prefix of a prefix route
  bool prefix = false;
  httpserver::Handler handler;
  // False when the handler never blocks (no process, download or disk tree walk): it is then
  // answered on the I/O thread, without a hop to the blocking pool.
  bool blocks = true;
};

class Mux {
 public:
  // Adds a route after the ones already added; the first matching route serves.
  void Handle(Route route);
  const std::vector<Route>& Routes() const { return routes_; }

  // Serves `r` with the first route that matches its path and method.
  void ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r) const;
  // Whether serving `r` may block: the matched route's `blocks`; false for a preflight, a
  // redirect, 404 and 405.
  bool Blocks(const httpserver::Request& r) const;

 private:
  // The route serving `r` (a redirect when `redirect`), or null; `path_matched` when a route
  // had the path but not the method.
  const Route* Match(const httpserver::Request& r, bool* path_matched, bool* redirect) const;
  std::vector<Route> routes_;
};

// The router as the server's handler; the handler keeps it alive.
httpserver::Handler AsHandler(std::shared_ptr<const Mux> mux);

}  // namespace tarvo::app
