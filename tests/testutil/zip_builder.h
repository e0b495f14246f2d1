// Builds small zip archives for tests with libzip: files, folders and symbolic links, with the
// attributes of the system that made them, compressed or stored.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::testing {

// One entry of a test archive.
struct ZipItem {
  enum Kind { kFile, kFolder, kSymlink };
  std::string name = {};
  std::string content = {};  // a symbolic link's content is its target
  Kind kind = kFile;
  std::optional<zip_uint32_t> unix_mode = {};  // permission bits recorded as made on Unix
  std::optional<zip_uint32_t> dos_attr = {};   // MS-DOS attributes, recorded as made on MS-DOS
  std::optional<zip_uint32_t> unix_attr = {};  // raw attributes, recorded as made on Unix
  bool stored = false;                         // no compression: the content is in the file as is
};

// Writes a zip archive with libzip (its folder made as needed); a failure fails the test (check
// with ASSERT_NO_FATAL_FAILURE).
inline void MakeZip(const std::string& path, const std::vector<ZipItem>& items) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr) << code;
  for (const auto& it : items) {
    zip_int64_t idx = -1;
    if (it.kind == ZipItem::kFolder) {
      idx = zip_dir_add(z, it.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(z, it.content.data(), it.content.size(), 0);
      idx = zip_file_add(z, it.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (idx < 0) zip_source_free(src);
    }
    ASSERT_GE(idx, 0) << it.name << ": " << zip_strerror(z);
    auto i = static_cast<zip_uint64_t>(idx);
    std::optional<std::pair<zip_uint8_t, zip_uint32_t>> attributes;
    if (it.kind == ZipItem::kSymlink) {
      attributes = {ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16};
    } else if (it.unix_mode) {
      zip_uint32_t type = it.kind == ZipItem::kFolder ? S_IFDIR : S_IFREG;
      attributes = {ZIP_OPSYS_UNIX, (type | *it.unix_mode) << 16};
    } else if (it.dos_attr) {
      attributes = {ZIP_OPSYS_DOS, *it.dos_attr};
    } else if (it.unix_attr) {
      attributes = {ZIP_OPSYS_UNIX, *it.unix_attr};
    }
    if (attributes) {
      ASSERT_EQ(zip_file_set_external_attributes(z, i, 0, attributes->first, attributes->second),
                0);
    }
    if (it.stored) {
      ASSERT_EQ(zip_set_file_compression(z, i, ZIP_CM_STORE, 0), 0);
    }
  }
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

}  // namespace tarvo::testing
