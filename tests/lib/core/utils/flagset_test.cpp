/*
 * Checks command-line parsing and string quoting against the behaviour of Go's flag package and
 * its quoted strings. Make binds five flags to the fields of an Options, Parse then writes through
 * those pointers, and Args holds what was left over. Because the flags hold pointers, the Options
 * has to outlive the FlagSet. Problems and help requests are reported through the outcome and the
 * `err` text.
 */
#include "lib/core/utils/flagset.h"

#include <gtest/gtest.h>

#include "lib/core/utils/quote.h"

namespace tarvo::utils {
namespace {

struct Options {
  std::string service, b, n;
  bool v = false, hosts = false;
};

// The flags are registered out of alphabetical order on purpose of no result: Usage sorts them by
// name, as UsageHasGoLayout expects.
FlagSet Make(Options& o) {
  FlagSet f("./installer2");
  f.String("service", &o.service, "", "control the system service.");
  f.Bool("v", &o.v, false, "version");
  f.Bool("updateHostsFile", &o.hosts, false, "add a pos.example entry to your hosts file");
  f.String("b", &o.b, "", "full path to the service file (works in service mode)");
  f.String("n", &o.n, "", "service's name (works in service mode)");
  return f;
}

// A one-letter flag without a value type, here -v, has its description on the same line after a
// tab. The others put it on a new line, and string flags also show the word "string".
TEST(FlagSetTest, UsageHasGoLayout) {
  Options o;
  EXPECT_EQ(Make(o).Usage(),
            "Usage of ./installer2:\n"
            "  -b string\n    \tfull path to the service file (works in service mode)\n"
            "  -n string\n    \tservice's name (works in service mode)\n"
            "  -service string\n    \tcontrol the system service.\n"
            "  -updateHostsFile\n    \tadd a pos.example entry to your hosts file\n"
            "  -v\tversion\n");
}

// Parsing stops at the first argument that is no flag, so "-service" after "extra" stays in the
// rest unread. A "--" also stops it but is itself dropped. A boolean takes a value only after "=".
TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string service;
    bool v;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-v"}, "", true, {}},
      {{"--v=true", "-service", "start"}, "start", true, {}},
      {{"-service=stop", "-v=false"}, "stop", false, {}},
      {{"-v", "extra", "-service", "x"}, "", true, {"extra", "-service", "x"}},
      {{"--", "-v"}, "", false, {"-v"}},
      {{"-v=T"}, "", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Fresh options for each row keep a value set by one row from showing up in the next.
    Options o;
    FlagSet f = Make(o);
    std::string err;
    EXPECT_EQ(f.Parse(c.args, err), FlagSet::Outcome::kOk);
    EXPECT_EQ(err, "");
    EXPECT_EQ(o.service, c.service);
    EXPECT_EQ(o.v, c.v);
    EXPECT_EQ(f.Args(), c.rest);
  }
}

// "-service" fails because it is the last argument and has no value to take; "-=1" fails because
// the name before "=" is empty.
TEST(FlagSetTest, ErrorsPrintTheMessageThenTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-service"}, "flag needs an argument: -service"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    Options o;
    FlagSet f = Make(o);
    std::string err;
    EXPECT_EQ(f.Parse(c.args, err), FlagSet::Outcome::kError);
    EXPECT_EQ(err, c.first_line + "\n" + f.Usage());
  }
}

// No help flag is registered in Make, so these names are answered by Parse itself, with the usage
// alone and no message line before it.
TEST(FlagSetTest, HelpPrintsUsage) {
  for (const char* h : {"-h", "-help", "--h"}) {
    Options o;
    FlagSet f = Make(o);
    std::string err;
    EXPECT_EQ(f.Parse({h}, err), FlagSet::Outcome::kHelp);
    EXPECT_EQ(err, f.Usage());
  }
}

// Valid UTF-8 passes through unchanged, while control bytes and a stray 0xff are written as \x
// escapes. QuoteList separates its items with spaces, not commas.
TEST(QuoteTest, QuotesLikeGo) {
  EXPECT_EQ(Quote("start"), "\"start\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(QuoteList({"start", "stop", "install", "uninstall", "restart"}),
            "[\"start\" \"stop\" \"install\" \"uninstall\" \"restart\"]");
}

}  // namespace
}  // namespace tarvo::utils
