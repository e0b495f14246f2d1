// The foreground process runner: starts a service's binary in its working folder and stops
// it with an interrupt signal.
#pragma once

#include <memory>
#include <string>

#include "lib/core/errors/error.h"

namespace tarvo::installer {

class StartStopper {
 public:
  StartStopper(std::string name, std::string binary, std::string work_dir);
  ~StartStopper();

  // Starts the process; success at the first 2-second tick, or the launch error (or the
  // process's failure within that tick) at once.
  Error Start();
  // Asks the process to stop (SIGINT) and returns the outcome of that request.
  Error Stop();

  std::string Describe() const;

 private:
  struct State;
  std::string name_, binary_, work_dir_;
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::installer
