// Unpacking a build's zip archive into its version folder.
#pragma once

#include <cstdint>
#include <string>

#include "lib/core/errors/error.h"

namespace tarvo::buildinst {

// Unpacks every entry of the zip file `archive` into the folder `destination` (created with its
// parents when missing, 0777 before the file-creation mask). Logs "unzip has started" and
// "unzipped (<elapsed>)" (debug) on every path. The archive itself is never removed.
//
// The whole archive is checked before anything is written; these fail with nothing written:
//   - an entry with an absolute name, or whose target (destination/name, normalised) does not
//     lie strictly inside the destination: "<target>: illegal file path" (names such as "",
//     ".", "/abs", "../x", "a/../../x"; the target of an absolute name is the name normalised);
//   - declared uncompressed sizes adding up to more than `max_unpacked_bytes` (the decimal text
//     of the MaxUnpackedBytes setting; "invalid MaxUnpackedBytes setting: %q" when it is not):
//     "<archive>: unpacked size of <total> bytes is over the limit of <limit> bytes";
//   - an archive that cannot be opened: "open zip archive <archive>: <libzip's reason>".
// While writing: folders are created one element at a time below the destination and an element
// that is a symbolic link or not a folder fails ("<path>: is a symbolic link or not a folder");
// a file is never opened through a symbolic link ("<path>: is a symbolic link"); an entry
// holding more or fewer bytes than it declares, a CRC mismatch or any read error of libzip fails
// ("<archive>: reading entry <name>: <reason>"); write errors come back as "write <path>:
// <reason>". Symbolic-link entries become regular files holding the link text; no link is ever
// made. File permission bits come from the entry's Unix attributes (mode & 0777: set-user-id,
// set-group-id and sticky bits are dropped) when it was made on Unix, otherwise 0666 (0444 when
// marked read-only); folders always 0777. A file written over keeps its permission bits without
// those three.
//
// When a failure happens after writing began, every file and folder this call created is removed
// again (last first); what existed before stays (a file it overwrote keeps the new content).
Status Unzip(const std::string& archive, const std::string& destination,
             const std::string& max_unpacked_bytes);

// The bytes the entries of the zip file `archive` declare they unpack to, read from its central
// directory without unpacking anything. Errors: "open zip archive <archive>: <reason>",
// "<archive>: reading entry <name or index>: <reason>".
Result<std::uint64_t> UnpackedSize(const std::string& archive);

}  // namespace tarvo::buildinst
