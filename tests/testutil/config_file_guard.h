// Points the process's configuration file at a path of the test's own for one test.
#pragma once

#include <string>

#include "lib/core/config/loader.h"

namespace tarvo::testing {

class ConfigFileGuard {
 public:
  explicit ConfigFileGuard(std::string path, std::string type = "json")
      : saved_(config::DefaultLoadSaver()) {
    config::DefaultLoadSaver().full_path = std::move(path);
    config::DefaultLoadSaver().file_type = std::move(type);
  }
  ~ConfigFileGuard() { config::DefaultLoadSaver() = saved_; }

 private:
  config::LoadSaver saved_;
};

}  // namespace tarvo::testing
