#include "lib/microservice/server/controller.h"

#include <unistd.h>

#include <boost/asio/signal_set.hpp>

#include "lib/core/log/log.h"
#include "lib/core/runtime/runtime.h"

namespace tarvo::httpserver {
namespace {

void ShutdownServer(HttpServer& server, std::chrono::nanoseconds graceful_timeout) {
  auto [ctx, cancel] =
      Context::WithTimeout(Context::Background(),
                           std::chrono::duration_cast<Context::Clock::duration>(graceful_timeout));
  Status st = server.Shutdown(ctx);
  if (!st) log::Error("Shutdown server: ", st.error());
  cancel();
}

}  // namespace

// The stop signals while `Start` runs. The handler runs on an I/O thread and may outlive the
// controller's interest: it acts only while `active`.
struct Controller::SignalWatch : std::enable_shared_from_this<SignalWatch> {
  SignalWatch(boost::asio::io_context& io, Controller& c) : set(io), controller(&c) {}

  void Arm() {
    set.async_wait([self = shared_from_this()](boost::system::error_code ec, int) {
      if (ec) return;
      std::shared_ptr<HttpServer> server;
      {
        std::lock_guard lock(self->mu);
        if (!self->active) return;
        self->stop_requested = true;
        server = self->controller->Server();
      }
      server->BeginShutdown();  // never blocks: this is an I/O thread
      self->Arm();              // a second signal while draining is taken, not fatal
    });
  }

  void Disarm() {
    std::lock_guard lock(mu);
    active = false;
    boost::system::error_code ec;
    set.cancel(ec);
  }

  bool StopRequested() {
    std::lock_guard lock(mu);
    return stop_requested;
  }

  boost::asio::signal_set set;
  std::mutex mu;
  Controller* controller;
  bool active = true;
  bool stop_requested = false;
};

Controller::Controller(std::shared_ptr<HttpServer> server,
                       std::chrono::nanoseconds graceful_timeout)
    : graceful_timeout_(graceful_timeout), server_(std::move(server)) {}

Controller::~Controller() { WaitDrained(); }

Status Controller::Start() {
  auto watch = std::make_shared<SignalWatch>(Server()->runtime().Io(), *this);
  for (int sig : kStopSignals) watch->set.add(sig);
  watch->Arm();

  Status err;
  for (;;) {
    err = ServeOnce();
    const bool restarting = restart_.exchange(false) && !watch->StopRequested();
    // The listening socket goes on to the next cycle's server, so that clients that connect
    // meanwhile wait in its backlog rather than being refused or reset.
    int listener = Server()->TakeListener();
    if (!restarting && listener >= 0) {
      ::close(listener);
      listener = -1;
    }
    // The server of the cycle drains on a thread of the controller, bounded by the graceful
    // time-out: a new server already serves after a restart, and `Start` returns at once
    // after a stop, as the serving call does.
    {
      std::lock_guard lock(mu_);
      draining_.emplace_back([old = server_, graceful = graceful_timeout_] {
        ShutdownServer(*old, graceful);
        log::Info("Server is shutdown");
      });
    }
    if (!restarting) break;
    if (!err.ok()) log::Error{err.error()};
    log::Info("Server is restarting");
    {
      std::lock_guard lock(mu_);
      server_ = std::make_shared<HttpServer>(server_->options());
      if (listener >= 0) server_->AdoptListener(listener);
    }
  }
  watch->Disarm();
  if (err.ok() || err.Is(ErrServerClosed())) return {};
  return err;
}

void Controller::WaitDrained() {
  std::list<std::thread> draining;
  {
    std::lock_guard lock(mu_);
    draining.swap(draining_);
  }
  for (auto& t : draining) t.join();
}

Status Controller::ServeOnce() {
  // Marked as serving before the TLS settings are read: a `Restart` that finds the flag clear
  // has stored its settings already, so this cycle serves with them.
  is_ran_.store(true);
  std::shared_ptr<HttpServer> server;
  std::shared_ptr<const TlsConfig> tls;
  {
    std::lock_guard lock(mu_);
    server = server_;
    tls = tls_config_;
  }
  server->SetTLSConfig(tls);
  Status err;
  const std::string& addr = server->options().addr;
  if (tls) {
    log::Info("HTTPS server listening on ", addr);
    Status e = server->ListenAndServeTLS();
    err = WrapErrorf(e, "HTTPS server ListenAndServeTLS: {}", e);
  } else {
    log::Info("HTTP server listening on ", addr);
    Status e = server->ListenAndServe();
    err = WrapErrorf(e, "HTTP server ListenAndServe: {}", e);
  }
  is_ran_.store(false);
  return err;
}

void Controller::Shutdown() { ShutdownServer(*Server(), graceful_timeout_); }

void Controller::Restart() {
  if (!is_ran_.load()) return;
  restart_.store(true);
  Server()->BeginHandOver();
}

void Controller::SetTLSConfig(std::shared_ptr<const TlsConfig> config) {
  std::lock_guard lock(mu_);
  tls_config_ = std::move(config);
}

std::shared_ptr<const TlsConfig> Controller::TLSConfig() const {
  std::lock_guard lock(mu_);
  return tls_config_;
}

std::shared_ptr<HttpServer> Controller::Server() const {
  std::lock_guard lock(mu_);
  return server_;
}

}  // namespace tarvo::httpserver
