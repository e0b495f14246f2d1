/*
 * Turns a parsed property list into a checked Job, or into an error that names the offending key.
 * JobFromPlist runs the readers one after another and returns the first failure; they only fill in
 * the Job and start nothing. A key that is absent gives a default, while a key with the wrong type
 * is refused. Label checks, the path test and the restart decision stand apart from this, because
 * they are also of use without a whole property list.
 */
#include "job.h"

#include <sys/wait.h>

namespace tarvo::launchctl {
namespace {

using Kind = PlistValue::Kind;

// Keys that need privileges or a chroot this stand-in does not have. Refused, rather than
// running the program otherwise than the file asks.
constexpr std::string_view kUnsupportedKeys[] = {"UserName", "GroupName", "RootDirectory",
                                                 "StandardInPath"};

Error WrongType(std::string_view key, const PlistValue& v, std::string_view want) {
  return Errorf("{}: expected {}, found {}", key, want, KindName(v.kind));
}

// Three outcomes: no value when the key is absent, the text when it is a string, and an error for
// another type. Callers have to test the Result before the optional inside it.
Result<std::optional<std::string>> OptionalString(const PlistValue& plist, std::string_view key) {
  const PlistValue* v = plist.Find(key);
  if (v == nullptr) return std::optional<std::string>();
  if (v->kind != Kind::kString) return Fail(WrongType(key, *v, "string"));
  return std::optional<std::string>(v->text);
}

Result<bool> OptionalBool(const PlistValue& plist, std::string_view key, bool fallback) {
  const PlistValue* v = plist.Find(key);
  if (v == nullptr) return fallback;
  if (v->kind != Kind::kBool) return Fail(WrongType(key, *v, "boolean"));
  return v->boolean;
}

// An absolute path without "." or ".." components, so that a lexical check of where it points
// is also the truth.
Status CheckAbsolutePath(std::string_view key, std::string_view path) {
  if (path.empty() || path[0] != '/') {
    return Fail(Errorf("{} must be an absolute path: \"{}\"", key, path));
  }
  std::size_t pos = 0;
  // Takes the parts between slashes one by one. "/var/./log" gives "", "var" and then ".", which
  // is refused; "/a..b" passes because only whole parts are compared. Empty parts from doubled
  // slashes are accepted.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    if (part == "." || part == "..") {
      return Fail(Errorf("{} must not contain \".\" or \"..\": \"{}\"", key, path));
    }
    pos = next + 1;
  }
  return {};
}

// An empty result means that the key is absent. An empty string in the file cannot be mistaken for
// that, as CheckAbsolutePath refuses it.
Result<std::string> LogPath(const PlistValue& plist, std::string_view key,
                            const std::string& root) {
  auto value = OptionalString(plist, key);
  if (!value) return Fail(value.error());
  if (!*value) return std::string();
  const std::string& path = **value;
  if (auto ok = CheckAbsolutePath(key, path); !ok) return Fail(ok.error());
  if (path.back() == '/') return Fail(Errorf("{} names a folder: \"{}\"", key, path));
  // Compares text only, so it relies on the check above having ruled out "..": "/root/../etc"
  // would otherwise count as below "/root".
  if (!IsBelow(path, root)) {
    return Fail(Errorf("{} lies outside the root folder {}: \"{}\"", key, root, path));
  }
  return path;
}

// A boolean sets `always` alone; a dict sets the conditions and leaves `always` as it was. Without
// the key the policy keeps its defaults.
Status ReadKeepAlive(const PlistValue& plist, RestartPolicy& policy) {
  const PlistValue* v = plist.Find("KeepAlive");
  if (v == nullptr) return {};
  if (v->kind == Kind::kBool) {
    policy.always = v->boolean;
    return {};
  }
  if (v->kind != Kind::kDict) return Fail(WrongType("KeepAlive", *v, "boolean or dict"));
  // Other conditions launchd knows (NetworkState, PathState, ...) do not apply here.
  auto crashed = OptionalBool(*v, "Crashed", false);
  if (!crashed) return Fail(Errorf("KeepAlive.{}", crashed.error().text()));
  policy.after_crash = *crashed;
  // Left without a value when absent, which differs from false: false asks for a restart after a
  // failure, absent asks for nothing.
  if (const PlistValue* s = v->Find("SuccessfulExit")) {
    if (s->kind != Kind::kBool) return Fail(WrongType("KeepAlive.SuccessfulExit", *s, "boolean"));
    policy.successful_exit = s->boolean;
  }
  return {};
}

// Either key can stand in for the other. Program "/bin/sh" with arguments "sh", "-c" runs /bin/sh
// with "sh" as its argument zero; with arguments alone the first one is also the program, and with
// Program alone it becomes the only argument.
Status ReadProgram(const PlistValue& plist, Job& job) {
  auto program = OptionalString(plist, "Program");
  if (!program) return Fail(program.error());
  if (const PlistValue* args = plist.Find("ProgramArguments")) {
    if (args->kind != Kind::kArray) return Fail(WrongType("ProgramArguments", *args, "array"));
    for (std::size_t i = 0; i < args->array.size(); ++i) {
      const PlistValue& a = args->array[i];
      if (a.kind != Kind::kString) {
        return Fail(WrongType(fmt::format("ProgramArguments[{}]", i), a, "string"));
      }
      job.arguments.push_back(a.text);
    }
    // An empty array is refused even when Program is given.
    if (job.arguments.empty()) return Fail(Error::New("ProgramArguments is empty"));
    // Set before the fallback below fills `arguments`, so it tells whether the file itself gave
    // them.
    job.has_program_arguments = true;
  }
  if (*program) {
    job.program = **program;
    if (job.arguments.empty()) job.arguments.push_back(job.program);
  } else if (!job.arguments.empty()) {
    job.program = job.arguments.front();
  } else {
    return Fail(Error::New("neither Program nor ProgramArguments is given"));
  }
  // Catches an empty Program as well as an empty first argument.
  if (job.program.empty()) return Fail(Error::New("the program path is empty"));
  return {};
}

Status ReadEnvironment(const PlistValue& plist, Job& job) {
  const PlistValue* env = plist.Find("EnvironmentVariables");
  if (env == nullptr) return {};
  if (env->kind != Kind::kDict) return Fail(WrongType("EnvironmentVariables", *env, "dict"));
  for (const auto& [name, value] : env->dict) {
    // An environment entry has the form NAME=value, so a "=" inside the name would move the split
    // and set another variable.
    if (name.empty() || name.find('=') != std::string::npos) {
      return Fail(Errorf("EnvironmentVariables: invalid variable name \"{}\"", name));
    }
    if (value.kind != Kind::kString) {
      return Fail(WrongType("EnvironmentVariables." + name, value, "string"));
    }
    job.environment.emplace_back(name, value.text);
  }
  return {};
}

Status ReadExitTimeout(const PlistValue& plist, Job& job) {
  const PlistValue* v = plist.Find("ExitTimeOut");
  if (v == nullptr) return {};
  if (v->kind != Kind::kInteger) return Fail(WrongType("ExitTimeOut", *v, "integer"));
  // launchd reads 0 as "wait forever"; a stand-in that tests rely on always ends the program.
  if (v->integer < 1 || v->integer > 60) {
    return Fail(Errorf("ExitTimeOut must be 1 to 60 seconds, not {}", v->integer));
  }
  job.exit_timeout = std::chrono::seconds(v->integer);
  return {};
}

}  // namespace

// The order of the tests is the rule: `always` restarts even a stopped job, and only then does a
// requested stop rule out the other conditions.
bool RestartPolicy::ShouldRestart(int wait_status, bool stopped) const {
  if (always) return true;
  if (stopped) return false;
  // Only exit status 0 is clean; a nonzero exit counts as a crash just as a signal does.
  bool clean = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
  if (after_crash && !clean) return true;
  // With SuccessfulExit false, exit 3 gives clean == false, the two agree and the job restarts;
  // exit 0 does not restart it. With true it is the other way round.
  if (successful_exit.has_value() && *successful_exit == clean) return true;
  return false;
}

// Labels become file names such as LABEL.sock, so the allowed set leaves out "/", blanks and line
// feeds.
Status ValidateLabel(std::string_view label) {
  if (label.empty()) return Fail(Error::New("Label is empty"));
  if (label.size() > kMaxLabelLength) {
    return Fail(Errorf("Label is longer than {} characters", kMaxLabelLength));
  }
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) {
      return Fail(Errorf(
          "Label \"{}\" holds a character other than letters, digits, \".\", \"-\" and \"_\"",
          label));
    }
  }
  // "a.b-1" passes, while ".a" and "a..b" do not. Reading label[0] relies on the test for
  // emptiness above.
  if (label[0] == '.' || label.find("..") != std::string_view::npos) {
    return Fail(Errorf("Label \"{}\" starts with \".\" or holds \"..\"", label));
  }
  return {};
}

// Needs nothing but the label, so a file whose other keys are invalid can still be unloaded by it.
Result<std::string> LabelOfPlist(const PlistValue& plist) {
  if (plist.kind != Kind::kDict) {
    return Fail(Errorf("the top-level value must be a dict, found {}", KindName(plist.kind)));
  }
  auto label = OptionalString(plist, "Label");
  if (!label) return Fail(label.error());
  if (!*label) return Fail(Error::New("Label is missing"));
  if (auto ok = ValidateLabel(**label); !ok) return Fail(ok.error());
  return **label;
}

Result<Job> JobFromPlist(const PlistValue& plist, std::string plist_path,
                         const std::string& root_dir) {
  Job job;
  job.plist_path = std::move(plist_path);
  auto label = LabelOfPlist(plist);
  if (!label) return Fail(label.error());
  job.label = std::move(*label);
  // The mere presence of such a key is enough to refuse the job, whatever its value.
  for (std::string_view key : kUnsupportedKeys) {
    if (plist.Find(key) != nullptr) {
      return Fail(Errorf("{} is not supported by this launchctl", key));
    }
  }
  if (auto ok = ReadProgram(plist, job); !ok) return Fail(ok.error());

  auto work = OptionalString(plist, "WorkingDirectory");
  if (!work) return Fail(work.error());
  // Without the key the program runs in "/", which passes the same check as a given path.
  job.working_directory = work->value_or("/");
  if (auto ok = CheckAbsolutePath("WorkingDirectory", job.working_directory); !ok) {
    return Fail(ok.error());
  }

  auto out = LogPath(plist, "StandardOutPath", root_dir);
  if (!out) return Fail(out.error());
  job.stdout_path = std::move(*out);
  auto err = LogPath(plist, "StandardErrorPath", root_dir);
  if (!err) return Fail(err.error());
  job.stderr_path = std::move(*err);

  // Pairs each key with the field it fills; both are false when absent.
  for (auto [key, field] :
       {std::pair{"RunAtLoad", &job.run_at_load}, std::pair{"Disabled", &job.disabled}}) {
    auto v = OptionalBool(plist, key, false);
    if (!v) return Fail(v.error());
    *field = *v;
  }
  // SessionCreate only asks macOS for a security session; its type is still checked.
  if (auto v = OptionalBool(plist, "SessionCreate", false); !v) return Fail(v.error());
  if (auto ok = ReadKeepAlive(plist, job.restart); !ok) return Fail(ok.error());
  if (auto ok = ReadEnvironment(plist, job); !ok) return Fail(ok.error());
  if (auto ok = ReadExitTimeout(plist, job); !ok) return Fail(ok.error());
  return job;
}

// With root "/srv/r/", "/srv/r/log" is below it, but "/srv/rlog" and "/srv/r" itself are not.
bool IsBelow(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  // Handled apart because the root's only slash is already its last character; the test below
  // would look for a second one at index 1.
  if (root == "/") return !path.empty() && path[0] == '/';
  // The length test comes first: it keeps path[root.size()] within the text.
  return path.size() > root.size() && path.substr(0, root.size()) == root &&
         path[root.size()] == '/';
}

}  // namespace tarvo::launchctl
