// The foreground process runner: starts a service's binary in its working folder and stops
// it with an interrupt signal.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "lib/core/errors/error.h"

namespace tarvo::installer {

// Threads: a started runner owns two, both joined by Stop (and so by the destructor): the
// waiter, which reaps the process and reports a failure, and the stopper, which sends the
// interrupt when Stop asks for it.
class StartStopper {
 public:
  StartStopper(std::string name, std::string binary, std::string work_dir);
  // Stops a process still running (see Stop).
  ~StartStopper();
  StartStopper(const StartStopper&) = delete;
  StartStopper& operator=(const StartStopper&) = delete;

  // Starts the process; success at the first 2-second tick, or the launch error (or the
  // process's failure within that tick) at once.
  Status Start();
  // Asks the process to stop (SIGINT), returns the outcome of that request once the process
  // has ended. Nothing to do (no error) when it was not started or has been stopped already.
  Status Stop();

  std::string Describe() const;

 private:
  struct State;
  std::string name_, binary_, work_dir_;
  std::shared_ptr<State> state_;
  std::thread waiter_, stopper_;
};

}  // namespace tarvo::installer
