// The supervisor: one long-lived process per loaded label that owns the job's program.
//
// It runs the program (at once with RunAtLoad), starts it again per KeepAlive after a short
// back-off (1 s, doubling while runs stay shorter than 10 s, at most 10 s), stops it with
// SIGTERM and, after the job's ExitTimeOut (5 s unless the file says otherwise), SIGKILL to
// its whole process group, and answers the commands that arrive on LABEL.sock (see ipc.h).
// It is detached from whoever loaded the job (double fork, own session, no inherited
// descriptors), so the daemon's own restart or exit does not touch it. It ends after
// `unload` or on SIGTERM/SIGINT/SIGQUIT, in both cases after ending the program.
#pragma once

#include <string>

#include "job.h"

namespace tarvo::launchctl {

// Starts the supervisor of `job` and waits until it answers commands; with RunAtLoad its
// program has been started by then. Requires the caller to hold the label's lock and to be
// single-threaded (the supervisor is forked, not executed). Error: the supervisor could not
// be started or did not get ready.
Status StartSupervisor(const Job& job, const std::string& root);

}  // namespace tarvo::launchctl
