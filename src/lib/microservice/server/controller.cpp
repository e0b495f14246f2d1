#include "lib/microservice/server/controller.h"

#include "lib/core/log/log.h"
#include "lib/microservice/server/signals.h"

namespace tarvo::server {
namespace {

constexpr int kInterrupt = 2;  // SIGINT

void ShutdownServer(HttpServer& server, std::chrono::nanoseconds graceful_timeout) {
  auto [ctx, cancel] =
      Context::WithTimeout(Context::Background(),
                           std::chrono::duration_cast<Context::Clock::duration>(graceful_timeout));
  Status st = server.Shutdown(ctx);
  if (!st) log::Error("Shutdown server: ", st.error());
  cancel();
}

}  // namespace

Controller::Controller(std::shared_ptr<HttpServer> server,
                       std::chrono::nanoseconds graceful_timeout)
    : graceful_timeout_(graceful_timeout), server_(std::move(server)) {}

Controller::~Controller() {
  std::list<Watcher> watchers;
  {
    std::lock_guard lock(mu_);
    watchers.swap(watchers_);
    if (sigint_) sigint_->Close();  // releases a watcher of a cycle that never ended
  }
  // jthread joins on destruction.
}

Status Controller::Start() {
  Error err;
  for (;;) {
    err = ServeOnce();
    if (!restart_.load()) break;
    if (err) log::Error{err};
    log::Info("Server is restarting");
    {
      std::lock_guard lock(mu_);
      server_ = std::make_shared<HttpServer>(server_->options());
    }
    restart_.store(false);
  }
  if (!err || Is(err, ErrServerClosed())) return {};
  return Fail(err);
}

Error Controller::ServeOnce() {
  auto sigint = std::make_shared<Channel<int>>(1);
  Notify(sigint, {std::begin(kStopSignals), std::end(kStopSignals)});
  std::shared_ptr<HttpServer> server;
  std::shared_ptr<const TlsConfig> tls;
  {
    std::lock_guard lock(mu_);
    sigint_ = sigint;
    server = server_;
    tls = tls_config_;
  }
  ReapWatchers();
  StartWatcher(sigint, server);
  is_ran_.store(true);

  server->SetTLSConfig(tls);
  Error err;
  const std::string& addr = server->options().addr;
  if (tls) {
    log::Info("HTTPS server listening on ", addr);
    Error e = server->ListenAndServeTLS();
    err = WrapErrorf(e, "HTTPS server ListenAndServeTLS: {}", e);
  } else {
    log::Info("HTTP server listening on ", addr);
    Error e = server->ListenAndServe();
    err = WrapErrorf(e, "HTTP server ListenAndServe: {}", e);
  }

  is_ran_.store(false);
  StopNotify(sigint);
  sigint->Close();
  return err;
}

void Controller::StartWatcher(std::shared_ptr<Channel<int>> sigint,
                              std::shared_ptr<HttpServer> server) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  const auto graceful = graceful_timeout_;
  std::jthread thread([sigint, server, done, graceful] {
    (void)sigint->Receive();  // a signal, or the queue closed at the end of the cycle
    ShutdownServer(*server, graceful);
    log::Info("Server is shutdown");
    done->store(true);
  });
  std::lock_guard lock(mu_);
  watchers_.push_back(Watcher{std::move(thread), std::move(done)});
}

void Controller::ReapWatchers() {
  std::list<Watcher> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      if (it->done->load()) {
        finished.splice(finished.end(), watchers_, it++);
      } else {
        ++it;
      }
    }
  }
  // Joined here, outside the lock.
}

void Controller::Shutdown() { ShutdownServer(*Server(), graceful_timeout_); }

void Controller::Restart() {
  std::shared_ptr<Channel<int>> sigint;
  {
    std::lock_guard lock(mu_);
    if (!is_ran_.load() || !sigint_ || sigint_->Closed()) return;
    sigint = sigint_;
    restart_.store(true);
  }
  (void)sigint->Send(kInterrupt);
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

}  // namespace tarvo::server
