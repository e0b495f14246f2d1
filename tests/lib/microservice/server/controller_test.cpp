// The HTTP server controller with real sockets and real signals (a signal sent while `Start`
// runs is taken by the controller's signal set).
#include "lib/microservice/server/controller.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/microservice/server/http_test_client.h"
#include "lib/microservice/server/log_capture.h"
#include "lib/microservice/server/test_certs.h"

namespace tarvo::httpserver {
namespace {

using testing::FreePort;
using testing::Get;
using testing::Options;
using testing::Probe;
using testing::ScopedLogCapture;
using testing::TestConn;
using testing::WaitUntil;
using namespace std::chrono_literals;

// The text is captured by value because the handler outlives this call.
Handler Answer(std::string text) {
  return [text](ResponseWriter& w, const Request&) { (void)w.Write(text); };
}

// Runs Start on a thread of its own.
class Running {
 public:
  // The thread uses the controller by reference, so the controller must be declared before this
  // object. A future from `std::async` waits in its destructor for the task to end, so the
  // controller has to be stopped before this object goes out of scope.
  explicit Running(Controller& c)
      : result_(std::async(std::launch::async, [&c] { return c.Start(); })) {}
  // Start's result; fails the test when it has not returned within 15 s.
  std::optional<Status> Result() {
    // The outer optional tells whether `Start` returned in time; the `Status` inside tells how it
    // ended. `get()` empties the future, so this may deliver a result only once.
    if (result_.wait_for(15s) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  bool Returned() { return result_.wait_for(0s) == std::future_status::ready; }

 private:
  std::future<Status> result_;
};

// Each call uses a new connection, and a failure at any step is simply false. That lets
// `WaitUntil` poll it while the server is still starting.
bool Answers(int port, const std::string& want) {
  auto c = TestConn::Dial(port);
  if (!c || !c->Send(Get("/"))) return false;
  auto r = c->ReadResponse();
  return r && r->body == want;
}

TEST(ControllerTest, EachStopSignalEndsServingWithSuccess) {
  // A controller is stopped for good by its signal, so each signal gets a new controller and a new
  // port.
  for (int sig : kStopSignals) {
    SCOPED_TRACE(fmt::format("signal {}", sig));
    ScopedLogCapture logs;
    // The port is chosen before the server starts, so that the address is known for dialling and
    // for the expected log line.
    const int port = FreePort();
    const std::string addr = fmt::format("127.0.0.1:{}", port);
    Controller controller(std::make_shared<HttpServer>(Options(addr, Answer("up"))), 5s);
    EXPECT_FALSE(controller.IsRunning());
    Running running(controller);
    // The signal may be sent only when `Start` is known to be running. Before that the default
    // action would still apply and would end the test process.
    ASSERT_TRUE(WaitUntil([&] { return Answers(port, "up"); }));
    EXPECT_TRUE(controller.IsRunning());

    ASSERT_EQ(kill(getpid(), sig), 0);
    auto result = running.Result();
    ASSERT_TRUE(result.has_value()) << "Start did not return";
    // The message after `<<` is evaluated only on failure, so `error()` is not touched on a
    // successful status.
    EXPECT_TRUE(result->has_value()) << result->error().text();
    EXPECT_FALSE(controller.IsRunning());
    EXPECT_EQ(TestConn::Dial(port), nullptr);
    EXPECT_EQ(logs->CountPlain(log::Level::Info, {"HTTP server listening on ", addr}), 1);
    // The signal watcher may write this line after `Start` has returned, so the check waits for
    // it.
    EXPECT_TRUE(
        WaitUntil([&] { return logs->CountPlain(log::Level::Info, {"Server is shutdown"}) == 1; }));
  }
}

TEST(ControllerTest, InFlightRequestFinishesAfterTheSignal) {
  ScopedLogCapture logs;
  const int port = FreePort();
  // The probe holds the handler at a known point. It is shared because the handler keeps its own
  // reference while the server runs.
  auto probe = std::make_shared<Probe<>>();
  ServerOptions o = Options(fmt::format("127.0.0.1:{}", port));
  o.handler = [probe](ResponseWriter& w, const Request& r) {
    // Casting the call to void lets one statement drop the result and leave the handler.
    if (r.path != "/slow") return (void)w.Write("up");
    probe->Started();
    probe->AwaitRelease();
    (void)w.Write("slow done");
  };
  {
    Controller controller(std::make_shared<HttpServer>(o), 5s);
    Running running(controller);
    ASSERT_TRUE(WaitUntil([&] { return Answers(port, "up"); }));
    auto busy = TestConn::Dial(port);
    ASSERT_TRUE(busy);
    ASSERT_TRUE(busy->Send(Get("/slow")));
    // Without this wait the signal could come before the request has reached the handler, and the
    // test would no longer cover a request in flight.
    ASSERT_TRUE(probe->AwaitStarted());

    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    auto result = running.Result();  // returns while the request is still running
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    // New connections are already refused while the old request is still being worked on.
    EXPECT_EQ(TestConn::Dial(port), nullptr);

    probe->Release();
    auto r = busy->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "slow done");
  }  // the destructor waits for the signal watcher
  // The watcher has ended with the controller, so the count can be taken at once, without polling.
  EXPECT_EQ(logs->CountPlain(log::Level::Info, {"Server is shutdown"}), 1);
  // The request finished within the 5 s, so the graceful shutdown had no time-out to report.
  EXPECT_EQ(logs->CountContaining(log::Level::Error, "Shutdown server: "), 0);
}

TEST(ControllerTest, RestartServesAgainOnTheSameAddressWithTheNewTlsSettings) {
  ScopedLogCapture logs;
  testing::TestPki pki;
  const int port = FreePort();
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  Controller controller(std::make_shared<HttpServer>(Options(addr, Answer("v"))), 5s);
  Running running(controller);
  ASSERT_TRUE(WaitUntil([&] { return Answers(port, "v"); }));
  // Holding the old server also keeps its address from being used again, which makes the pointer
  // comparison further down meaningful.
  auto first_server = controller.Server();

  auto cert = TlsCertificate::FromPem(pki.ChainPem(), pki.leaf.key_pem);
  ASSERT_TRUE(cert.has_value());
  auto tls = std::make_shared<TlsConfig>();
  tls->certificates.push_back(*cert);
  // The settings take effect with the next serving cycle, so they have to be in place before the
  // restart.
  controller.SetTLSConfig(tls);
  controller.Restart();

  // Serving again, now HTTPS, on the same address.
  std::unique_ptr<TestConn> secure;
  // A dial fails until the new cycle speaks TLS with a certificate that leads to the test root, so
  // the first success proves the switch. The connection is kept for the request below.
  ASSERT_TRUE(WaitUntil([&] {
    secure = TestConn::DialTls(port, pki.root.cert.get());
    return secure != nullptr;
  }));
  ASSERT_TRUE(secure->Send(Get("/")));
  auto r = secure->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "v");
  EXPECT_TRUE(controller.IsRunning());
  // A restart puts a new server object in place and takes over the address from the old one's
  // options.
  EXPECT_NE(controller.Server(), first_server);
  EXPECT_EQ(controller.Server()->options().addr, addr);
  EXPECT_EQ(logs->CountPlain(log::Level::Info, {"Server is restarting"}), 1);
  EXPECT_EQ(logs->CountPlain(log::Level::Info, {"HTTP server listening on ", addr}), 1);
  EXPECT_EQ(logs->CountPlain(log::Level::Info, {"HTTPS server listening on ", addr}), 1);

  // This ends the HTTPS cycle. The one "HTTP server" error line expected below therefore belongs
  // to the plain cycle that the restart ended.
  controller.Shutdown();
  auto result = running.Result();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  // The cycle that the restart ended reports its (always present) serving error.
  EXPECT_EQ(
      logs->CountPlain(log::Level::Error, {"HTTP server ListenAndServe: http: Server closed"}), 1);
}

TEST(ControllerTest, RestartWhenNotServingDoesNothing) {
  // `Start` is not called, so there is no serving cycle that a restart could wait for or end.
  Controller controller(std::make_shared<HttpServer>(Options("127.0.0.1:0")), 5s);
  controller.Restart();  // returns at once
  EXPECT_FALSE(controller.IsRunning());
}

TEST(ControllerTest, ServingErrorsAreWrappedAndReturned) {
  // A port held by a plain listening socket.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed structure leaves the port at 0, so the system picks a free one. `getsockname` then
  // reads it back into `sa`.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string taken = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));

  // The TLS settings choose the path: null takes plain HTTP, while a present but empty
  // configuration takes HTTPS and fails for want of a certificate. The wrapping text names the
  // path taken.
  struct Case {
    std::string name;
    std::string addr;
    std::shared_ptr<const TlsConfig> tls;
    std::string want;
  } cases[] = {
      {"port taken", taken, nullptr,
       fmt::format("HTTP server ListenAndServe: listen tcp {}: bind: address already in use",
                   taken)},
      {"no certificate", "127.0.0.1:0", std::make_shared<TlsConfig>(),
       "HTTPS server ListenAndServeTLS: tls: neither Certificates, GetCertificate, nor "
       "GetConfigForClient set in Config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    Controller controller(std::make_shared<HttpServer>(Options(c.addr)), 5s);
    controller.SetTLSConfig(c.tls);
    // Called on the test's own thread, since it is expected to fail at once and not to serve.
    Status st = controller.Start();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.want);
    // "Server closed" is the ordinary end that `Start` turns into success. A real failure must
    // stay distinct from it.
    EXPECT_FALSE(Is(st.error(), ErrServerClosed()));
    EXPECT_FALSE(controller.IsRunning());
    // The watcher was released by the end of the cycle.
    EXPECT_TRUE(
        WaitUntil([&] { return logs->CountPlain(log::Level::Info, {"Server is shutdown"}) == 1; }));
  }
  ::close(holder);
}

TEST(ControllerTest, ShutdownFromAnotherThreadEndsStartWithSuccess) {
  const int port = FreePort();
  Controller controller(
      std::make_shared<HttpServer>(Options(fmt::format("127.0.0.1:{}", port), Answer("up"))), 5s);
  Running running(controller);
  ASSERT_TRUE(WaitUntil([&] { return Answers(port, "up"); }));
  // No signal is involved here: the call alone has to end `Start` on the other thread.
  controller.Shutdown();
  auto result = running.Result();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_FALSE(controller.IsRunning());
}

TEST(ControllerTest, GracefulTimeoutBoundsTheShutdown) {
  ScopedLogCapture logs;
  const int port = FreePort();
  auto probe = std::make_shared<Probe<>>();
  ServerOptions o = Options(fmt::format("127.0.0.1:{}", port));
  o.handler = [probe](ResponseWriter& w, const Request& r) {
    // "/stuck" stays in the handler until the very end of the test, far beyond the 300 ms that the
    // controller allows.
    if (r.path != "/stuck") return (void)w.Write("up");
    probe->Started();
    probe->AwaitRelease();
  };
  {
    Controller controller(std::make_shared<HttpServer>(o), 300ms);
    Running running(controller);
    ASSERT_TRUE(WaitUntil([&] { return Answers(port, "up"); }));
    auto busy = TestConn::Dial(port);
    ASSERT_TRUE(busy);
    ASSERT_TRUE(busy->Send(Get("/stuck")));
    ASSERT_TRUE(probe->AwaitStarted());
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    auto result = running.Result();
    ASSERT_TRUE(result.has_value());
    // Running out of time does not make `Start` fail. It appears only as the logged error that is
    // awaited next.
    EXPECT_TRUE(result->has_value());
    EXPECT_TRUE(WaitUntil([&] {
      return logs->CountPlain(log::Level::Error,
                              {"Shutdown server: ", "context deadline exceeded"}) == 1;
    }));
  }
  // The controller is already destroyed, so its destructor did not wait for the stuck handler. The
  // handler can still use the probe because it holds a reference of its own.
  probe->Release();
}

// The TLS settings of a case: null serves plain HTTP.
std::shared_ptr<const TlsConfig> TlsOf(const testing::TestPki& pki) {
  auto cert = TlsCertificate::FromPem(pki.ChainPem(), pki.leaf.key_pem);
  // Null means plain HTTP to the controller, so a certificate that does not load shows up as
  // failing TLS dials.
  if (!cert) return nullptr;
  auto tls = std::make_shared<TlsConfig>();
  tls->certificates.push_back(*cert);
  return tls;
}

std::unique_ptr<TestConn> DialAs(bool tls, int port, const testing::TestPki& pki) {
  return tls ? TestConn::DialTls(port, pki.root.cert.get()) : TestConn::Dial(port);
}

TEST(ControllerTest, RestartsWhileClientsKeepCallingLoseNoCall) {
  testing::TestPki pki;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
    ScopedLogCapture logs;
    const int port = FreePort();
    const std::string addr = fmt::format("127.0.0.1:{}", port);
    Controller controller(std::make_shared<HttpServer>(Options(addr, Answer("up"))), 5s);
    if (tls) controller.SetTLSConfig(TlsOf(pki));
    Running running(controller);
    ASSERT_TRUE(WaitUntil([&] {
      auto c = DialAs(tls, port, pki);
      if (!c || !c->Send(Get("/"))) return false;
      auto r = c->ReadResponse();
      return r && r->body == "up";
    }));

    // Clients call one after another, a connection each, until the restarts are over.
    constexpr int kClients = 3;
    constexpr int kRestarts = 5;
    // The client threads use this and the variables after it by reference; they are joined before
    // any of them is read for the final checks.
    std::atomic<bool> restarts_done{false};
    std::atomic<int> calls{0};
    std::mutex mu;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      // If the restarts are over when a client is at call 40, it goes on to 100. If they take
      // longer it continues, but stops at 2000 in any case.
      clients.emplace_back([&] {
        // At least 100 calls each, ended by the restarts and bounded in number.
        for (int n = 0; n < 2000 && (n < 100 || !restarts_done.load()); ++n) {
          std::string what;
          auto c = DialAs(tls, port, pki);
          if (!c) {
            what = "connect or handshake failed";
          } else if (!c->Send(Get("/"))) {
            what = "send failed";
          } else if (auto r = c->ReadResponse(); !r) {
            what = "no answer";
          } else if (r->status != 200 || r->body != "up") {
            // `r` was declared in the condition of the branch before and is still in scope here,
            // known to hold an answer.
            what = fmt::format("answer {} {}", r->status, r->body);
          }
          // Failed calls are counted too, so the failure message below can give a share of all
          // calls.
          calls.fetch_add(1);
          if (!what.empty()) {
            std::lock_guard lock(mu);
            failures.push_back(what);
          }
        }
      });
    }
    for (int i = 0; i < kRestarts; ++i) {
      std::this_thread::sleep_for(40ms);
      auto before = controller.Server();
      controller.Restart();
      // Both conditions are needed. A restart asked for while the controller is not running does
      // nothing, so without the wait a round could be lost and the log counts below would be
      // short.
      ASSERT_TRUE(
          WaitUntil([&] { return controller.Server() != before && controller.IsRunning(); }));
    }
    restarts_done.store(true);
    for (auto& t : clients) t.join();

    EXPECT_GE(calls.load(), kClients * 100);
    // `front()` is evaluated only when the expectation fails, which is when the list has an entry.
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << calls.load()
                                  << " calls failed, first: " << failures.front();
    EXPECT_EQ(logs->CountPlain(log::Level::Info, {"Server is restarting"}), kRestarts);
    // The first start writes this line as well: 5 restarts give 6 lines.
    EXPECT_EQ(
        logs->CountPlain(log::Level::Info,
                         {tls ? "HTTPS server listening on " : "HTTP server listening on ", addr}),
        kRestarts + 1);

    // A real stop still closes the listener.
    controller.Shutdown();
    auto result = running.Result();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    EXPECT_EQ(TestConn::Dial(port), nullptr);
  }
}

TEST(ControllerTest, AConnectionSilentDuringTheRestartIsAnsweredWhenItSpeaks) {
  testing::TestPki pki;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
    const int port = FreePort();
    Controller controller(
        std::make_shared<HttpServer>(Options(fmt::format("127.0.0.1:{}", port), Answer("up"))), 5s);
    if (tls) controller.SetTLSConfig(TlsOf(pki));
    Running running(controller);
    // The address is empty until the server listens. Asking for it avoids a request, so the silent
    // connection can be the first one.
    ASSERT_TRUE(WaitUntil([&] { return controller.Server()->ListenAddr() != ""; }));
    // Connected (and over TLS, the handshake done) but no request yet.
    auto silent = DialAs(tls, port, pki);
    ASSERT_TRUE(silent);
    auto old_server = controller.Server();
    ASSERT_TRUE(WaitUntil([&] {
      auto c = DialAs(tls, port, pki);
      return c && c->Send(Get("/")) && c->ReadResponse().has_value();
    }));  // the silent connection has been accepted by now: the accept loop is in order

    controller.Restart();
    ASSERT_TRUE(WaitUntil([&] { return controller.Server() != old_server; }));
    std::this_thread::sleep_for(100ms);  // the old server's shutdown is under way

    // The request goes to the server being replaced, which accepted the connection and has to
    // answer it during its shutdown.
    ASSERT_TRUE(silent->Send(Get("/")));
    auto r = silent->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "up");
    // The old server will take no further request on this connection, so it announces the close
    // and then carries it out.
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(silent->WaitClosed());

    controller.Shutdown();
    auto result = running.Result();
    ASSERT_TRUE(result.has_value());
  }
}

}  // namespace
}  // namespace tarvo::httpserver
