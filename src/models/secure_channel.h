// The one-shot start-up gate: the keystore refresh opens it once, start-up waits on it.
//
// `Close` opens the gate at most once: the test of `closed_` and the closing of the signal
// happen under the exclusive lock, so later or concurrent calls do nothing. `Wait` blocks
// until the gate is open and returns at once afterwards. Thread-safe.
#pragma once

#include <shared_mutex>

#include "lib/core/contracts/channel.h"
#include "lib/core/contracts/context.h"

namespace tarvo::models {

class SecureChannel {
 public:
  SecureChannel() = default;
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;

  // Opens the gate; true for the call that opened it, false when it was already open.
  bool Close();
  // Blocks until the gate is open.
  void Wait();
  // Blocks until the gate is open (true) or `ctx` ends first (false).
  bool Wait(const Context& ctx);
  bool IsClosed() const;

 private:
  mutable std::shared_mutex mu_;
  Channel<Signal> c_{0};  // never carries a value; only closed
  bool closed_ = false;
};

}  // namespace tarvo::models
