// Helpers shared by the fuzz targets: the input as text, a check that ends the run with a
// message (so the fuzzer keeps the input), a silent logger and a temporary folder.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/log/log.h"
#include "testutil/tempdir.h"

namespace tarvo::fuzz {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property that does not hold: the input is a finding like a crash.
[[noreturn]] inline void Violated(const char* what, std::string_view detail, const char* file,
                                  int line) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n%.*s\n", file, line, what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                               \
  do {                                                                         \
    if (!(cond)) ::tarvo::fuzz::Violated(#cond, (detail), __FILE__, __LINE__); \
  } while (0)

// Drops every log line: logging is not under test and would slow every run.
class SilentLog : public log::LoggingService {
 public:
  void Log(log::Level, std::vector<log::Arg>, const std::source_location&) override {}
  void Logf(log::Level, std::string, const std::source_location&) override {}
  bool Enabled(log::Level) const override { return false; }
  bool IsDebugLevel() const override { return false; }
  void UpdateSettings(const Configurable&) override {}
};

inline void Silence() { log::SetLogger(std::make_shared<SilentLog>()); }

// A temporary folder removed with its content at the end of the scope: the tests' own.
using TempDir = tarvo::testing::TempDir;

}  // namespace tarvo::fuzz
