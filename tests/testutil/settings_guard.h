// Sets deployment settings for one test and puts the earlier ones back afterwards.
#pragma once

#include "lib/core/build/settings.h"

namespace tarvo::testing {

class SettingsGuard {
 public:
  explicit SettingsGuard(build::Settings s) : saved_(build::GetSettings()) {
    build::SetSettings(std::move(s));
  }
  ~SettingsGuard() { build::SetSettings(saved_); }

 private:
  build::Settings saved_;
};

}  // namespace tarvo::testing
