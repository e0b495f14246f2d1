// The local API under load, beside nginx: `wrk` (32 connections, 10 seconds) against
// GET /api/v1/service/list with 20 installed sample services, against the cheapest route
// (GET /api/v1/service/info), and against nginx serving a static JSON file of the same size as
// each answer, all in the same run on loopback.
//
//   build/bench/api_bench [seconds=10] [connections=32]
//
// Needs `wrk` and `nginx` (Debian packages wrk and nginx-light). The daemon is the real
// build/installer2 in a temporary root with the launchctl stand-in; its log goes to a file.
// wrk's figures cover only the requests that completed, so each run also reports its socket
// errors (connect, read, write, time-out) and its answers outside 2xx/3xx. Everything started
// here is stopped before the program ends: the daemon, the sample services, nginx's master and
// its workers; the temporary folder goes too.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/build/settings.h"
#include "lib/core/utils/scope_exit.h"
#include "sample_services.h"
#include "test_paths.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace {

using namespace tarvo;
namespace fs = std::filesystem;

constexpr int kServices = 20;

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct WrkFigures {
  double rps = 0;
  std::string p99 = "-";
  // wrk's "Socket errors" and "Non-2xx or 3xx responses" lines; absent lines mean none.
  long connect_errors = 0, read_errors = 0, write_errors = 0, timeouts = 0;
  long non_2xx_3xx = 0;
};

WrkFigures Wrk(const std::string& url, int seconds, int connections) {
  std::string out = Shell("wrk -t2 -c" + std::to_string(connections) + " -d" +
                          std::to_string(seconds) + "s --latency '" + url + "' 2>&1");
  WrkFigures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    f.rps = std::stod(m[1]);
  } else {
    std::fprintf(stderr, "wrk gave no figures for %s:\n%s\n", url.c_str(), out.c_str());
  }
  if (std::regex_search(out, m, std::regex(R"(\s99%\s+([0-9.]+\w+))"))) f.p99 = m[1];
  if (std::regex_search(out, m,
                        std::regex(R"(Socket errors:\s*connect\s+(\d+),\s*read\s+(\d+),\s*)"
                                   R"(write\s+(\d+),\s*timeout\s+(\d+))"))) {
    f.connect_errors = std::stol(m[1]);
    f.read_errors = std::stol(m[2]);
    f.write_errors = std::stol(m[3]);
    f.timeouts = std::stol(m[4]);
  }
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s*(\d+))"))) {
    f.non_2xx_3xx = std::stol(m[1]);
  }
  return f;
}

void ReportLine(const char* who, const WrkFigures& f) {
  std::printf(
      "  %-9s %9.0f req/s  p99 %-10s  socket errors: connect %ld, read %ld, write %ld, "
      "timeout %ld; non-2xx/3xx answers: %ld\n",
      who, f.rps, f.p99.c_str(), f.connect_errors, f.read_errors, f.write_errors, f.timeouts,
      f.non_2xx_3xx);
}

void Report(const char* what, const WrkFigures& ours, const WrkFigures& nginx) {
  std::printf("%s\n", what);
  ReportLine("installer", ours);
  ReportLine("nginx", nginx);
  std::printf("  installer / nginx: %.0f %%\n", nginx.rps > 0 ? 100.0 * ours.rps / nginx.rps : 0.0);
}

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ...": the command name may hold spaces and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

// True while `pid` is a live (not yet reaped or zombie) process named "nginx".
bool IsLiveNginx(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) {
    return false;
  }
  return stat.substr(open + 1, close - open - 1) == "nginx" && stat[close + 2] != 'Z';
}

// Stops `child` with `sig`, then SIGKILL when it is still there after `grace`.
void Terminate(testing::ChildProcess& child, int sig, std::chrono::seconds grace) {
  if (child.Wait(std::chrono::milliseconds(0))) return;
  child.Signal(sig);
  if (!child.Wait(grace)) {
    child.Signal(SIGKILL);
    (void)child.Wait(std::chrono::seconds(5));
  }
}

// nginx as a foreground master with its workers. Killing the master alone leaves the workers
// running, so it is stopped gracefully (SIGQUIT: the master ends its workers and waits for
// them), then any worker that outlived it is killed by its pid.
class Nginx {
 public:
  Nginx(const std::string& conf, const std::string& prefix)
      : master_("/usr/sbin/nginx", {"-c", conf, "-p", prefix}, prefix, {}) {}
  ~Nginx() { Stop(); }

  // The number of nginx processes of this instance still alive afterwards (0 when all went).
  std::size_t Stop() {
    if (stopped_) return 0;
    stopped_ = true;
    std::vector<pid_t> workers = ChildrenOf(master_.pid());
    Terminate(master_, SIGQUIT, std::chrono::seconds(10));
    std::size_t left = 0;
    for (pid_t w : workers) {
      if (!IsLiveNginx(w)) continue;
      ::kill(w, SIGKILL);
      for (int i = 0; i < 100 && IsLiveNginx(w); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (IsLiveNginx(w)) ++left;
    }
    return left;
  }

 private:
  testing::ChildProcess master_;
  bool stopped_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::stoi(argv[1]) : 10;
  int connections = argc > 2 ? std::stoi(argv[2]) : 32;
  const std::string build_dir = TARVO_BUILD_DIR;
  testing::TempDir tmp_dir;  // last to go: everything below lives in it
  const fs::path tmp = tmp_dir.path();
  std::string root = (tmp / "root").string();
  std::string work = root + "/Library/Tarvo/installer2";
  fs::create_directories(work);
  fs::create_directories(root + "/etc");
  std::ofstream(root + "/etc/hosts") << "127.0.0.1\tlocalhost\n";

  ::setenv("TARVO_RootDir", root.c_str(), 1);  // the daemon under test works below it
  build::Settings s;
  s.RootDir = root;
  s.LaunchctlPath = build_dir + "/launchctl";
  // Twenty registered, running sample services, each in its version folder.
  bench::SampleServices samples(s, kServices);
  std::printf("%zu services registered\n", samples.size());

  int port = testing::FreeLoopbackPort();
  std::ofstream(work + "/config.json")
      << "{\"SSLEnable\": false, \"production\": false, \"Port\": \"" << port
      << "\", \"logLevel\": \"INFO\", \"source\": \"" << build_dir << "/sample-repository\"}";
  testing::ChildProcess daemon(build_dir + "/installer2", {}, work,
                               {{"TARVO_RootDir", root},
                                {"TARVO_LaunchctlPath", build_dir + "/launchctl"},
                                {"TARVO_SETTINGS", ""}});
  // The daemon's own stop path, on every way out of main.
  utils::ScopeExit stop_daemon([&] { Terminate(daemon, SIGTERM, std::chrono::seconds(10)); });
  if (!testing::WaitForPort(port, std::chrono::seconds(20))) {
    std::fprintf(stderr, "the daemon did not start\n");
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // nginx serving the two answers as static files.
  std::string www = (tmp / "www").string();
  fs::create_directories(www);
  std::string list_body = Shell("curl -s " + base + "/api/v1/service/list");
  std::string info_body = Shell("curl -s " + base + "/api/v1/service/info");
  std::ofstream(www + "/list.json") << list_body;
  std::ofstream(www + "/info.json") << info_body;
  int nginx_port = testing::FreeLoopbackPort();
  std::string conf = (tmp / "nginx.conf").string();
  std::ofstream(conf) << "daemon off; worker_processes auto; pid " << (tmp / "nginx.pid").string()
                      << "; error_log " << (tmp / "nginx.err").string()
                      << "; events { worker_connections 1024; }\n"
                         "http { access_log off; default_type application/json; "
                         "client_body_temp_path "
                      << tmp.string() << "; server { listen 127.0.0.1:" << nginx_port << "; root "
                      << www << "; } }\n";
  Nginx nginx(conf, tmp.string());
  if (!testing::WaitForPort(nginx_port, std::chrono::seconds(10))) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const std::string nginx_base = "http://127.0.0.1:" + std::to_string(nginx_port);
  std::printf("answers: service/list %zu bytes, service/info %zu bytes\n", list_body.size(),
              info_body.size());

  Report("GET /api/v1/service/list", Wrk(base + "/api/v1/service/list", seconds, connections),
         Wrk(nginx_base + "/list.json", seconds, connections));
  Report("GET /api/v1/service/info", Wrk(base + "/api/v1/service/info", seconds, connections),
         Wrk(nginx_base + "/info.json", seconds, connections));

  std::size_t nginx_left = nginx.Stop();
  std::printf("nginx processes left after the stop: %zu\n", nginx_left);
  return nginx_left == 0 ? 0 : 1;
}
