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
  server::Handler handler;
};

class Mux {
 public:
  // Adds a route after the ones already added; the first matching route serves.
  void Handle(Route route);
  const std::vector<Route>& Routes() const { return routes_; }

  // Serves `r` with the first route that matches its path and method.
  void ServeHTTP(server::ResponseWriter& w, const server::Request& r) const;

 private:
  std::vector<Route> routes_;
};

// The router as the server's handler; the handler keeps it alive.
server::Handler AsHandler(std::shared_ptr<const Mux> mux);

}  // namespace tarvo::app
