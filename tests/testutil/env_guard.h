// Sets or clears environment variables for one test and puts the earlier values back.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace tarvo::testing {

class EnvGuard {
 public:
  using Vars = std::map<std::string, std::optional<std::string>>;

  // nullopt clears the variable.
  explicit EnvGuard(const Vars& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      Set(name, value);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) Set(name, value);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Every proxy variable cleared: the tests' own proxy decisions start from nothing.
  static Vars NoProxyVariables() {
    return {{"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
            {"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
            {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt},
            {"grpc_proxy", std::nullopt},  {"no_grpc_proxy", std::nullopt},
            {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt}};
  }

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tarvo::testing
