// launchctl for Linux: the part of macOS's launchctl that the installer daemon uses (load,
// unload, start, stop, list), with a real supervisor process behind every loaded job, so that
// the daemon's services really run on a machine without launchd. See commands.h for the exit
// statuses and state.h for the state folder.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"

namespace {

constexpr char kUsage[] =
    "usage: launchctl <subcommand> ...\n"
    "  load [-w] <path> ...     load the jobs of property-list files\n"
    "  unload [-w] <path> ...   stop and forget the jobs of property-list files\n"
    "  start <label>            start the job's program unless it runs\n"
    "  stop <label>             stop the job's program\n"
    "  list [<label>]           list all jobs, or show one\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return tarvo::launchctl::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // A caller may have closed a standard stream; a descriptor we open later must not take its
  // number, or the supervisor's detaching would overwrite it.
  for (;;) {
    int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) break;
    if (fd > 2) {
      ::close(fd);
      break;
    }
  }
  if (argc < 2) return Usage();
  std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  namespace lc = tarvo::launchctl;
  if (command == "load") return lc::Load(args);
  if (command == "unload") return lc::Unload(args);
  if (command == "list") return lc::List(args);
  if (command == "start" || command == "stop") {
    if (args.size() != 1) {
      std::fprintf(stderr, "usage: launchctl %s <label>\n", command.c_str());
      return lc::kExitUsage;
    }
    return command == "start" ? lc::Start(args[0]) : lc::Stop(args[0]);
  }
  if (command == "help") {
    std::fputs(kUsage, stdout);
    return lc::kExitOk;
  }
  std::fprintf(stderr, "Unrecognized subcommand: %s\n", command.c_str());
  return Usage();
}
