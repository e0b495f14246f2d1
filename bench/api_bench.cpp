// The local API under load, beside nginx: `wrk` (32 connections, 10 seconds) against
// GET /api/v1/service/list with 20 installed sample services, against the cheapest route
// (GET /api/v1/service/info), and against nginx serving a static JSON file of the same size as
// each answer, all in the same run on loopback.
//
//   build/bench/api_bench [seconds=10] [connections=32]
//
// Needs `wrk` and `nginx` (Debian packages wrk and nginx-light). The daemon is the real
// build/installer2 in a temporary root with the launchctl stand-in; its log goes to a file.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "lib/core/build/build.h"
#include "lib/core/build/settings.h"
#include "services/installer_service.h"
#include "testutil/process.h"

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
  std::string p99;
};

WrkFigures Wrk(const std::string& url, int seconds, int connections) {
  std::string out = Shell("wrk -t2 -c" + std::to_string(connections) + " -d" +
                          std::to_string(seconds) + "s --latency '" + url + "' 2>&1");
  WrkFigures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    f.rps = std::stod(m[1]);
  }
  if (std::regex_search(out, m, std::regex(R"(\s99%\s+([0-9.]+\w+))"))) f.p99 = m[1];
  if (out.find("Non-2xx") != std::string::npos) f.p99 += " (non-2xx answers!)";
  return f;
}

void Report(const char* what, const WrkFigures& ours, const WrkFigures& nginx) {
  std::printf("%-22s installer %9.0f req/s p99 %-10s | nginx %9.0f req/s p99 %-10s | %.0f %%\n",
              what, ours.rps, ours.p99.c_str(), nginx.rps, nginx.p99.c_str(),
              nginx.rps > 0 ? 100.0 * ours.rps / nginx.rps : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::stoi(argv[1]) : 10;
  int connections = argc > 2 ? std::stoi(argv[2]) : 32;
  const std::string build_dir = TARVO_BUILD_DIR;
  fs::path tmp = fs::temp_directory_path() / ("tarvo-api-bench-" + std::to_string(::getpid()));
  std::string root = (tmp / "root").string();
  std::string work = root + "/Library/Tarvo/installer2";
  fs::create_directories(work);
  fs::create_directories(root + "/etc");
  std::ofstream(root + "/etc/hosts") << "127.0.0.1\tlocalhost\n";

  ::setenv("TARVO_RootDir", root.c_str(), 1);
  build::Settings s;
  s.RootDir = root;
  s.LaunchctlPath = build_dir + "/launchctl";
  build::SetSettings(s);
  // Twenty registered, running sample services, each in its version folder.
  std::vector<std::unique_ptr<installer::Service>> controls;
  for (int i = 0; i < kServices; ++i) {
    std::string name = "bench" + std::to_string(i) + "-ms";
    std::string dir = root + "/Library/Tarvo/" + name + "/v1.0.0";
    fs::create_directories(dir);
    std::string bin = dir + "/" + name + "_v1.0.0_darwin_amd64";
    fs::copy_file(build_dir + "/sample-service", bin);
    std::ofstream(dir + "/config.json") << "{\"Port\": " << testing::FreeLoopbackPort() << "}";
    auto control =
        services::NewControl(name, services::kServiceDescription, dir, bin, build::Version);
    if (control && (*control)->Install().ok()) controls.push_back(std::move(*control));
  }
  std::printf("%zu services registered\n", controls.size());

  int port = testing::FreeLoopbackPort();
  std::ofstream(work + "/config.json")
      << "{\"SSLEnable\": false, \"production\": false, \"Port\": \"" << port
      << "\", \"logLevel\": \"INFO\", \"source\": \"" << build_dir << "/sample-repository\"}";
  testing::ChildProcess daemon(build_dir + "/installer2", {}, work,
                               {{"TARVO_RootDir", root},
                                {"TARVO_LaunchctlPath", build_dir + "/launchctl"},
                                {"TARVO_SETTINGS", ""}});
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
                      << tmp.string() << "; server { listen 127.0.0.1:" << nginx_port
                      << "; root " << www << "; } }\n";
  testing::ChildProcess nginx("/usr/sbin/nginx", {"-c", conf, "-p", tmp.string()}, tmp.string(),
                              {});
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

  for (auto& c : controls) (void)c->Uninstall();
  fs::remove_all(tmp);
  return 0;
}
