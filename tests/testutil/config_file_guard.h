// Points the process's configuration file at a path of the test's own for one test.
#pragma once

#include <string>

#include "lib/core/config/loader.h"

namespace tarvo::testing {

class ConfigFileGuard {
 public:
  explicit ConfigFileGuard(std::string path, std::string type = "json")
      : saved_(coreconfig::DefaultLoadSaver()) {
    coreconfig::DefaultLoadSaver().full_path = std::move(path);
    coreconfig::DefaultLoadSaver().file_type = std::move(type);
  }
  ~ConfigFileGuard() { coreconfig::DefaultLoadSaver() = saved_; }

 private:
  coreconfig::LoadSaver saved_;
};

}  // namespace tarvo::testing
