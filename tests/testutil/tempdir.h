// A temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tarvo::testing {

class TempDir {
 public:
  // The name never contains "s3" or "http": a build repository in such a folder would be
  // taken for a URL, so a random name could make a test fail once in a few hundred runs.
  TempDir() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "tarvo-test-XXXXXX").string();
      char* made = ::mkdtemp(tmpl.data());
      path_ = made ? made : tmpl;
      if (!made ||
          (path_.find("s3") == std::string::npos && path_.find("http") == std::string::npos)) {
        return;
      }
      std::filesystem::remove(path_);
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace tarvo::testing
