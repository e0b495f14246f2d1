// Launching a job's program from its supervisor.
#pragma once

#include <sys/types.h>

#include <string>

#include "job.h"

namespace tarvo::launchctl {

// Exit status of a child that could not be set up (log file, working folder, exec): launchd
// reports such jobs with EX_CONFIG too (LastExitStatus 19968).
inline constexpr int kSetupFailedStatus = 78;

// Starts the program of `job` as a child of the calling process and returns its pid. The child
// leads its own process group (so the whole group can be killed), dies with SIGKILL when the
// caller dies (it never runs unsupervised), starts with default signal handling and an empty
// signal mask whatever the caller had, reads /dev/null, appends its output to the job's log
// files (created with their folders, never outside `root`, never through a symbolic link) and
// runs in the job's working folder with the caller's environment plus the job's variables.
// A failure inside the child is written to its standard error when that is open, else to
// `note_fd`, and ends the child with `kSetupFailedStatus`. Error: fork failed.
Result<pid_t> LaunchProgram(const Job& job, const std::string& root, int note_fd);

}  // namespace tarvo::launchctl
