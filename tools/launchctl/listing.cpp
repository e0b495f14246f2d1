/*
 * Builds the text that `list` prints for a job, as a dictionary or as one tab-separated row, from
 * the parsed Job and its RunState. Both forms count a pid of 0 or less as not running, and both
 * leave the printing to the caller.
 */
#include "listing.h"

#include <sys/wait.h>

namespace tarvo::launchctl {
namespace {

// Puts a backslash before each quote and backslash, so a"b comes out as "a\"b".
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string FormatJob(const Job& job, const RunState& state) {
  std::string out = "{\n";
  out += "\t\"LimitLoadToSessionType\" = \"System\";\n";
  out += fmt::format("\t\"Label\" = {};\n", Quoted(job.label));
  out += fmt::format("\t\"OnDemand\" = {};\n", job.restart.on_demand() ? "true" : "false");
  out += fmt::format("\t\"LastExitStatus\" = {};\n", state.last_exit_status);
  if (state.pid > 0) out += fmt::format("\t\"PID\" = {};\n", state.pid);
  out += fmt::format("\t\"Program\" = {};\n", Quoted(job.program));
  if (job.has_program_arguments) {
    out += "\t\"ProgramArguments\" = (\n";
    for (const auto& a : job.arguments) out += fmt::format("\t\t{};\n", Quoted(a));
    out += "\t);\n";
  }
  out += "};\n";
  return out;
}

std::string FormatRow(const Job& job, const RunState& state) {
  // Decodes the raw wait status: 256 gives 1, while 9, a death by SIGKILL, gives -9.
  int status = WIFSIGNALED(state.last_exit_status) ? -WTERMSIG(state.last_exit_status)
                                                   : WEXITSTATUS(state.last_exit_status);
  return fmt::format("{}\t{}\t{}\n", state.pid > 0 ? std::to_string(state.pid) : "-", status,
                     job.label);
}

}  // namespace tarvo::launchctl
