// The subcommands. Each prints what macOS's launchctl prints and returns the exit status.
//
// Exit statuses follow the error numbers that macOS's launchctl reports for the same cases
// ("Load failed: 37: Operation already in progress"):
//   0    success (also `stop` of a job whose program is not running, `start` of one that runs)
//   2    the property-list file cannot be read
//   5    the supervisor could not be started or reached
//   22   the property list is malformed or describes an invalid job; nothing was started
//   37   `load` of a label that is already loaded (after "PATH: service already loaded")
//   64   usage error
//   113  the label is not loaded (`list`, `start`, `stop`, `unload`)
//   119  `load` of a job with Disabled true, without -w
#pragma once

#include <string>
#include <vector>

namespace tarvo::launchctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitNoFile = 2;
inline constexpr int kExitIo = 5;
inline constexpr int kExitInvalid = 22;
inline constexpr int kExitAlreadyLoaded = 37;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitNotFound = 113;
inline constexpr int kExitDisabled = 119;

// load [-w] PATH...: reads, checks and loads each job; -w loads a job with Disabled true.
int Load(const std::vector<std::string>& args);
// unload [-w] PATH...: ends each job's program and forgets the job.
int Unload(const std::vector<std::string>& args);
// start LABEL / stop LABEL.
int Start(const std::string& label);
int Stop(const std::string& label);
// list [LABEL].
int List(const std::vector<std::string>& args);

}  // namespace tarvo::launchctl
