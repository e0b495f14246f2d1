#include "models/secure_channel.h"

#include <mutex>

namespace tarvo::models {

bool SecureChannel::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  c_.Close();
  closed_ = true;
  return true;
}

void SecureChannel::Wait() { (void)Wait(Context::Background()); }

bool SecureChannel::Wait(const Context& ctx) {
  // Nobody sends: the receive returns only when the channel is closed or the context ends.
  (void)c_.Receive(ctx);
  return c_.Closed();
}

bool SecureChannel::IsClosed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

}  // namespace tarvo::models
