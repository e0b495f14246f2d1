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
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/core/contracts/channel.h"
#include "lib/core/errors/error.h"
#include "lib/microservice/server/http_server.h"
#include "lib/microservice/server/tls_config.h"

namespace tarvo::server {

class Controller {
 public:
  Controller(std::shared_ptr<HttpServer> server, std::chrono::nanoseconds graceful_timeout);
  // Waits for the signal watchers of past serving cycles, each bounded by the graceful
  // time-out. `Start` must have returned.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Serves until a stop signal (hang-up, interrupt, quit, terminate) or `Shutdown`, serving
  // again with a new server object after each `Restart`. Success when serving ended with the
  // closed-server error; otherwise the wrapped serving error, for example
  // "HTTP server ListenAndServe: listen tcp 127.0.0.1:7777: bind: address already in use".
  Status Start();

  // Shuts the current server down gracefully within the graceful time-out; a failure is
  // logged ("Shutdown server: " and the error).
  void Shutdown();

  // While serving: marks a restart and sends the interrupt value (2) to the cycle's signal
  // queue; the watcher then shuts the server down and `Start` serves again. Blocks while an
  // earlier request is still queued. Does nothing when not serving.
  void Restart();

  // The TLS settings of the next serving cycle; null serves plain HTTP.
  void SetTLSConfig(std::shared_ptr<const TlsConfig> config);
  std::shared_ptr<const TlsConfig> TLSConfig() const;

  bool IsRunning() const { return is_ran_.load(); }
  std::shared_ptr<HttpServer> Server() const;
  std::chrono::nanoseconds GracefulTimeout() const { return graceful_timeout_; }

 private:
  struct Watcher {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Error ServeOnce();
  void StartWatcher(std::shared_ptr<Channel<int>> sigint, std::shared_ptr<HttpServer> server);
  void ReapWatchers();  // joins the watchers that have finished; takes `mu_`

  const std::chrono::nanoseconds graceful_timeout_;
  mutable std::mutex mu_;  // guards server_, tls_config_, sigint_, watchers_
  std::shared_ptr<HttpServer> server_;
  std::shared_ptr<const TlsConfig> tls_config_;
  std::shared_ptr<Channel<int>> sigint_;
  std::list<Watcher> watchers_;
  std::atomic<bool> is_ran_{false};
  std::atomic<bool> restart_{false};
};

}  // namespace tarvo::server
