/*
 * Checks the module-level logging functions, the conversion of arguments, the plain logger that
 * writes to a FILE, and the crash report hook. The functions pass each call to the logger last
 * given to SetLogger, so a recording logger shows what gets through. The current logger and the
 * hook outlast a single call, which is why the tests put them back.
 */
#include "lib/core/log/log.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "capture.h"

namespace tarvo::log {
namespace {

using gojson::Json;
using testing::LoggerGuard;

// Records what reaches the logger.
class Recorder : public LoggingService {
 public:
  // Joins the numeric level and the argument texts with bars, in the same form as Logf, so one
  // list can be compared for both kinds of call.
  void Log(Level level, std::vector<Arg> args, const std::source_location& where) override {
    std::string line = std::to_string(static_cast<int>(level));
    for (const auto& a : args) line += "|" + a.text;
    lines.push_back(line);
  }
  void Logf(Level level, std::string text, const std::source_location& where) override {
    lines.push_back(std::to_string(static_cast<int>(level)) + "|" + text);
  }
  // More detailed levels have higher numbers, so raising max lets more through.
  bool Enabled(Level level) const override { return level <= max; }
  bool IsDebugLevel() const override { return max == Level::Debug; }
  void UpdateSettings(const Configurable&) override {}

  Level max = Level::Info;
  std::vector<std::string> lines;
};

// Describe is const and counts through a pointer, so copies of the object all add to the same
// counter.
struct Counted {
  int* calls;
  std::string Describe() const {
    ++*calls;
    return "counted";
  }
};

TEST(ModuleTest, ForwardsToTheCurrentLoggerAndSkipsDisabledLevels) {
  LoggerGuard guard;
  auto rec = std::make_shared<Recorder>();
  SetLogger(rec);
  EXPECT_EQ(CurrentShared(), rec);
  int describes = 0;
  log::Infof("port {} busy", 80);
  log::Debugf("hidden {}", Counted{&describes}.Describe());  // argument evaluated by the caller
  // The line above ran Describe itself before Debugf was entered, so the count starts again for
  // the call that passes the object unconverted.
  describes = 0;
  log::Debug("hidden", Counted{&describes});
  log::Warn("k", 1.5, "flag", true);
  log::Error(::tarvo::Error::New("boom"));
  EXPECT_EQ(describes, 0);  // nothing converted for a disabled level
  EXPECT_EQ(rec->lines,
            (std::vector<std::string>{"4|port 80 busy", "3|k|1.5|flag|true", "2|boom"}));
  EXPECT_FALSE(log::IsDebugLevel());
  rec->max = Level::Debug;
  EXPECT_TRUE(log::IsDebugLevel());
}

// Each argument has a text form and a JSON form. Numbers and booleans stay unquoted in JSON,
// except NaN, which JSON cannot express as a number and which becomes a string. An empty error
// gives <nil> and null, and a null char pointer counts as an empty string.
TEST(MakeArgTest, TextAndJsonForms) {
  struct Case {
    const char* name;
    Arg arg;
    std::string text;
    std::string json;
  };
  std::vector<Case> cases = {
      {"string", MakeArg("a\"b"), "a\"b", R"("a\"b")"},
      {"null char pointer", MakeArg(static_cast<const char*>(nullptr)), "", R"("")"},
      {"char", MakeArg('x'), "x", R"("x")"},
      {"int", MakeArg(-7), "-7", "-7"},
      {"unsigned", MakeArg(7u), "7", "7"},
      {"bool", MakeArg(false), "false", "false"},
      {"double", MakeArg(0.25), "0.25", "0.25"},
      {"NaN", MakeArg(std::nan("")), "NaN", R"("NaN")"},
      {"error", MakeArg(::tarvo::Error::New("e")), "e", R"("e")"},
      {"no error", MakeArg(::tarvo::Error()), "<nil>", "null"},
      {"exception", MakeArg(std::runtime_error("bad")), "bad", R"("bad")"},
      {"json", MakeArg(Json{{"a", "<b>"}}), R"({"a":"<b>"})", R"({"a":"<b>"})"},
      {"formattable", MakeArg(std::string_view("sv")), "sv", R"("sv")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.arg.text, c.text);
    EXPECT_EQ(gojson::Marshal(c.arg.json, {"", "", false}), c.json);
  }
}

// This logger has no level filter: Trace is enabled and all five calls write a line. Arguments are
// joined by a space, and a call without arguments still writes its prefix.
TEST(StdoutLogTest, PrefixAndArguments) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  StdoutLog l(f);
  auto here = std::source_location::current();
  l.Log(Level::Error, {MakeArg("a"), MakeArg(1)}, here);
  l.Logf(Level::Warn, "w 2", here);
  l.Log(Level::Info, {}, here);
  l.Logf(Level::Debug, "d", here);
  l.Log(Level::Trace, {MakeArg("t")}, here);
  EXPECT_TRUE(l.IsDebugLevel());
  EXPECT_TRUE(l.Enabled(Level::Trace));
  // Besides going back to the start, this is the repositioning C requires between writing to a
  // stream and reading from it.
  std::rewind(f);
  char buf[256] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "Error: a 1\nWarn: w 2\nInfo: \nDebug: d\nTrace: t\n");
}

// An exception thrown by the hook must not reach the caller of ReportRecovered. Setting nullptr
// removes the hook, so "after" is not recorded.
TEST(CrashReportTest, HookReceivesRecoveredValuesOnlyWhenSet) {
  std::vector<std::string> got;
  EXPECT_NO_THROW(ReportRecovered("before"));  // no hook: nothing happens
  SetCrashReportHook([&](std::string_view v) { got.emplace_back(v); });
  ReportRecovered("index out of range");
  SetCrashReportHook([](std::string_view) { throw std::runtime_error("reporter down"); });
  EXPECT_NO_THROW(ReportRecovered("ignored"));
  SetCrashReportHook(nullptr);
  ReportRecovered("after");
  EXPECT_EQ(got, std::vector<std::string>{"index out of range"});
}

}  // namespace
}  // namespace tarvo::log
