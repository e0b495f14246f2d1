// What launchctl prints, as the service layer reads it: the job table of `launchctl list` and
// the answer of `launchctl list <label>` (with its error stream). The input is the exit status
// (first byte), then standard output and standard error separated by the first NUL byte; a
// stand-in command runner hands it over. Besides crashes it checks that a job table written as
// launchctl writes it reads back the same.
#include "core/installer/command_runner.h"
#include "core/installer/launchd.h"
#include "fuzz_support.h"

namespace {

using tarvo::installer::CommandOutput;
using tarvo::installer::JobTable;

// Answers every command with the output it holds.
class CannedRunner : public tarvo::installer::CommandRunner {
 public:
  explicit CannedRunner(CommandOutput out) : out_(std::move(out)) {}
  tarvo::Result<CommandOutput> Run(const tarvo::Context&, const std::string&,
                                   const std::vector<std::string>&,
                                   std::chrono::milliseconds) const override {
    return out_;
  }

 private:
  CommandOutput out_;
};

std::string WriteTable(const JobTable& jobs) {
  std::string out = "PID\tStatus\tLabel\n";
  for (const auto& [label, pid] : jobs) {
    out += (pid == 0 ? std::string("-") : std::to_string(pid)) + "\t0\t" + label + "\n";
  }
  return out;
}

tarvo::Result<JobTable> List(CommandOutput out) {
  return tarvo::installer::ListJobs(tarvo::Context::Background(), CannedRunner(std::move(out)),
                                    "launchctl");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::fuzz::Silence();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  CommandOutput out;
  out.exit_status = data[0] % 4 == 0 ? 0 : data[0];
  std::string_view rest = tarvo::fuzz::Text(data + 1, size - 1);
  auto nul = rest.find('\0');
  out.out = std::string(rest.substr(0, nul));
  if (nul != std::string_view::npos) out.err = std::string(rest.substr(nul + 1));

  if (auto jobs = List(out)) {
    CommandOutput written{0, WriteTable(*jobs), ""};
    auto again = List(written);
    FUZZ_CHECK(again.has_value() && *again == *jobs, written.out);
  }

  tarvo::installer::LaunchConfig config;
  config.name = "com.Tarvo.sample-ms";
  static tarvo::fuzz::TempDir root;  // no launch-daemon file exists below it
  config.root_dir = root.path();
  auto status = tarvo::installer::PlatformStatus(tarvo::Context::Background(), CannedRunner(out),
                                                 "launchctl", config);
  // Without a launch-daemon file the job is running or not installed, never stopped.
  FUZZ_CHECK(!status.has_value() || *status == tarvo::installer::ServiceStatus::kRunning, out.out);
  return 0;
}
