/*
 * Checks how one log entry becomes a line of output, either JSON or coloured text. Arguments are
 * first collected into a MessageRecord, which a formatter built from fixed context fields then
 * appends to a string together with level, time and source. The remaining tests take the helpers
 * one at a time: quoting of text values, Go-style value text, function names cut out of
 * signatures, and the context fields with their fallbacks. Most expectations are exact strings, so
 * key order, spacing and escapes all count.
 */
#include "lib/core/log/entry_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "capture.h"
#include "lib/core/utils/timefmt.h"

namespace tarvo::log {
namespace {

using gojson::Json;
using testing::FixedFields;

std::string JsonLine(const ContextFields& fields, Level level, const MessageRecord& message,
                     std::string_view source,
                     std::chrono::system_clock::time_point t = std::chrono::system_clock::now()) {
  std::string out;
  // Entry holds only a pointer to the message and a view of the source, so both must outlive this
  // call. Temporaries passed by a caller do, as they last until the caller's full expression ends.
  JsonFormatter(fields).Append(out, Entry{level, t, &message, source});
  return out;
}

// The "message" object of a line, as written (keys in the line's order).
std::string MessageOf(const std::string& line) {
  Json parsed = Json::parse(line);
  return gojson::Marshal(parsed.at("message"), {"", "", false});
}

TEST(MessageRecordTest, PlainArgumentsBecomeTheDocumentedRecord) {
  struct Case {
    const char* name;
    std::vector<Arg> args;
    std::string want;
  };
  // No arguments give an empty object, and a single one becomes "text", always as a string, so 42
  // turns into "42". Two or more are read as key and value in turn, where numbers and booleans
  // keep their JSON type. Keys are sorted by byte value, which puts "B" before "b", but a nested
  // object keeps its own order. NaN and infinity become text because JSON has no such numbers. The
  // odd-count case needs the R"j( delimiter, since its text contains the )" that would end a plain
  // raw string.
  std::vector<Case> cases = {
      {"no arguments", {}, "{}"},
      {"one argument", {MakeArg("disk full")}, R"({"text":"disk full"})"},
      {"one error",
       {MakeArg(::tarvo::Error::New("open x: denied"))},
       R"({"text":"open x: denied"})"},
      {"one number", {MakeArg(42)}, R"({"text":"42"})"},
      {"a pair", {MakeArg("a"), MakeArg("b")}, R"({"a":"b"})"},
      {"odd count", {MakeArg("a"), MakeArg("b"), MakeArg("c")}, R"j({"a":"b","c":"(MISSING)"})j"},
      {"sorted keys",
       {MakeArg("z"), MakeArg(1), MakeArg("a"), MakeArg(true)},
       R"({"a":true,"z":1})"},
      {"byte order",
       {MakeArg("b"), MakeArg("1"), MakeArg("B"), MakeArg("2")},
       R"({"B":"2","b":"1"})"},
      {"repeated key keeps the last",
       {MakeArg("k"), MakeArg(1), MakeArg("k"), MakeArg(2)},
       R"({"k":2})"},
      {"error value as text",
       {MakeArg("err"), MakeArg(::tarvo::Error::New("timeout"))},
       R"({"err":"timeout"})"},
      {"number key", {MakeArg(7), MakeArg("seven")}, R"({"7":"seven"})"},
      {"float", {MakeArg("f"), MakeArg(1.5)}, R"({"f":1.5})"},
      {"NaN as text", {MakeArg("f"), MakeArg(std::nan(""))}, R"({"f":"NaN"})"},
      {"infinity as text",
       {MakeArg("f"), MakeArg(-std::numeric_limits<double>::infinity())},
       R"({"f":"-Inf"})"},
      {"no HTML escaping", {MakeArg("h"), MakeArg("<a&b>")}, R"({"h":"<a&b>"})"},
      {"nested object keeps its order",
       {MakeArg("o"), MakeArg(Json{{"b", 1}, {"a", 2}})},
       R"({"o":{"b":1,"a":2}})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = JsonLine(FixedFields(), Level::Info, PlainMessage(std::move(c.args)), "s");
    EXPECT_EQ(MessageOf(line), c.want);
  }
}

TEST(JsonLineTest, WholeLineHasFixedKeyOrderNoSpacesAndNoHtmlEscaping) {
  // One time is used for both the line and the expectation; two clock readings could fall into
  // different seconds.
  auto t = std::chrono::system_clock::now();
  std::string line =
      JsonLine(FixedFields(), Level::Warn, TextMessage("port 80 busy"), "f at x.cpp:3", t);
  // The release date contains "<&>", so comparing the raw line shows that these characters are
  // written without escapes. The line ends with a newline.
  std::string want = "{\"timestamp\":\"" + utils::LocalRfc3339Seconds(t) +
                     "\",\"loglevel\":\"warning\",\"message\":{\"text\":\"port 80 busy\"},"
                     "\"meta\":{\"os\":\"darwin\",\"releaseDate\":\"abc <&> 2024\","
                     "\"toolchainVersion\":\"undefined\",\"version\":\"v1.2.3\"},"
                     "\"app_name\":\"tester\",\"logger\":\"tarvo/log.StandardLogger\","
                     "\"host\":\"box\",\"host_ip\":\"[10.0.0.1 10.0.0.2]\",\"thread\":77,"
                     "\"process_id\":4242,\"source\":\"f at x.cpp:3\"}\n";
  EXPECT_EQ(line, want);
}

TEST(JsonLineTest, InvalidUtf8IsReplacedNotFatal) {
  std::string line = JsonLine(FixedFields(), Level::Info,
                              PlainMessage({MakeArg("u"), MakeArg(std::string("a\xff"))}), "s");
  EXPECT_NE(line.find(R"("message":{"u":"a\ufffd"})"), std::string::npos) << line;
  EXPECT_NO_THROW(Json::parse(line));
}

TEST(JsonLineTest, EmptyContextFieldsAreLeftOut) {
  ContextFields f = FixedFields();
  f.app_name.clear();
  f.host.clear();
  f.thread = 0;
  // The empty source is left out as well, just like the cleared strings and the thread number 0;
  // the remaining keys keep their order.
  std::string line = JsonLine(f, Level::Error, TextMessage("x"), "");
  Json parsed = Json::parse(line);
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "loglevel", "message", "meta", "logger",
                                            "host_ip", "process_id"}));
}

TEST(JsonLineTest, LevelNames) {
  struct Case {
    Level level;
    const char* want;
  };
  for (auto c :
       {Case{Level::Error, "error"}, Case{Level::Warn, "warning"}, Case{Level::Info, "info"},
        Case{Level::Debug, "debug"}, Case{Level::Trace, "trace"}}) {
    SCOPED_TRACE(c.want);
    Json parsed = Json::parse(JsonLine(FixedFields(), c.level, TextMessage("x"), "s"));
    EXPECT_EQ(parsed["loglevel"], c.want);
  }
}

TEST(TextLineTest, ColouredLayout) {
  MessageRecord message = PlainMessage({MakeArg("a"), MakeArg("b c")});
  std::string out;
  // 5900 ms after process start prints as 0005: the time is cut to whole seconds, not rounded, and
  // filled to four digits.
  TextFormatter(FixedFields())
      .Append(out, Entry{Level::Info, ProcessStart() + std::chrono::milliseconds(5900), &message,
                         "f at x.cpp:3"});
  std::string source = "f at x.cpp:3";
  // The source is padded to 44 columns, here 12 characters and 32 spaces. One space follows, and
  // every field brings its own leading space, so two stand before app_name. Fields are sorted by
  // key, and values with spaces are quoted.
  std::string want = "\x1b[36mINFO\x1b[0m[0005] " + source + std::string(44 - source.size(), ' ') +
                     " " +
                     " \x1b[36mapp_name\x1b[0m=tester"
                     " \x1b[36mhost\x1b[0m=box"
                     " \x1b[36mhost_ip\x1b[0m=\"[10.0.0.1 10.0.0.2]\""
                     " \x1b[36mlogger\x1b[0m=tarvo/log.StandardLogger"
                     " \x1b[36mmessage\x1b[0m=\"map[a:b c]\""
                     " \x1b[36mmeta\x1b[0m=\"map[os:darwin releaseDate:abc <&> 2024 "
                     "toolchainVersion:undefined version:v1.2.3]\""
                     " \x1b[36mprocess_id\x1b[0m=4242"
                     " \x1b[36mthread\x1b[0m=77\n";
  EXPECT_EQ(out, want);
}

TEST(TextLineTest, LevelLabelsAndColours) {
  struct Case {
    Level level;
    std::string prefix;
  };
  std::vector<Case> cases = {{Level::Error, "\x1b[31mERRO\x1b[0m["},
                             {Level::Warn, "\x1b[33mWARN\x1b[0m["},
                             {Level::Info, "\x1b[36mINFO\x1b[0m["},
                             {Level::Debug, "\x1b[37mDEBU\x1b[0m["},
                             {Level::Trace, "\x1b[37mTRAC\x1b[0m["}};
  MessageRecord message = TextMessage("x");
  for (const auto& c : cases) {
    // The colour sequence takes five characters, the escape byte included, so the four-letter
    // label starts at index 5.
    SCOPED_TRACE(c.prefix.substr(5, 4));
    std::string out;
    TextFormatter(FixedFields())
        .Append(out, Entry{c.level, std::chrono::system_clock::now(), &message, "s"});
    EXPECT_TRUE(out.starts_with(c.prefix)) << out;
    // Field keys use the same colour as the level label, so the expected key is built from the
    // first five characters of the prefix.
    EXPECT_NE(out.find(c.prefix.substr(0, 5) + "thread\x1b[0m=77"), std::string::npos) << out;
  }
}

TEST(TextValueTest, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Letters, digits and the marks in the first case stay bare. A space, quote, tab or "=" causes
  // quoting, with escapes inside. An empty value is written as nothing at all, not as a pair of
  // quotes.
  std::vector<Case> cases = {
      {"plain-Text_1.2/x@y^z+", "plain-Text_1.2/x@y^z+"},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"a=b", "\"a=b\""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendTextValue(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(TextValueTest, GoValueTextOfJson) {
  struct Case {
    Json in;
    std::string want;
  };
  // Object keys are sorted here, unlike in JSON output: "z" was put in first but "a" is printed
  // first, in the nested map form as well.
  std::vector<Case> cases = {
      {Json("s"), "s"},
      {Json(3), "3"},
      {Json(2.5), "2.5"},
      {Json(true), "true"},
      {Json(nullptr), "<nil>"},
      {Json::array({1, "a"}), "[1 a]"},
      {Json{{"z", 1}, {"a", Json{{"k", "v"}}}}, "map[a:map[k:v] z:1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(GoValueText(c.in), c.want);
  }
}

TEST(SourceTest, QualifiedFunctionNames) {
  struct Case {
    const char* signature;
    const char* want;
  };
  // The return type, parameters, trailing qualifiers and the "[with T = int]" part are dropped.
  // Cutting at the first space or parenthesis would not do: template arguments contain spaces,
  // operator() and (anonymous namespace) contain parentheses that belong to the name, and a lambda
  // follows the parameter list of its enclosing function.
  std::vector<Case> cases = {
      {"int main(int, char**)", "main"},
      {"void tarvo::server::Run(std::shared_ptr<tarvo::config::InstallerConfig>)",
       "tarvo::server::Run"},
      {"const std::string& ns::{anonymous}::X::name() const", "ns::{anonymous}::X::name"},
      {"ns::{anonymous}::X::X()", "ns::{anonymous}::X::X"},
      {"virtual ns::{anonymous}::X::~X()", "ns::{anonymous}::X::~X"},
      {"static std::vector<T> ns::X::make(T) [with T = int]", "ns::X::make"},
      {"bool ns::X::operator<(const ns::X&) const", "ns::X::operator<"},
      {"void ns::X::operator()(int)", "ns::X::operator()"},
      {"ns::f(int (*)(int))::<lambda(int)>", "ns::f::<lambda>"},
      {"ns::f(int (*)(int))::<lambda(T)> [with T = int]", "ns::f::<lambda>"},
      {"std::map<int, std::pair<int, int> > ns::g(int) &&", "ns::g"},
      {"plain", "plain"},
      {"void (anonymous namespace)::Helper(int)", "(anonymous namespace)::Helper"},
      {"auto a::(anonymous namespace)::f()::(lambda)::operator()() const",
       "a::(anonymous namespace)::f::(lambda)::operator()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signature);
    EXPECT_EQ(QualifiedFunctionName(c.signature), c.want);
  }
}

TEST(SourceTest, NamesFunctionFileBaseNameAndLine) {
  // The next line subtracts 1 from its own number to get this one, so the two must stay directly
  // together.
  auto here = std::source_location::current();
  int line = __LINE__ - 1;
  EXPECT_EQ(SourceText(here),
            fmt::format("tarvo::log::{{anonymous}}::SourceTest_NamesFunctionFileBaseNameAndLine_"
                        "Test::TestBody at entry_format_test.cpp:{}",
                        line));
}

TEST(SourceTest, EmptyLocationCannotBeDefined) {
  EXPECT_EQ(SourceText(std::source_location()), "cannot define source");
}

TEST(ContextFieldsTest, MetaUsesUndefinedForEmptyValues) {
  AppInfo app;
  app.Version = "v2";
  auto meta = MetaFields(app);
  // The comparison depends on order, so the pairs must come sorted by key, with empty values
  // written as "undefined" and not left out.
  std::vector<std::pair<std::string, std::string>> want = {
      {"os", "undefined"},
      {"releaseDate", "undefined"},
      {std::string(kToolchainMetaKey), "undefined"},
      {"version", "v2"}};
  EXPECT_EQ(meta, want);
}

TEST(ContextFieldsTest, AppNameFallsBackToProgramBaseName) {
  struct Case {
    std::string name;
    std::string program;
    std::string want;
  };
  // A configured name wins over the program path. Otherwise the part after the last slash is used,
  // or the whole path if it has none; with both empty the result is empty.
  std::vector<Case> cases = {{"installer2", "/opt/x/other", "installer2"},
                             {"", "/opt/tarvo/installer2", "installer2"},
                             {"", "./bin/tool", "tool"},
                             {"", "tool", "tool"},
                             {"", "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    AppInfo app;
    app.Name = c.name;
    EXPECT_EQ(AppNameOf(app, c.program), c.want);
  }
}

TEST(ContextFieldsTest, HostIpText) {
  std::vector<std::string> two = {"192.168.1.5", "fe80::1"};
  std::vector<std::string> one = {"127.0.1.1"};
  EXPECT_EQ(HostIpText(&two), "[192.168.1.5 fe80::1]");
  EXPECT_EQ(HostIpText(&one), "[127.0.1.1]");
  // A null pointer stands for addresses that could not be determined and gives a word without
  // brackets, whereas even a single address is bracketed.
  EXPECT_EQ(HostIpText(nullptr), "unknown");
}

}  // namespace
}  // namespace tarvo::log
