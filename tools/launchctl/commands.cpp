/*
 * Carries out the subcommands by reading job files and talking to one supervisor process per
 * label. Load and unload turn each path into a label, take that label's lock and only then ask its
 * supervisor, so that the answer still holds when they act on it. Start and stop share one locked
 * path, while list only asks and takes no lock. An Ask without a value means that the label is not
 * loaded, which is kept apart from a supervisor that fails to answer.
 */
#include "commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "ipc.h"
#include "job.h"
#include "listing.h"
#include "plist.h"
#include "state.h"
#include "supervisor.h"

namespace tarvo::launchctl {
namespace {

using namespace std::chrono_literals;

// A command waits this long for another command on the same label (which may be a `stop`
// that waits out a program's full ExitTimeOut of at most 60 s).
constexpr auto kLockTimeout = 120s;
constexpr auto kQueryTimeout = 10s;
// Shorter than kLockTimeout, so a command waiting for the lock outlasts one whole stop.
constexpr auto kStopTimeout = 90s;  // ExitTimeOut at most 60 s, then SIGKILL

// A supervisor may send codes that are not listed here; those read "Unknown error". The views
// point at literals and stay valid.
std::string_view CodeText(int code) {
  switch (code) {
    case kExitNoFile:
      return "No such file or directory";
    case kExitIo:
      return "Input/output error";
    case kExitInvalid:
      return "Invalid argument";
    case kExitAlreadyLoaded:
      return "Operation already in progress";
    case kExitNotFound:
      return "Could not find specified service";
    case kExitDisabled:
      return "Service is disabled";
  }
  return "Unknown error";
}

// "PATH: DETAIL" and then "Load failed: CODE: TEXT", as macOS reports a failed load/unload.
int Failed(std::string_view verb, const std::string& path, const std::string& detail, int code) {
  // For "a.plist" and code 37 this prints "a.plist: service already loaded" and then "Load failed:
  // 37: Operation already in progress". The views are copied into strings because %s needs a
  // terminating zero, which a string_view does not promise.
  std::fprintf(stderr, "%s: %s\n%s failed: %d: %s\n", path.c_str(), detail.c_str(),
               std::string(verb).c_str(), code, std::string(CodeText(code)).c_str());
  return code;
}

// Also the answer to a malformed label, so a name that could never be loaded looks the same as one
// that is not loaded.
int NotFound(const std::string& label) {
  std::fprintf(stderr, "Could not find service \"%s\" in domain for port\n", label.c_str());
  return kExitNotFound;
}

// Works on the text alone and resolves no symbolic links: in /tmp, "jobs/../a.plist" becomes
// "/tmp/a.plist". UnloadOne compares the result with the recorded path, so both commands have to
// build it the same way.
std::string Absolute(const std::string& path) {
  std::filesystem::path p(path);
  std::error_code ec;
  if (p.is_relative()) p = std::filesystem::current_path(ec) / p;
  return p.lexically_normal().string();
}

// Splits "-w"/"-F" flags from the paths; false on an unknown flag or no path.
bool SplitFlags(const std::vector<std::string>& args, bool& write,
                std::vector<std::string>& paths) {
  // Flags may stand before, between or after the paths, and both set the same switch. A lone "-"
  // is refused as a flag, while an empty argument counts as a path.
  for (const auto& a : args) {
    if (a == "-w" || a == "-F") {
      write = true;
    } else if (!a.empty() && a[0] == '-') {
      return false;
    } else {
      paths.push_back(a);
    }
  }
  return !paths.empty();
}

// Everything that can be wrong with the file is checked before the state folder is opened, so a
// bad file leaves nothing behind. Messages name the path as the user typed it; the job gets the
// absolute one.
int LoadOne(const std::string& given, bool override_disabled, const std::string& root) {
  std::string path = Absolute(given);
  if (path.find('\n') != std::string::npos) {
    return Failed("Load", given, "path holds a line feed", kExitInvalid);
  }
  // Tells the two failures apart: nonzero means the file could not be read (exit 2), zero with an
  // error means that its content is malformed (exit 22).
  int read_errno = 0;
  auto plist = ReadPlistFile(path, &read_errno);
  if (!plist && read_errno != 0) {
    return Failed("Load", given, std::strerror(read_errno), kExitNoFile);
  }
  if (!plist) {
    return Failed("Load", given, "invalid property list: " + plist.error().text(), kExitInvalid);
  }
  auto job = JobFromPlist(*plist, path, root);
  if (!job) return Failed("Load", given, "invalid job: " + job.error().text(), kExitInvalid);
  if (job->disabled && !override_disabled) {
    return Failed("Load", given, "service is disabled", kExitDisabled);
  }

  auto dir = StateDir::Open(root, true);
  if (!dir) return Failed("Load", given, dir.error().text(), kExitIo);
  // Held until the function returns. Without it two loads of one label could both find it free and
  // both start a supervisor.
  auto lock = LabelLock::Acquire(*dir, job->label, kLockTimeout);
  if (!lock) return Failed("Load", given, lock.error().text(), kExitIo);
  // "list" serves as a probe here: any answer at all, even an error reply, means that a supervisor
  // is alive.
  auto loaded = Ask(*dir, job->label, "list", kQueryTimeout);
  if (!loaded) return Failed("Load", given, loaded.error().text(), kExitIo);
  // macOS refuses a second load of a label ("service already loaded", error 37) rather than
  // replacing the job; the daemon unloads before it loads a changed file.
  if (loaded->has_value()) {
    return Failed("Load", given, "service already loaded", kExitAlreadyLoaded);
  }
  // Only done once Ask has found nobody and while the lock is held, as it would otherwise take the
  // files from a running supervisor.
  RemoveJobFiles(*dir, job->label);  // leftovers of a supervisor that was killed
  if (auto ok = StartSupervisor(*job, root); !ok) {
    return Failed("Load", given, ok.error().text(), kExitIo);
  }
  return kExitOk;
}

// Finds the label from the file or, failing that, from the recorded jobs, and then has the
// supervisor end the program.
int UnloadOne(const std::string& given, const std::string& root) {
  std::string path = Absolute(given);
  auto dir = StateDir::Open(root, true);
  if (!dir) return Failed("Unload", given, dir.error().text(), kExitIo);

  int read_errno = 0;
  std::optional<std::string> label;
  auto plist = ReadPlistFile(path, &read_errno);
  // Holds either the label or the reason there is none, be it an unreadable file or a bad Label,
  // so that one error can be reported further down.
  auto from_file = plist ? LabelOfPlist(*plist) : Result<std::string>(Fail(plist.error()));
  if (from_file) {
    label = *from_file;
  } else {
    // The file may be gone or spoilt since it was loaded; the job still knows its file.
    for (const auto& l : dir->RecordedLabels()) {
      auto record = ReadJobRecord(*dir, l);
      // The search does not stop at a match, so if several records name this path, the last one
      // listed wins.
      if (record && record->plist_path == path) label = l;
    }
  }
  if (!label) {
    if (read_errno != 0) return Failed("Unload", given, std::strerror(read_errno), kExitNoFile);
    return Failed("Unload", given, "invalid property list: " + from_file.error().text(),
                  kExitInvalid);
  }

  auto lock = LabelLock::Acquire(*dir, *label, kLockTimeout);
  if (!lock) return Failed("Unload", given, lock.error().text(), kExitIo);
  // The answer comes only after the program has ended, hence the long timeout.
  auto reply = Ask(*dir, *label, "unload", kStopTimeout);
  if (!reply) return Failed("Unload", given, reply.error().text(), kExitIo);
  if (!reply->has_value()) {
    // Nobody answers for the label, so whatever is still recorded for it is stale.
    RemoveJobFiles(*dir, *label);
    return Failed("Unload", given, "Could not find specified service", kExitNotFound);
  }
  // The supervisor's own text and code are passed on and become the exit status.
  if (!(*reply)->ok) return Failed("Unload", given, (*reply)->text, (*reply)->code);
  return kExitOk;
}

// start, stop: under the label's lock, so they never overlap a load or unload of it.
int Control(const std::string& label, std::string_view verb) {
  // Checked first because the label becomes part of file names below.
  if (!ValidateLabel(label)) return NotFound(label);
  auto dir = StateDir::Open(RootDir(), false);
  // If the state folder cannot be opened, the label is reported as not loaded.
  if (!dir) return NotFound(label);
  auto lock = LabelLock::Acquire(*dir, label, kLockTimeout);
  if (!lock) {
    std::fprintf(stderr, "%s failed: %s\n", std::string(verb).c_str(), lock.error().text().c_str());
    return kExitIo;
  }
  auto reply = Ask(*dir, label, verb, kStopTimeout);
  if (!reply) {
    std::fprintf(stderr, "%s failed: %s\n", std::string(verb).c_str(),
                 reply.error().text().c_str());
    return kExitIo;
  }
  if (!reply->has_value()) return NotFound(label);
  if (!(*reply)->ok) {
    std::fprintf(stderr, "%s failed: %s\n", std::string(verb).c_str(), (*reply)->text.c_str());
    return (*reply)->code;
  }
  return kExitOk;
}

}  // namespace

int Load(const std::vector<std::string>& args) {
  bool write = false;
  std::vector<std::string> paths;
  if (!SplitFlags(args, write, paths)) {
    std::fprintf(stderr, "usage: launchctl load [-w] <path> ...\n");
    return kExitUsage;
  }
  std::string root = RootDir();
  int result = kExitOk;
  for (const auto& p : paths) {
    // A failure does not stop the remaining paths. The last failing code wins: results 37, 0, 2
    // return 2, and 37, 0 return 37.
    if (int rc = LoadOne(p, write, root); rc != kExitOk) result = rc;
  }
  return result;
}

int Unload(const std::vector<std::string>& args) {
  bool write = false;
  std::vector<std::string> paths;
  if (!SplitFlags(args, write, paths)) {
    std::fprintf(stderr, "usage: launchctl unload [-w] <path> ...\n");
    return kExitUsage;
  }
  std::string root = RootDir();
  int result = kExitOk;
  for (const auto& p : paths) {
    // Carries on after a failure and returns the last failing code, as in Load.
    if (int rc = UnloadOne(p, root); rc != kExitOk) result = rc;
  }
  return result;
}

int Start(const std::string& label) { return Control(label, "start"); }
int Stop(const std::string& label) { return Control(label, "stop"); }

// Without the label's lock, a listing does not have to wait behind a long stop or unload.
int List(const std::vector<std::string>& args) {
  if (args.size() > 1) {
    std::fprintf(stderr, "usage: launchctl list [<label>]\n");
    return kExitUsage;
  }
  auto dir = StateDir::Open(RootDir(), false);
  if (args.empty()) {
    std::fputs(kListHeader, stdout);
    // With no state folder there are no jobs: the header alone is a complete and successful
    // listing.
    if (!dir) return kExitOk;
    for (const auto& label : dir->RecordedLabels()) {
      auto reply = Ask(*dir, label, "row", kQueryTimeout);
      // Labels whose supervisor is gone, slow or answers with an error are left out silently, so
      // one bad job does not spoil the table.
      if (reply && reply->has_value() && (*reply)->ok) std::fputs((*reply)->text.c_str(), stdout);
    }
    return kExitOk;
  }
  const std::string& label = args[0];
  // The test of `dir` has to come before it is dereferenced below; it was left open above because
  // the two forms treat it differently.
  if (!ValidateLabel(label) || !dir) return NotFound(label);
  auto reply = Ask(*dir, label, "list", kQueryTimeout);
  if (!reply) {
    std::fprintf(stderr, "list failed: %s\n", reply.error().text().c_str());
    return kExitIo;
  }
  if (!reply->has_value() || !(*reply)->ok) return NotFound(label);
  std::fputs((*reply)->text.c_str(), stdout);
  return kExitOk;
}

}  // namespace tarvo::launchctl
