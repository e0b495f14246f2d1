// The conversation between a command and a label's supervisor over LABEL.sock.
//
// One request per connection: the command writes a verb and a line feed ("list", "start",
// "stop", "unload"); the supervisor answers "ok" and a line feed followed by a payload, or
// "error CODE TEXT" and a line feed, and closes the connection. The answer to "stop" and
// "unload" comes only once the program has ended.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/errors/error.h"
#include "state.h"

namespace tarvo::launchctl {

struct Reply {
  bool ok = true;
  int code = 0;      // launchctl's exit status for an error
  std::string text;  // the payload, or the error text
};

// Creates the listening socket of `label`, replacing a stale socket file. The file gets mode
// 0600: only the owner (root on macOS) may drive the job.
Result<int> ListenForCommands(const StateDir& dir, const std::string& label);

// Reads the verb of a request on an accepted connection; empty when none arrives within a
// second or it is too long.
std::string ReadRequest(int fd);

// Writes `reply` and closes `fd`.
void SendReply(int fd, const Reply& reply);

// Sends `verb` to the supervisor of `label` and waits at most `timeout` for the whole answer.
// No value: the label is not loaded (no socket, or nobody listens on it any more). Error: the
// supervisor did not answer properly.
Result<std::optional<Reply>> Ask(const StateDir& dir, const std::string& label,
                                 std::string_view verb, std::chrono::milliseconds timeout);

}  // namespace tarvo::launchctl
