// Builds small zip archives for tests with libzip: entries with their content and Unix mode.
#pragma once

#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarvo::testing {

struct ZipEntry {
  std::string name;     // a name ending in "/" is a folder
  std::string content;
  unsigned mode = 0644;  // permission bits; the type bits come from the name
};

// Writes `entries` in order into a new archive at `path` (folders made as needed). False when
// libzip refuses.
inline bool MakeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) return false;
  for (const auto& e : entries) {
    bool folder = !e.name.empty() && e.name.back() == '/';
    zip_int64_t idx;
    if (folder) {
      idx = zip_dir_add(za, e.name.substr(0, e.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip keeps the buffer until zip_close; the entry's string lives until then.
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    }
    if (idx < 0) {
      zip_discard(za);
      return false;
    }
    unsigned type = folder ? 0040000u : 0100000u;
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     (type | e.mode) << 16);
  }
  return zip_close(za) == 0;
}

}  // namespace tarvo::testing
