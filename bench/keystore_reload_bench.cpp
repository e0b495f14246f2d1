// The keystore refresh of a serving daemon, in-process and real: a loopback S3-compatible
// server (s3rver) publishes the keystore, the refresh (`AutoUpdateCerts::DoUpdate`) downloads a
// newer one and restarts a real HTTPS `Controller` with it, while 4 client threads keep calling
// the server through the system's HTTP client (libcurl, the test root trusted through the
// `CAFile` setting). Each round measures the time from the upload of the newer keystore to the
// first answer served with its certificate (a TLS probe reads the peer certificate's serial),
// and counts the clients' failed calls, overall and during the restart window (from the
// restart to that first answer).
//
//   build/bench/keystore_reload_bench [rounds=5]
//
// Needs s3rver (scripts/node_deps.sh, or $TARVO_S3RVER).
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/build/settings.h"
#include "lib/core/log/log.h"
#include "lib/microservice/certs/test_keystore.h"
#include "lib/microservice/certs/tls.h"
#include "lib/microservice/server/controller.h"
#include "lib/microservice/server/http_test_client.h"
#include "lib/microservice/server/test_certs.h"
#include "lib/microservice/transport/http/client.h"
#include "models/secure_channel.h"
#include "server/keystore_refresh.h"
#include "testutil/process.h"
#include "testutil/s3rver.h"
#include "testutil/tempdir.h"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using httpserver::testing::TestCert;

constexpr const char* kPass = "Ab3dE5gH7jK9mN1pQ3sT";
constexpr int kClients = 4;
constexpr auto kCallTimeout = 5s;  // every client call and probe, whole exchange
// The published times of two keystores must differ by more than `kSameKeystoreTolerance`;
// s3rver keeps whole seconds.
constexpr auto kUploadSpacing = 2200ms;
constexpr auto kNewCertDeadline = 30s;

// Warnings and errors only, on standard error: the report stays readable, failures still show.
class QuietLog final : public log::StdoutLog {
 public:
  QuietLog() : StdoutLog(stderr) {}
  void Log(log::Level level, std::vector<log::Arg> args,
           const std::source_location& where) override {
    if (level <= log::Level::Warn) StdoutLog::Log(level, std::move(args), where);
  }
  void Logf(log::Level level, std::string text, const std::source_location& where) override {
    if (level <= log::Level::Warn) StdoutLog::Logf(level, std::move(text), where);
  }
  bool Enabled(log::Level level) const override { return level <= log::Level::Warn; }
};

// The daemon's side of the refresh.
class HttpsServer final : public server::KeystoreUser {
 public:
  HttpsServer(std::string keystore_path, std::string pass_phrase,
              httpserver::Controller& controller)
      : path_(std::move(keystore_path)),
        pass_phrase_(std::move(pass_phrase)),
        controller_(controller) {}

  // Mirrors `Server::Restart` with TLS enabled: TLS settings rebuilt from the keystore, handed
  // to the controller, which serves again with them.
  void Restart() override {
    std::lock_guard lock(mu_);
    restarted_at_ = Clock::now();
    auto tls = certs::NewTlsConfig(certs::NewTlsConfigParams{
        .SSLEnable = true, .KeystoreParentPath = path_, .SecretKey = pass_phrase_});
    if (!tls) {
      log::Error(tls.error());
      return;
    }
    controller_.SetTLSConfig(*tls);
    if (controller_.IsRunning()) controller_.Restart();
  }

  std::optional<Clock::time_point> restarted_at() const {
    std::lock_guard lock(mu_);
    return restarted_at_;
  }
  void ClearRestart() {
    std::lock_guard lock(mu_);
    restarted_at_.reset();
  }

 private:
  const std::string path_;
  const std::string pass_phrase_;  // never logged
  httpserver::Controller& controller_;
  mutable std::mutex mu_;
  std::optional<Clock::time_point> restarted_at_;
};

// The serial of the certificate that answers a GET on 127.0.0.1:`port` (verified against
// `root`) with status 200; -1 when the handshake or the exchange fails.
long ServedSerial(int port, X509* root) {
  auto conn = httpserver::testing::TestConn::DialTls(port, root);
  if (!conn || !conn->Send(httpserver::testing::Get("/"))) return -1;
  auto answer = conn->ReadResponse();
  if (!answer || answer->status != 200) return -1;
  X509* peer = SSL_get1_peer_certificate(conn->ssl());
  if (!peer) return -1;
  long serial = ASN1_INTEGER_get(X509_get0_serialNumber(peer));
  X509_free(peer);
  return serial;
}

struct Call {
  Clock::time_point start, end;
  bool ok = false;
};

// A client that calls `url` again and again until `stop`.
class Client {
 public:
  Client(std::string url, httpclient::Network network, const std::atomic<bool>& stop)
      : thread_([this, url = std::move(url), network = std::move(network), &stop] {
          while (!stop.load()) {
            Call call{.start = Clock::now(), .end = {}};
            httpclient::Request request;
            request.url = url;
            request.timeout = kCallTimeout;
            request.network = network;
            auto answer = httpclient::Do(std::move(request));
            std::string failure;
            if (!answer) {
              failure = answer.error().text();
            } else if (answer->status_code != 200) {
              failure = "status " + std::to_string(answer->status_code);
            } else if (auto body = httpclient::ReadAll(*answer->body); !body) {
              failure = body.error().text();
            }
            call.end = Clock::now();
            call.ok = failure.empty();
            // One line per kind of failure: libcurl puts the milliseconds it tried in the text.
            failure = std::regex_replace(failure, std::regex("after [0-9]+ ms"), "after N ms");
            std::lock_guard lock(mu_);
            calls_.push_back(call);
            if (!call.ok) ++failures_[failure];
          }
        }) {}
  ~Client() { thread_.join(); }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::map<std::string, int> Failures() const {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, int> failures_;
  std::thread thread_;  // last: starts after the members it uses
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 5;
  log::SetLogger(std::make_shared<QuietLog>());

  const std::string program = tarvo::testing::S3rverProgram();
  if (program.empty()) {
    std::fprintf(stderr, "s3rver is not installed: run scripts/node_deps.sh\n");
    return 1;
  }
  tarvo::testing::S3rver s3;
  if (auto started = s3.Start(program, {"builds"}); !started) {
    std::fprintf(stderr, "%s\n", started.message());
    return 1;
  }

  tarvo::testing::TempDir dir;
  const TestCert root = httpserver::testing::MakeCert("Tarvo Test Root", nullptr, true, 1);
  tarvo::testing::WriteFile(dir / "roots.pem", root.cert_pem);
  build::Settings s;
  s.RootDir = dir.path();
  s.AwsEndpoint = s3.endpoint();
  s.AwsAccessKeyId = tarvo::testing::S3rver::kAccessKeyId;
  s.AwsSecretAccessKey = tarvo::testing::S3rver::kSecretAccessKey;
  s.AwsRegion = tarvo::testing::S3rver::kRegion;
  s.AwsDownloadBucket = "builds";
  s.C = kPass;
  s.CAFile = dir / "roots.pem";

  // Keystore A is in place before serving; round i publishes a keystore of serial 101 + i.
  const std::string path = dir / "keystore/keystore.p12";
  const int port = tarvo::testing::FreeLoopbackPort();
  httpserver::ServerOptions options;
  options.addr = "127.0.0.1:" + std::to_string(port);
  options.handler = [](httpserver::ResponseWriter& w, const httpserver::Request&) {
    (void)w.Write("ok");
  };
  httpserver::Controller controller(std::make_shared<httpserver::HttpServer>(std::move(options)),
                                    5s);
  HttpsServer https(path, server::KeystorePassPhrase(s), controller);
  models::SecureChannel gate;
  server::AutoUpdateCerts refresh(gate, https, std::make_shared<const build::Settings>(s), path);

  auto keystore_of = [&](long serial) {
    TestCert leaf = httpserver::testing::MakeCert("localhost", &root, false, serial);
    return certs::testing::MakeKeyStore(leaf, kPass);
  };
  if (auto put = s3.Put("builds", "cert/keystore.p12", keystore_of(100)); !put) {
    std::fprintf(stderr, "%s\n", put.message());
    return 1;
  }
  Clock::time_point last_upload = Clock::now();
  if (auto st = refresh.DoUpdate(Context::Background()); !st) {  // downloads A, sets its TLS
    std::fprintf(stderr, "first refresh: %s\n", st.error().text().c_str());
    return 1;
  }
  std::thread serving([&] {
    if (auto st = controller.Start(); !st) log::Error(st.error());
  });
  for (auto end = Clock::now() + 10s; ServedSerial(port, root.cert.get()) != 100;) {
    if (Clock::now() > end) {
      std::fprintf(stderr, "the server does not answer with keystore A\n");
      controller.Shutdown();
      serving.join();
      return 1;
    }
    std::this_thread::sleep_for(20ms);
  }

  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Client>> clients;
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  for (int i = 0; i < kClients; ++i)
    clients.push_back(std::make_unique<Client>(url, httpclient::NetworkOf(s), stop));

  std::vector<double> latency;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> windows;
  int result = 0;
  for (int r = 0; r < rounds; ++r) {
    std::this_thread::sleep_until(std::max(last_upload + kUploadSpacing, Clock::now() + 500ms));
    const long serial = 101 + r;
    const std::string keystore = keystore_of(serial);
    https.ClearRestart();

    // The probe watches from before the upload for the first answer with the new certificate.
    std::atomic<bool> probing{true};
    std::optional<Clock::time_point> seen;
    const Clock::time_point t0 = Clock::now();
    std::thread probe([&] {
      while (probing.load() && Clock::now() - t0 < kNewCertDeadline) {
        if (ServedSerial(port, root.cert.get()) == serial) {
          seen = Clock::now();
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    last_upload = t0;
    const bool put = s3.Put("builds", "cert/keystore.p12", keystore);
    const Clock::time_point t_put = Clock::now();
    Status st = {};
    if (put) {
      st = refresh.DoUpdate(Context::Background());
    } else {
      st = Fail(Error::New("the upload to the object store failed"));
    }
    const Clock::time_point t_done = Clock::now();
    if (!st) probing = false;
    probe.join();
    auto restarted = https.restarted_at();
    if (!st || !seen || !restarted) {
      std::fprintf(stderr, "round %d: %s\n", r + 1,
                   !st ? st.error().text().c_str()
                       : (!restarted ? "no restart" : "the new certificate was never served"));
      result = 1;
      break;
    }
    latency.push_back(Ms(*seen - t0));
    windows.emplace_back(*restarted, *seen);
    std::printf(
        "round %d: serial %ld served %.1f ms after the upload (upload %.1f ms, refresh + restart "
        "call %.1f ms, restart to new certificate %.1f ms)\n",
        r + 1, serial, latency.back(), Ms(t_put - t0), Ms(t_done - t_put), Ms(*seen - *restarted));
  }
  std::this_thread::sleep_for(500ms);  // calls after the last restart count as overall ones
  stop = true;
  std::vector<Call> calls;
  std::map<std::string, int> failures;
  for (auto& c : clients) {
    auto mine = c->Calls();
    calls.insert(calls.end(), mine.begin(), mine.end());
    for (const auto& [text, n] : c->Failures()) failures[text] += n;
  }
  clients.clear();  // joins them
  controller.Shutdown();
  serving.join();
  controller.WaitDrained();

  // A restart window runs from the restart to the first answer with the new certificate; a
  // call counts for it when it overlaps it.
  std::size_t failed = 0, in_window = 0, failed_in_window = 0;
  for (const auto& c : calls) failed += !c.ok;
  for (std::size_t r = 0; r < windows.size(); ++r) {
    const auto& [from, to] = windows[r];
    std::size_t n = 0, bad = 0;
    std::optional<Clock::time_point> first_bad, last_bad;  // starts of the failed calls
    for (const auto& c : calls) {
      if (c.start > to || c.end < from) continue;
      ++n;
      if (c.ok) continue;
      ++bad;
      if (!first_bad || c.start < *first_bad) first_bad = c.start;
      if (!last_bad || c.start > *last_bad) last_bad = c.start;
    }
    in_window += n;
    failed_in_window += bad;
    std::printf("round %zu window (%.1f ms): %zu calls, %zu failed", r + 1, Ms(to - from), n, bad);
    if (first_bad) {
      std::printf(", the failed ones started %+.1f to %+.1f ms from the restart",
                  Ms(*first_bad - from), Ms(*last_bad - from));
    }
    std::printf("\n");
  }
  if (!latency.empty()) {
    std::vector<double> sorted = latency;
    std::sort(sorted.begin(), sorted.end());
    std::printf("upload to new certificate served: median %.1f ms, max %.1f ms (%zu rounds)\n",
                sorted[sorted.size() / 2], sorted.back(), sorted.size());
  }
  std::vector<double> durations;
  for (const auto& c : calls) {
    if (c.ok) durations.push_back(Ms(c.end - c.start));
  }
  std::sort(durations.begin(), durations.end());
  std::printf(
      "client calls (%d threads): overall %zu, failed %zu; during restart windows %zu, "
      "failed %zu; successful call median %.1f ms\n",
      kClients, calls.size(), failed, in_window, failed_in_window,
      durations.empty() ? 0.0 : durations[durations.size() / 2]);
  for (const auto& [text, n] : failures) std::printf("  %d x %s\n", n, text.c_str());
  return result;
}
