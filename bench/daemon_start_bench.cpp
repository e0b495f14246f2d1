// Measures the daemon's start and its runtime: time from exec to accepting connections on its
// port with a local configuration; once idle, its resident memory and thread count; the thread
// count under and after 10,000 requests of mixed routes (cheap, blocking, 404, document); and
// the time from SIGTERM to the exit of the process with every thread joined.
//
//   build/daemon_start_bench [path/to/installer2] [runs]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Finds the line of `/proc/<pid>/status` that begins with `field` and reads the number after it.
// `field` must include its colon, because `atol` starts right behind it, skips the blanks and
// stops at the unit: "VmRSS:   5120 kB" gives 5120. The result is -1 when the process is gone or
// has no such line.
long StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

long RssKiB(pid_t pid) { return StatusField(pid, "VmRSS:"); }
long Threads(pid_t pid) { return StatusField(pid, "Threads:"); }

// 10,000 requests over 4 client threads, one connection each; the most threads seen meanwhile.
long MixedLoad(pid_t pid, int port, int* failed) {
  // Each request asks for the connection to be closed, so an exchange ends with its answer and the
  // next one connects anew.
  const std::string requests[] = {
      "GET /api/v1/service/info HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n",
      "GET /api/v1/info HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n",
      "GET /api/v1/nothing HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n",
      "GET /documentation/index.html HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n",
  };
  std::atomic<int> bad{0};
  std::atomic<bool> done{false};
  // While the load runs only the watcher writes `peak`; this thread reads it again after joining
  // the watcher, so it needs no atomic.
  long peak = Threads(pid);
  std::thread watcher([&] {
    while (!done) {
      peak = std::max(peak, Threads(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 2500; ++i) {
        // The offset by `c` starts the clients on different routes: client 1 begins with request
        // 1, client 3 with request 3. As 2500 is a multiple of 4, each client sends every route
        // 625 times.
        std::string answer = tarvo::testing::HttpExchange(port, requests[(i + c) % 4]);
        // Any HTTP/1.1 status line counts as an answer, so the 404 route does not raise `bad`.
        if (answer.rfind("HTTP/1.1 ", 0) != 0) ++bad;
      }
    });
  }
  for (auto& t : clients) t.join();
  // Set only after the clients have been joined, so the sampling covers the whole load.
  done = true;
  watcher.join();
  *failed = bad.load();
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  std::string daemon = argc > 1 ? argv[1] : "build/installer2";
  int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  // Made absolute before the fork, since the child changes its directory before `execl` and a
  // relative path would then resolve below `work`.
  daemon = std::filesystem::absolute(daemon).string();
  auto root =
      std::filesystem::temp_directory_path() / ("tarvo-bench-" + std::to_string(::getpid()));
  auto work = root / "Library/Tarvo/installer2";
  std::filesystem::create_directories(work);
  int port = tarvo::testing::FreeLoopbackPort();
  {
    // The inner scope closes the stream, so the whole configuration is on disk before the first
    // daemon starts.
    std::ofstream cfg(work / "config.json");
    cfg << "{\"SSLEnable\": false, \"production\": false, \"Port\": " << port
        << ", \"logTarget\": \"STDOUT\", \"logLevel\": \"ERROR\", \"installServices\": null}";
  }
  std::vector<double> start_ms;
  std::vector<double> stop_ms;
  long idle_rss = -1, after_rss = -1, idle_threads = -1, peak_threads = -1, after_threads = -1;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(work.c_str()) != 0) _exit(127);
      ::setenv("TARVO_RootDir", root.c_str(), 1);
      int devnull = ::open("/dev/null", 1);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execl(daemon.c_str(), daemon.c_str(), static_cast<char*>(nullptr));
      // Reached only when `execl` fails. `_exit` ends the child without flushing stdio buffers
      // copied from the parent or running its exit handlers.
      _exit(127);
    }
    bool up = false;
    while (Clock::now() - t0 < std::chrono::seconds(10)) {
      if (tarvo::testing::CanConnect(port)) {
        up = true;
        break;
      }
      // The pause between attempts limits the resolution of the start time to roughly 0.2 ms plus
      // one connection attempt.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    auto t1 = Clock::now();
    if (!up) {
      std::fprintf(stderr, "run %d: the daemon did not accept connections within 10 s\n", i);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return 1;
    }
    start_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    // Memory and threads are sampled in the first run only; the later runs go straight from
    // accepting connections to SIGTERM.
    if (i == 0) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      idle_rss = RssKiB(pid);
      idle_threads = Threads(pid);
      int failed = 0;
      peak_threads = MixedLoad(pid, port, &failed);
      if (failed > 0) std::fprintf(stderr, "mixed load: %d requests got no answer\n", failed);
      // The blocking pool's threads end after 5 s without work.
      std::this_thread::sleep_for(std::chrono::seconds(7));
      after_threads = Threads(pid);
      after_rss = RssKiB(pid);
    }
    auto s0 = Clock::now();
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    stop_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
    // A bad exit is reported, but its stop time stays in the figures and the runs go on.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "run %d: the daemon ended with status %d\n", i, status);
    }
  }
  // Sorting puts the minimum first and the maximum last. The median is the element at half the
  // size, the upper of the two middle ones for an even count: index 10 of 20 runs.
  std::sort(start_ms.begin(), start_ms.end());
  std::printf(
      "start to accepting connections: median %.2f ms, min %.2f ms, max %.2f ms (%d runs)\n",
      start_ms[start_ms.size() / 2], start_ms.front(), start_ms.back(), runs);
  std::printf("idle resident memory: %.2f MiB (%.2f MiB after the mixed load)\n", idle_rss / 1024.0,
              after_rss / 1024.0);
  std::printf("threads: idle %ld, at most %ld during 10,000 mixed requests, %ld 7 s after\n",
              idle_threads, peak_threads, after_threads);
  std::sort(stop_ms.begin(), stop_ms.end());
  std::printf("SIGTERM to exit (idle): median %.2f ms, max %.2f ms (%d runs)\n",
              stop_ms[stop_ms.size() / 2], stop_ms.back(), runs);
  std::filesystem::remove_all(root);
  return 0;
}
