// sample-service: a tiny managed service, real software for the tests and the demo. It reads
// "config.json" in its working folder, answers GET /health on 127.0.0.1:Port, writes a line to
// standard output when it starts and stops and to standard error on errors, and exits 0 on
// SIGTERM or SIGINT. Knobs in config.json, or in build.json of a build, make it exit on its own,
// ignore SIGTERM or not listen at all.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "config.h"
#include "server.h"

namespace {

int g_wake_write = -1;

void OnStopSignal(int sig) {
  unsigned char byte = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(g_wake_write, &byte, 1);
  (void)ignored;
}

// A pipe the signal handler writes to, so the serving loop wakes up and ends cleanly.
int InstallStopHandlers(bool ignore_sigterm) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  g_wake_write = fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  if (ignore_sigterm) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  return fds[0];
}

}  // namespace

int main() {
  using namespace tarvo::sample;
  std::error_code ec;
  std::string work_dir = std::filesystem::current_path(ec).string();
  auto config = LoadConfig(work_dir + "/config.json");
  if (!config) {
    std::fprintf(stderr, "sample-service: %s\n", config.error().text().c_str());
    return 1;
  }
  if (config->ssl_enable) {
    std::fprintf(stderr,
                 "sample-service: SSLEnable is set, but this build serves plain HTTP only\n");
    return 1;
  }
  if (auto knobs = ApplyBuildKnobs(work_dir + "/build.json", *config); !knobs.ok()) {
    std::fprintf(stderr, "sample-service: %s\n", knobs.error().text().c_str());
    return 1;
  }
  int wake_fd = InstallStopHandlers(config->ignore_sigterm);
  // Without a listener the serving loop only waits for a stop signal or its end.
  auto listen_fd = config->no_listen ? tarvo::Result<int>(-1) : ListenLoopback(config->port);
  if (wake_fd < 0 || !listen_fd) {
    std::fprintf(stderr, "sample-service: %s\n",
                 listen_fd ? "cannot create the signal pipe" : listen_fd.error().text().c_str());
    return 1;
  }

  ServeOptions options;
  options.version = ServiceVersion(work_dir);
  options.make_connection = [](int fd) { return MakePlainConnection(fd, std::chrono::seconds(5)); };
  if (config->exit_after) {
    options.end_at =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(*config->exit_after);
  }
  std::printf("sample-service %s started, pid %d, %s 127.0.0.1:%d\n", options.version.c_str(),
              static_cast<int>(::getpid()), config->no_listen ? "not listening on" : "listening on",
              config->port);
  std::fflush(stdout);

  int sig = Serve(*listen_fd, wake_fd, options);
  if (sig != 0) {
    std::printf("sample-service stopping on signal %d\n", sig);
    return 0;
  }
  std::printf("sample-service exiting with status %d after %lld ms\n", config->exit_code,
              *config->exit_after);
  return config->exit_code;
}
