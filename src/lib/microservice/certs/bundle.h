// The service bundle: a read-only set of named files that a program carries with it (the
// certificate source of last resort before the settings text).
#pragma once

#include <map>
#include <string>

#include "lib/core/errors/error.h"

namespace tarvo::certs {

class Bundle {
 public:
  virtual ~Bundle() = default;
  // The whole content of the file `name` ("cert/star_x.crt.zip": "/"-separated, relative).
  // Errors: "open <name>: file does not exist", or the reading error.
  virtual Result<std::string> ReadFile(const std::string& name) const = 0;
};

// The files of a folder. A name that is not a plain relative path ("..", a leading "/", empty
// elements) is refused, so nothing outside the folder is read.
class FolderBundle final : public Bundle {
 public:
  explicit FolderBundle(std::string root) : root_(std::move(root)) {}
  Result<std::string> ReadFile(const std::string& name) const override;

 private:
  std::string root_;
};

// Files held in memory, name → bytes.
class MemoryBundle final : public Bundle {
 public:
  explicit MemoryBundle(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  Result<std::string> ReadFile(const std::string& name) const override;

 private:
  std::map<std::string, std::string> files_;
};

// The content of the first entry of the ZIP archive `archive` (bytes in memory). Errors: "no
// open zip files" for an archive without entries, libzip's error for one it cannot read.
Result<std::string> FirstZipEntry(const std::string& archive);

}  // namespace tarvo::certs
