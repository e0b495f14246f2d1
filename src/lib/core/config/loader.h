// Loading a configuration record from its file onto its defaults, and saving it whole.
//
// The file is replaced atomically (sibling temporary file, fsync, rename), so a crash never
// leaves half a file. Errors carry code 108 except a decoding error of the file, which is the
// reader's own ("config file parsing error: ...").
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "lib/core/contracts/configurable.h"

namespace tarvo::coreconfig {

class LoadSaver {
 public:
  bool use_env_only = false;  // nothing read from or written to a file
  bool use_cache = false;     // nothing read from the file
  std::string file_type = "json";
  std::string full_path = "./config.json";

  // Fills `cfg` (already holding defaults) from the file; a missing or empty file is first
  // written from `cfg`.
  Status Load(Configurable& cfg) const;
  // Writes `cfg` to the file (nothing with `use_env_only`).
  Status Save(const Configurable& cfg) const;
  // Replaces the file with the encoded record.
  Status UpdateFile(const Configurable& cfg) const;
  // The record in `file_type`.
  Result<std::string> MarshalConfig(const Configurable& cfg) const;
};

// The process's loader-saver: "./config.json", JSON.
LoadSaver& DefaultLoadSaver();

// `cfg` filled from the file and no error; or, when loading fails, `cfg`'s defaults and the
// error.
std::pair<std::shared_ptr<Configurable>, Error> LoadConfig(std::shared_ptr<Configurable> cfg);
Status Load(Configurable& cfg);
Status Save(const Configurable& cfg);

// The text that marks an error of a file that could not be decoded.
inline constexpr const char* kParsingErrorText = "config file parsing error";

}  // namespace tarvo::coreconfig
