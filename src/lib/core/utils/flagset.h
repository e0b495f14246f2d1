// A command-line parser with the single-dash syntax, messages and usage layout of Go's flag
// package: "-name", "--name", "-name=value", "-name value" (not for booleans); parsing stops
// at the first argument that is not an option or after "--".
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarvo::utils {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  void Bool(const std::string& name, bool* target, bool def, std::string usage);

  // Parses `args` (without the program name). On a bad option writes the error line and the
  // usage to `err_out` and returns kError; "-h"/"-help" writes the usage and returns kHelp.
  Outcome Parse(const std::vector<std::string>& args, std::string& err_out);

  // "Usage of <program>:\n" and one entry per option, sorted by name.
  std::string Usage() const;
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    bool is_bool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::string def;
    std::string usage;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tarvo::utils
