// Running an external command and capturing what it prints: the seam in front of `launchctl`.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"

namespace tarvo::installer {

struct CommandOutput {
  int exit_status = 0;  // 128 + signal when it was killed
  std::string out;
  std::string err;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `program` with `args` and waits for it. Fails only when it cannot be started, does
  // not end within `timeout` ("<program>: did not end within N ms") or `ctx` ends first (an
  // error wrapping ctx.Err()); in the last two cases the process is killed and reaped before
  // Run returns. A non-zero exit is reported in the output.
  virtual Result<CommandOutput> Run(const Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout) const = 0;
};

// Runs real processes (posix_spawn, both streams captured). The children get this process's
// environment with `extra_env` ("NAME=value" entries) added, replacing entries of the same name:
// a test hands its launchctl stand-in the root folder this way without changing its own
// environment.
class ProcessRunner : public CommandRunner {
 public:
  ProcessRunner() = default;
  explicit ProcessRunner(std::vector<std::string> extra_env) : extra_env_(std::move(extra_env)) {}

  Result<CommandOutput> Run(const Context& ctx, const std::string& program,
                            const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout) const override;

 private:
  std::vector<std::string> extra_env_;
};

}  // namespace tarvo::installer
