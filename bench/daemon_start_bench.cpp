// Measures the daemon's start: time from exec to accepting connections on its port with a
// local configuration, and its resident memory once idle.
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

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string daemon = argc > 1 ? argv[1] : "build/installer2";
  int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  daemon = std::filesystem::absolute(daemon).string();
  auto root = std::filesystem::temp_directory_path() / ("tarvo-bench-" + std::to_string(::getpid()));
  auto work = root / "Library/Tarvo/installer2";
  std::filesystem::create_directories(work);
  int port = tarvo::testing::FreeLoopbackPort();
  {
    std::ofstream cfg(work / "config.json");
    cfg << "{\"SSLEnable\": false, \"production\": false, \"Port\": " << port
        << ", \"logTarget\": \"STDOUT\", \"logLevel\": \"ERROR\", \"installServices\": null}";
  }
  std::vector<double> start_ms;
  long idle_rss = -1;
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
      _exit(127);
    }
    bool up = false;
    while (Clock::now() - t0 < std::chrono::seconds(10)) {
      if (tarvo::testing::CanConnect(port)) {
        up = true;
        break;
      }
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
    if (i == 0) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      idle_rss = RssKiB(pid);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "run %d: the daemon ended with status %d\n", i, status);
    }
  }
  std::sort(start_ms.begin(), start_ms.end());
  std::printf("start to accepting connections: median %.2f ms, min %.2f ms, max %.2f ms (%d runs)\n",
              start_ms[start_ms.size() / 2], start_ms.front(), start_ms.back(), runs);
  std::printf("idle resident memory: %.2f MiB\n", idle_rss / 1024.0);
  std::filesystem::remove_all(root);
  return 0;
}
