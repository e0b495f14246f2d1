// The HTTP server controller: owns one HTTP server at a time, serves plain HTTP or HTTPS,
// stops gracefully on a stop signal and can restart itself in place with a fresh server
// object and the current TLS settings.
//
// Usage (the daemon):
//   auto server = std::make_shared<HttpServer>(ServerOptions{.addr = "127.0.0.1:7777", ...});
//   Controller controller(server, std::chrono::seconds(5));
//   controller.SetTLSConfig(tls);          // optional: serve HTTPS
//   Status st = controller.Start();        // blocks; success after a stop signal
// From another thread: `Restart()` (serve again with the TLS settings set meanwhile) or
// `Shutdown()`.
//
// Threads: the stop signals (hang-up, interrupt, quit, terminate) arrive through an Asio
// signal set on the server's runtime while `Start` runs. The graceful shutdown of each cycle's
// server runs on a thread of the controller, bounded by the graceful time-out, and is joined
// by `WaitDrained` or the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/core/errors/error.h"
#include "lib/microservice/server/http_server.h"
#include "lib/microservice/server/tls_config.h"

namespace tarvo::httpserver {

inline constexpr int kStopSignals[] = {1, 2, 3, 15};  // SIGHUP, SIGINT, SIGQUIT, SIGTERM

class Controller {
 public:
  Controller(std::shared_ptr<HttpServer> server, std::chrono::nanoseconds graceful_timeout);
  // Waits for the shutdowns still under way (`WaitDrained`). `Start` must have returned.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Serves until a stop signal or `Shutdown`, serving again with a new server object after
  // each `Restart`. Every cycle ends with the graceful shutdown of its server ("Server is
  // shutdown"), which goes on after `Start` has returned (see `WaitDrained`). Success when serving
  // ended with the closed-server error; otherwise the wrapped serving error, for example "HTTP
  // server ListenAndServe: listen tcp 127.0.0.1:7777: bind: address already in use".
  Status Start();

  // Waits until the server of every ended cycle has shut down (each within the graceful
  // time-out) and joins their threads.
  void WaitDrained();

  // Shuts the current server down gracefully within the graceful time-out; a failure is
  // logged ("Shutdown server: " and the error).
  void Shutdown();

  // While serving: ends the current cycle (its server shuts down gracefully) and `Start`
  // serves again with a new server object and the TLS settings set meanwhile. The listening
  // socket stays open and passes to the new server: clients that connect during the restart
  // wait in the backlog instead of being refused. Does not wait.
  // Does nothing when not serving.
  void Restart();

  // The TLS settings of the next serving cycle; null serves plain HTTP.
  void SetTLSConfig(std::shared_ptr<const TlsConfig> config);
  std::shared_ptr<const TlsConfig> TLSConfig() const;

  bool IsRunning() const { return is_ran_.load(); }
  std::shared_ptr<HttpServer> Server() const;
  std::chrono::nanoseconds GracefulTimeout() const { return graceful_timeout_; }

  struct SignalWatch;

 private:
  Status ServeOnce();

  const std::chrono::nanoseconds graceful_timeout_;
  mutable std::mutex mu_;  // guards server_, tls_config_, draining_
  std::shared_ptr<HttpServer> server_;
  std::shared_ptr<const TlsConfig> tls_config_;
  std::list<std::thread> draining_;  // graceful shutdowns of ended cycles
  std::atomic<bool> is_ran_{false};
  std::atomic<bool> restart_{false};
};

}  // namespace tarvo::httpserver
