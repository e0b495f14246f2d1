// The free-space check before a build is written: what a download needs (its archive, what it
// unpacks to, room to undo the change it belongs to, and the DiskSpaceMarginBytes margin) against
// what the target file system has.
#pragma once

#include <cstdint>
#include <string>

#include "lib/core/build/settings.h"
#include "lib/core/errors/error.h"

namespace tarvo::buildinst {

// "not enough disk space", the cause of every failed check (compared by identity).
const Error& ErrNotEnoughSpace();

// False when the DiskSpaceCheck setting of `s` is "0": no download checks the free space.
bool DiskSpaceCheckOn(const build::Settings& s);

// The bytes available to unprivileged writers on the file system that holds `path` (statvfs
// of `path`, or of its nearest existing parent when it does not exist yet).
Result<std::uint64_t> FreeBytes(const std::string& path);

// No error when `need` plus the margin (the DiskSpaceMarginBytes setting of `s`) fits on the file
// system of `path`. Otherwise the error reads exactly "not enough disk space: need N, have M" (N =
// `need` + margin, M = FreeBytes, in bytes) and wraps ErrNotEnoughSpace(). A failed free-space
// query or an invalid margin setting is returned as it is.
Status CheckFreeSpace(const build::Settings& s, const std::string& path, std::uint64_t need);

// The bytes of the regular files below `folder` (symbolic links not followed); 0 when it does
// not exist. What cannot be read counts as empty.
std::uint64_t FolderSize(const std::string& folder);

// a + b, or the largest value when that overflows.
inline std::uint64_t AddBytes(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace tarvo::buildinst
