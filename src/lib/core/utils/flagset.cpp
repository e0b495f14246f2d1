/*
 * Parses command-line options straight into variables that the caller registered beforehand.
 * Registration writes the default at once and keeps the pointer, so the target must outlive the
 * parsing. `Parse` walks the arguments from the left, and on success the first one it does not
 * consume starts the list returned by `Args`. On an error or a help request, options already
 * handled keep their new values and that list stays as it was.
 */
#include "lib/core/utils/flagset.h"

#include <fmt/format.h>

#include "lib/core/utils/quote.h"

namespace tarvo::utils {
namespace {

bool ParseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

void FlagSet::String(const std::string& name, std::string* target, std::string def,
                     std::string usage) {
  *target = def;
  flags_[name] = Flag{false, target, nullptr, std::move(def), std::move(usage)};
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_[name] = Flag{true, nullptr, target, def ? "true" : "false", std::move(usage)};
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {
    std::string s = "  -" + name;
    if (!f.is_bool) s += " string";
    // A one-letter boolean ("  -v", 4 characters) leaves room for its text on the same line;
    // longer entries put it on the next.
    s += s.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f.usage;
    // The step of 6 is the length of the replacement, so the search resumes after the newline just
    // inserted instead of finding it again.
    for (std::size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) {
      usage.replace(p, 1, "\n    \t");
    }
    s += usage;
    if (f.is_bool ? f.def != "false" : !f.def.empty()) {
      s += f.is_bool ? fmt::format(" (default {})", f.def)
                     : fmt::format(" (default {})", Quote(f.def));
    }
    out += s + "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string& err_out) {
  auto fail = [&](const std::string& message) {
    err_out += message + "\n" + Usage();
    return Outcome::kError;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is an ordinary argument and ends the options.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + s);
    }
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first '=' splits, so "-o=a=b" gives `o` the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only for undefined names, so a program can register its own "h" or "help".
      if (name == "help" || name == "h") {
        err_out += Usage();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // A boolean never takes the next argument: "-v false" sets true, and "false" ends the options.
    if (f.is_bool) {
      if (has_value) {
        bool b = false;
        if (!ParseBool(value, b)) {
          return fail(
              fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name));
        }
        *f.boolean = b;
      } else {
        *f.boolean = true;
      }
      continue;
    }
    // The next argument is taken whatever it looks like: "-o -v" gives `o` the value "-v".
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    *f.str = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

}  // namespace tarvo::utils
