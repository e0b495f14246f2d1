// Build-time values, fixed when the program is built.
#pragma once

namespace tarvo::build {

extern const char* const Version;      // "v2.4.1"
extern const char* const Commit;       // eight hexadecimal digits
extern const char* const ReleaseDate;  // build date and time with numeric zone offset

// The toolchain that built the program.
const char* ToolchainVersion();

// "darwin": the operating system the program is built for.
inline constexpr const char* kOperationSystem = "darwin";

}  // namespace tarvo::build
