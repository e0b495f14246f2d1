// The texts of `launchctl list`, in the form macOS prints them.
#pragma once

#include <sys/types.h>

#include <string>

#include "job.h"

namespace tarvo::launchctl {

struct RunState {
  pid_t pid = 0;             // 0: the program is not running
  int last_exit_status = 0;  // raw wait status, as launchd reports it (exit 1 is 256)
};

// `list LABEL`: the job as a dictionary, "PID" only while the program runs, e.g.
//   {
//   	"LimitLoadToSessionType" = "System";
//   	"Label" = "com.Tarvo.x";
//   	"OnDemand" = false;
//   	"LastExitStatus" = 0;
//   	"PID" = 1234;
//   	"Program" = "/path/x";
//   	"ProgramArguments" = (
//   		"/path/x";
//   	);
//   };
std::string FormatJob(const Job& job, const RunState& state);

// `list`: the header line, then one row per job: PID or "-", the last exit code (the negative
// signal number for a program killed by a signal), the label.
inline constexpr char kListHeader[] = "PID\tStatus\tLabel\n";
std::string FormatRow(const Job& job, const RunState& state);

}  // namespace tarvo::launchctl
