/*
 * Runs the logger against real files and captured streams and checks what lands where. A test
 * builds a Config, constructs a StandardLogger over the descriptors of a Streams object, logs,
 * then reads back the log file, standard error and standard output and parses the lines as JSON.
 * Calls such as log::Infof go to one process-wide logger, so a test that uses them has to install
 * its own first and hold a LoggerGuard while it runs. Streams is declared ahead of the logger, so
 * it outlives the logger that writes to its descriptors.
 */
#include "lib/core/log/standard_logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "capture.h"
#include "lib/core/log/http_log.h"

namespace tarvo::log {
namespace {

using gojson::Json;
using testing::FileConfig;
using testing::FixedFields;
using testing::Lines;
using testing::LoggerGuard;
using testing::Streams;

// The name unit.log has to match the file name FileConfig sets. The test of error lines reads the
// file without this helper, because flushing would hide what it checks.
std::string FileOf(const std::string& dir) { return testing::FlushedFile(dir + "/unit.log"); }

// A logger set up from `cfg`, installed as the process-wide logger for the test.
struct Installed {
  // Callers pass a temporary Config that dies at the end of the declaration, so the pointer given
  // to the logger is good during construction only.
  Installed(const Config& cfg, const Streams& s)
      : logger(std::make_shared<StandardLogger>(&cfg, FixedFields(), s.fds())) {
    SetLogger(logger);
  }
  // Members are built in this order and destroyed in reverse: the guard is in place before
  // SetLogger runs and goes away after this struct has dropped its own reference to the logger.
  LoggerGuard guard;
  std::shared_ptr<StandardLogger> logger;
};

// Level names are matched without regard to case, and an unknown or empty name falls back to Info.
// IsDebugLevel is true for Debug alone: trace gives false.
TEST(LevelTest, ParseLevelAndIsDebugLevel) {
  struct Case {
    std::string name;
    Level level;
    bool debug;
  };
  std::vector<Case> cases = {
      {"ERROR", Level::Error, false},  {"warn", Level::Warn, false},
      {"Info", Level::Info, false},    {"debug", Level::Debug, true},
      {"DEBUG", Level::Debug, true},   {"trace", Level::Trace, false},
      {"verbose", Level::Info, false}, {"", Level::Info, false},
  };
  Streams s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseLevel(c.name), c.level);
    Config cfg;
    cfg.Level = c.name;
    cfg.Target = "STDOUT";
    StandardLogger l(&cfg, FixedFields(), s.fds());
    EXPECT_EQ(l.level(), c.level);
    EXPECT_EQ(l.IsDebugLevel(), c.debug);
  }
}

// The size limit passes through two conversions, so both the option and the limit the writer
// derives from it are checked.
TEST(FileHookOptionsTest, RotationSettingsFromConfig) {
  struct Case {
    const char* name;
    std::int64_t bytes, max_files, duration;
    std::int64_t want_mb;
    std::int64_t want_max_bytes;
    int want_backups, want_age;
  };
  // The option is the byte setting divided by 1,000,000 with the remainder dropped, but the writer
  // multiplies it by 2^20. A setting of 2999999 therefore becomes 2, and then a limit of 2097152
  // bytes.
  const std::int64_t mb = 1 << 20;
  // Zero bytes falls back to 10 before the division, while 500000 divides down to 0, which the
  // writer takes as 100. File counts below one become 1, and durations below one become 30 days.
  std::vector<Case> cases = {
      {"defaults", 10485760, 100, 1, 10, 10 * mb, 100, 1},
      {"zero bytes", 0, 100, 1, 10, 10 * mb, 100, 1},
      {"25 million", 25000000, 5, 7, 25, 25 * mb, 5, 7},
      {"under a million", 500000, 5, 7, 0, 100 * mb, 5, 7},
      {"remainder dropped", 2999999, 5, 7, 2, 2 * mb, 5, 7},
      {"negative files", 10485760, -3, 1, 10, 10 * mb, 1, 1},
      {"zero files", 10485760, 0, 1, 10, 10 * mb, 1, 1},
      {"zero duration", 10485760, 100, 0, 10, 10 * mb, 100, 30},
      {"negative duration", 10485760, 100, -2, 10, 10 * mb, 100, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.LogRotateBytes = c.bytes;
    cfg.LogRotateMaxFiles = c.max_files;
    cfg.LogRotateDuration = c.duration;
    RotatingWriterOptions o = FileHookOptions(cfg);
    EXPECT_EQ(o.max_size_mb, c.want_mb);
    EXPECT_EQ(RotatingWriter(o).max_bytes(), c.want_max_bytes);
    EXPECT_EQ(o.max_backups, c.want_backups);
    EXPECT_EQ(o.max_age_days, c.want_age);
  }
}

// The path is folder, slash, name and the suffix .log. With both settings empty, ./logs and app
// take their places.
TEST(FileHookOptionsTest, FilePathWithFallbacks) {
  Config cfg;
  cfg.LogDir = "/var/log/x";
  cfg.LogFileName = "serverinstaller2";
  EXPECT_EQ(FileHookOptions(cfg).filename, "/var/log/x/serverinstaller2.log");
  cfg.LogDir.clear();
  cfg.LogFileName.clear();
  EXPECT_EQ(FileHookOptions(cfg).filename, "./logs/app.log");
}

// Comparing the marshalled text makes an extra key or a changed key order fail, so the folder,
// file name and rotation settings must stay out of a default config's JSON.
TEST(ConfigTest, DefaultConfigWritesOnlyThreeKeys) {
  auto j = Config().ToJson();
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(gojson::Marshal(*j), R"({"logLevel":"DEBUG","logTarget":"FILE","logFormat":"JSON"})");
}

// With the FILE target a line goes to standard error as well as to the file, in identical form,
// and standard output stays empty.
TEST(StandardLoggerTest, DebugLineGoesToFileAndStandardError) {
  Streams s;
  Installed l(FileConfig(s.dir().path(), "DEBUG"), s);
  log::Debugf("checking {} things", 3);
  auto file = Lines(FileOf(s.dir().path()));
  auto err = Lines(s.err());
  // The sizes are asserted rather than expected, because indexing an empty vector below would be
  // undefined behaviour.
  ASSERT_EQ(file.size(), 1u);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(file[0], err[0]);
  Json line = Json::parse(file[0]);
  EXPECT_EQ(line["loglevel"], "debug");
  EXPECT_EQ(line["message"], Json({{"text", "checking 3 things"}}));
  EXPECT_EQ(s.out(), "");
  EXPECT_EQ(l.logger->target(), "FILE");
}

TEST(StandardLoggerTest, ErrorLineIsWrittenBeforeTheCallReturns) {
  Streams s;
  Installed l(FileConfig(s.dir().path(), "INFO"), s);
  log::Errorf("disk {} failed", "sda");
  // Read without flushing: the error line must already be in both places.
  std::string file = tarvo::testing::ReadFile(s.dir() / "unit.log");
  // Read straight from the folder instead of through s.err(), so the check rests on the Errorf
  // call alone.
  std::string err = tarvo::testing::ReadFile(s.dir() / "stderr.txt");
  ASSERT_EQ(Lines(file).size(), 1u);
  EXPECT_EQ(Json::parse(file)["message"]["text"], "disk sda failed");
  EXPECT_EQ(err, file);
}

TEST(StandardLoggerTest, WarnfLine) {
  Streams s;
  Installed l(FileConfig(s.dir().path(), "INFO"), s);
  log::Warnf("port {} busy", 80);
  Json line = Json::parse(FileOf(s.dir().path()));
  EXPECT_EQ(gojson::Marshal(line["message"]), R"({"text":"port 80 busy"})");
  // The level is set as "warn" in a config but written out as "warning".
  EXPECT_EQ(line["loglevel"], "warning");
}

TEST(StandardLoggerTest, PlainCallsThroughModuleFunctions) {
  Streams s;
  // TRACE is needed for the last of the five calls to produce a line.
  Installed l(FileConfig(s.dir().path(), "TRACE"), s);
  log::Error("failed");
  log::Info("a", "b");
  log::Info("a", "b", "c");
  log::Info();
  log::Trace("n", 5);
  auto lines = Lines(FileOf(s.dir().path()));
  ASSERT_EQ(lines.size(), 5u);
  // A lone argument goes under "text", and further ones pair up as key and value. A key left
  // without a value gets "(MISSING)", no arguments give an empty object, and the number 5 stays a
  // number. The third string needs the j delimiter because it contains a parenthesis followed by a
  // quote, which would end a plain raw string early.
  std::vector<std::string> want = {R"({"text":"failed"})", R"({"a":"b"})",
                                   R"j({"a":"b","c":"(MISSING)"})j", "{}", R"({"n":5})"};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(gojson::Marshal(Json::parse(lines[i])["message"]), want[i]);
  }
}

TEST(StandardLoggerTest, LevelFiltersBothDestinations) {
  Streams s;
  Installed l(FileConfig(s.dir().path(), "WARN"), s);
  log::Infof("hidden");
  log::Debug("hidden");
  log::Errorf("shown");
  EXPECT_EQ(Lines(FileOf(s.dir().path())).size(), 1u);
  EXPECT_EQ(Lines(s.err()).size(), 1u);
  EXPECT_FALSE(log::IsDebugLevel());
}

// New settings change the level of the logger and its stream, but an existing file hook keeps the
// level and folder it was built with.
TEST(StandardLoggerTest, UpdateSettingsToDebugKeepsTheFileHookLevel) {
  Streams s;
  Installed l(FileConfig(s.dir().path(), "INFO"), s);
  ASSERT_EQ(l.logger->file_level(), Level::Info);
  // The folder differs as well as the level, so a file hook rebuilt from the new settings would
  // show up as a file under elsewhere.
  Config next = FileConfig(s.dir().path() + "/elsewhere", "DEBUG");
  l.logger->UpdateSettings(next);
  EXPECT_TRUE(l.logger->IsDebugLevel());
  EXPECT_EQ(l.logger->file_level(), Level::Info);

  log::Debugf("debug line");
  log::Infof("info line");
  auto file = Lines(FileOf(s.dir().path()));
  auto err = Lines(s.err());
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(Json::parse(file[0])["message"]["text"], "info line");
  // Both lines pass the logger's new Debug level and reach standard error; the file hook, still at
  // Info, lets through just the second.
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(Json::parse(err[0])["message"]["text"], "debug line");
  // The file hook stayed with its first folder.
  EXPECT_FALSE(std::filesystem::exists(s.dir().path() + "/elsewhere/unit.log"));
}

TEST(StandardLoggerTest, UpdateSettingsIgnoresOtherSettings) {
  // UpdateSettings accepts any Configurable. This one is not a Config, and being handed it must
  // leave the level and target as they were.
  struct Other : Configurable {
    std::shared_ptr<Configurable> GetDefaults() const override { return nullptr; }
    Result<gojson::Json> ToJson() const override { return Json::object(); }
    ::tarvo::Status FromJson(const gojson::Json&) override { return {}; }
    std::string Describe() const override { return "{}"; }
  };
  Streams s;
  Config cfg = FileConfig(s.dir().path(), "ERROR");
  StandardLogger l(&cfg, FixedFields(), s.fds());
  l.UpdateSettings(Other());
  EXPECT_EQ(l.level(), Level::Error);
  EXPECT_EQ(l.target(), "FILE");
}

TEST(StandardLoggerTest, StdoutTargetDropsTheFileHook) {
  Streams s;
  Installed l(FileConfig(s.dir().path(), "INFO"), s);
  log::Infof("one");
  Config to_stdout = FileConfig(s.dir().path(), "INFO");
  // "console" is not itself a target name the logger reports: it is taken as STDOUT.
  to_stdout.Target = "console";
  l.logger->UpdateSettings(to_stdout);
  EXPECT_EQ(l.logger->target(), "STDOUT");
  EXPECT_EQ(l.logger->file_writer(), nullptr);
  log::Infof("two");
  // The line "one" stays where it was written before the switch, and "two" adds nothing to the
  // file or to standard error.
  EXPECT_EQ(Lines(FileOf(s.dir().path())).size(), 1u);
  EXPECT_EQ(Lines(s.err()).size(), 1u);
  auto out = Lines(s.out());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Json::parse(out[0])["message"]["text"], "two");
}

// The text format applies to the stream; the file keeps JSON whatever the format setting.
TEST(StandardLoggerTest, TextFormatOnStreamJsonInFile) {
  Streams s;
  Installed l(FileConfig(s.dir().path(), "INFO", "text"), s);
  log::Infof("hello");
  Json file_line = Json::parse(FileOf(s.dir().path()));
  EXPECT_EQ(file_line["message"]["text"], "hello");
  std::string err = s.err();
  // Escape code 36 colours the level name cyan, and code 0 resets the colour before the bracket.
  EXPECT_TRUE(err.starts_with("\x1b[36mINFO\x1b[0m[")) << err;
  // The message object is printed the way Go prints a map. The search starts at the equals sign,
  // so the field name and any colouring around it are left open.
  EXPECT_NE(err.find("=\"map[text:hello]\""), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("\n"));
}

TEST(StandardLoggerTest, UnwritableFolderLosesFileLinesOnlyWithOneReport) {
  Streams s;
  // A regular file in the middle of the path makes the folder impossible to create even for root,
  // whom permission bits would not stop.
  tarvo::testing::WriteFile(s.dir() / "blocker", "a file, not a folder");
  Installed l(FileConfig(s.dir() / "blocker/logs", "INFO"), s);
  for (int i = 0; i < 5; ++i) log::Infof("line {}", i);
  auto err = Lines(s.err());
  ASSERT_EQ(err.size(), 6u);  // one report and every line
  int reports = 0;
  int lines = 0;
  for (const auto& e : err) {
    // The report is told apart by the file name and the word "lost"; anything else must parse as a
    // JSON log line.
    if (e.find("unit.log") != std::string::npos && e.find("lost") != std::string::npos) {
      ++reports;
    } else {
      EXPECT_NO_THROW(Json::parse(e)) << e;
      ++lines;
    }
  }
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(lines, 5);
}

TEST(StandardLoggerTest, FileIsCreated0600InA0755Folder) {
  Streams s;
  // Two missing levels, so the parent folder has to be created too.
  std::string dir = s.dir() / "a/b";
  Installed l(FileConfig(dir, "INFO"), s);
  log::Infof("x");
  // Makes sure the file has been written before its mode is looked up.
  log::Flush();
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/unit.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The folder's mode is cut down by the process umask: with 027, 0755 becomes 0750. The file's
  // 0600 is compared directly, since usual masks such as 022 take nothing from it.
  EXPECT_EQ(
      st.st_mode & 0777, 0755 & ~[] {
        // The umask can be read only by setting it, so it is set to 0 and put back at once.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

TEST(StandardLoggerTest, ThrowingValueIsWrittenAsText) {
  struct Bad {
    std::string Describe() const { throw std::runtime_error("no describe"); }
  };
  Streams s;
  Installed l(FileConfig(s.dir().path(), "INFO"), s);
  // An exception thrown while a value is being described must not reach the caller; its text goes
  // into the line in the form Go's fmt uses for a panic.
  EXPECT_NO_THROW(log::Info("v", Bad{}));
  Json line = Json::parse(FileOf(s.dir().path()));
  EXPECT_EQ(line["message"], Json({{"v", "%!v(PANIC=no describe)"}}));
  EXPECT_NO_THROW(log::Info(Bad{}));
  auto lines = Lines(FileOf(s.dir().path()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Json::parse(lines[1])["message"]["text"], "%!v(PANIC=no describe)");
}

TEST(StandardLoggerTest, SetupStandardLoggerBecomesProcessWide) {
  Streams s;
  // SetupStandardLogger is given no descriptors, so it writes to the real standard error, which
  // has to be redirected before the logger is made.
  testing::StderrToFile err(s.dir() / "fd2.txt");
  LoggerGuard guard;
  Config cfg = FileConfig(s.dir().path(), "DEBUG");
  AppInfo app;
  app.Name = "unit-app";
  app.Version = "v9";
  auto l = SetupStandardLogger(&cfg, &app);
  EXPECT_EQ(&Current(), l.get());
  EXPECT_EQ(l->fields().app_name, "unit-app");
  EXPECT_EQ(l->fields().process_id, ::getpid());
  EXPECT_GT(l->fields().thread, 0);
  EXPECT_EQ(l->fields().logger, kLoggerText);
  EXPECT_FALSE(l->fields().host_ip.empty());
  log::Infof("through the module");
  Json line = Json::parse(FileOf(s.dir().path()));
  EXPECT_EQ(line["app_name"], "unit-app");
  EXPECT_EQ(line["meta"]["version"], "v9");
  // The app info sets just a name and a version, and os still appears, as "undefined".
  EXPECT_EQ(line["meta"]["os"], "undefined");
  EXPECT_EQ(err.text(), FileOf(s.dir().path()));  // the real standard error got the same line
}

TEST(StandardLoggerTest, ThreadNumberIsFixedAtSetUp) {
  Streams s;
  Installed l(FileConfig(s.dir().path(), "INFO"), s);
  // Joined at once, so the line has been logged before the file is read. It carries the 77 fixed
  // at construction, not a number for this thread.
  std::thread([] { log::Infof("from another thread"); }).join();
  Json line = Json::parse(FileOf(s.dir().path()));
  EXPECT_EQ(line["thread"], 77);
}

// Helpers outside the logging code: lines name them, not the logging functions they call.
void HelperFormatted() { log::Infof("formatted"); }
int HelperFormattedLine() { return __LINE__ - 1; }
void HelperPlain() { log::Info("plain"); }
int HelperPlainLine() { return __LINE__ - 1; }
// The functions ending in Line find the logging call by its distance from their own line: one line
// up for the first two helpers, two for this one. Nothing may be inserted between a call and the
// function that counts back to it.
void HelperRequest() {
  HttpRequestInfo r;
  HttpRequest(&r, ::tarvo::Error::New("refused"));
}
int HelperRequestLine() { return __LINE__ - 2; }

// The helpers sit inside tarvo::log themselves, so belonging to that namespace is not enough to
// make a caller count as logging code.
TEST(StandardLoggerTest, SourceNamesTheFirstCallerOutsideTheLoggingCode) {
  Streams s;
  Installed l(FileConfig(s.dir().path(), "INFO"), s);
  HelperFormatted();
  HelperPlain();
  HelperRequest();
  auto lines = Lines(FileOf(s.dir().path()));
  ASSERT_EQ(lines.size(), 3u);
  struct Case {
    std::string function;
    int line;
  };
  std::vector<Case> want = {{"HelperFormatted", HelperFormattedLine()},
                            {"HelperPlain", HelperPlainLine()},
                            {"HelperRequest", HelperRequestLine()}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].function);
    // Doubled braces are fmt's escape for single ones, so the expected text reads
    // tarvo::log::{anonymous}::HelperFormatted. The file is named without its folder.
    EXPECT_EQ(Json::parse(lines[i])["source"],
              fmt::format("tarvo::log::{{anonymous}}::{} at standard_logger_test.cpp:{}",
                          want[i].function, want[i].line));
  }
}

}  // namespace
}  // namespace tarvo::log
