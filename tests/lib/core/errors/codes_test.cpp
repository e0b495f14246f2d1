/*
 * Checks errors that carry a numeric code, from construction to output. The ErrorCode constants
 * create or wrap errors, the accessors return code, text, time and cause, and CustomErrorString
 * renders the result as a JSON object. The last tests cover a separate table of messages for the
 * WebSocket side, looked up by the code written as decimal text. Creation times cannot be
 * predicted, so they are checked to lie between two clock readings.
 */
#include "lib/core/errors/codes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/utils/timefmt.h"
#include "lib/microservice/transport/websocket/wserror/messages.h"

namespace tarvo::errors {
namespace {

std::string NowUtc() { return utils::UtcDateTimeWithOffset(std::chrono::system_clock::now()); }

// The time of a `CustomError` is its creation moment in UTC, written with "+0000".
void ExpectCreatedBetween(const Error& e, const std::string& before, const std::string& after) {
  // The full match also guarantees the fixed width that the text comparison below depends on.
  static const std::regex kForm(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\+0000)");
  EXPECT_TRUE(std::regex_match(e.date_time(), kForm)) << e.date_time();
  // Same fixed-width form, so text order is time order.
  EXPECT_LE(before, e.date_time());
  EXPECT_GE(after, e.date_time());
}

TEST(ErrorCodeTest, ConstructorsSetCodeTextAndTime) {
  const Error cause = Error::New("open ./config.json: permission denied");
  struct Case {
    const char* name;
    // A function and not a finished error, so that creation happens between the two clock readings
    // in the loop.
    std::function<Error()> make;
    ErrorCodeValue code;
    std::string text;
    bool has_cause;
  };
  // Only the variants ending in "f" fill in placeholders; New and Wrap keep "{}" as it stands.
  // Wrapping appends ": " and the text of the cause. The package-level Newf uses code 101, the
  // same as kUnknownError.
  const std::vector<Case> cases = {
      {"New", [] { return kConfigurationError.New("bad 100% value {}"); }, 108, "bad 100% value {}",
       false},
      {"Newf", [] { return kFileIOError.Newf("file {} has {} bytes", "a.txt", 12); }, 107,
       "file a.txt has 12 bytes", false},
      {"package Newf", [] { return Newf("Fatal server error: {}. id: {}", "boom", "r-1"); }, 101,
       "Fatal server error: boom. id: r-1", false},
      {"Wrapf",
       [&] {
         return kConfigurationError.Wrapf(cause, "failed opening config file by path: {}",
                                          "./config.json");
       },
       108,
       "failed opening config file by path: ./config.json: open ./config.json: permission denied",
       true},
      {"Wrap", [&] { return kUnknownError.Wrap(cause, "reading {} as is"); }, 101,
       "reading {} as is: open ./config.json: permission denied", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = NowUtc();
    const Error e = c.make();
    const std::string after = NowUtc();
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.text(), c.text);
    ExpectCreatedBetween(e, before, after);
    EXPECT_EQ(e.Is(cause), c.has_cause);
    if (c.has_cause) {
      // Is searches the chain, while SameAs on cause() shows that the given error itself is the
      // direct cause and not a copy of its text.
      EXPECT_TRUE(e.cause().SameAs(cause));
    }
  }
}

// Wrapping a success stays a success, so a caller can wrap a result without testing it first.
TEST(ErrorCodeTest, WrappingNoErrorGivesNoError) {
  EXPECT_TRUE(kConfigurationError.Wrapf(Error(), "failed opening {}", "x").ok());
  EXPECT_TRUE(kConfigurationError.Wrap(Error(), "failed").ok());
}

TEST(ErrorCodeTest, WrappedCodedErrorKeepsOnlyItsText) {
  // The inner code and time must not leak into the outer text.
  const Error inner = kFileIOError.New("disk full");
  // The outer error has its own code, 108, and the inner 107 can still be reached through cause().
  const Error outer = kConfigurationError.Wrapf(inner, "saving {}", "config.json");
  EXPECT_EQ(outer.text(), "saving config.json: disk full");
  EXPECT_EQ(outer.code(), 108u);
  EXPECT_EQ(outer.cause().code(), 107u);
}

TEST(ErrorCodeTest, NamedCodes) {
  // The numbering has gaps: 103, 109, 110 and 116 have no constant here, though the message table
  // below has entries for them.
  const std::vector<std::pair<ErrorCode, ErrorCodeValue>> cases = {
      {kUnknownError, 101},
      {kJSONParsingError, 102},
      {kServiceBusyError, 104},
      {kFunctionNotImplemented, 105},
      {kUnsupportedEndpointError, 106},
      {kFileIOError, 107},
      {kConfigurationError, 108},
      {kTypeMismatchError, 111},
      {kCSVParseError, 112},
      {kDeviceConnectionError, 113},
      {kInvalidTransactionParamsError, 114},
      {kXMLParseError, 115},
      {kTransactionError, 117},
      {kTimeoutError, 118},
      {kTransactionInProgressError, 119},
      {kDeviceBufferIOError, 120},
  };
  for (const auto& [code, value] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(code.value(), value);
    EXPECT_EQ(code.New("x").code(), value);
  }
}

TEST(CustomErrorTest, ErrorTextNeverHoldsCodeOrTime) {
  const Error e = kConfigurationError.New("config file parsing error");
  EXPECT_EQ(e.text(), "config file parsing error");
  EXPECT_EQ(fmt::format("{}", e), "config file parsing error");
}

TEST(CustomErrorTest, StringIsGoJsonObject) {
  struct Case {
    Error err;
    std::string message_json;  // the "errorMessage" value as Go writes it
  };
  const std::vector<Case> cases = {
      {kConfigurationError.New("failed opening config file"), R"("failed opening config file")"},
      {Newf("tag <b> & \"q\""), R"("tag \u003cb\u003e \u0026 \"q\"")"},
      {kFileIOError.New(""), R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.text());
    // Doubled braces are literal ones in fmt. The message comes already quoted and escaped, so its
    // placeholder has no quotes around it.
    const std::string expected =
        fmt::format(R"({{"utcDateTime":"{}","errorCode":{},"errorMessage":{}}})", c.err.date_time(),
                    *c.err.code(), c.message_json);
    EXPECT_EQ(CustomErrorString(c.err), expected);
    // No "details" member: the constructors leave it empty.
    EXPECT_EQ(CustomErrorJson(c.err).size(), 3u);
  }
}

TEST(CustomErrorTest, StringOfUncodedAndNoError) {
  // An error without a code still yields all three members, with an empty time and code 0. No
  // error at all yields JSON null, not an object.
  EXPECT_EQ(CustomErrorString(Error::New("plain")),
            R"({"utcDateTime":"","errorCode":0,"errorMessage":"plain"})");
  EXPECT_EQ(CustomErrorString(Error()), "null");
}

TEST(WsErrorMessagesTest, TableKeyedByDecimalCode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "Ok"},
      {"101", "Error"},
      {"102", "JSON parsing error"},
      {"103", "Task has stopped working"},
      {"104", "Service busy"},
      {"105", "No such active task"},
      {"106", "No such function"},
      {"107", "File handling problem"},
      {"108", "Problem with configuration"},
      {"109", "Duplicate task ID"},
      {"110", "Too many consecutive inputs to task"},
      {"111", "Internal error (Type mismatch)"},
      {"112", "Error occurred while parsing csv"},
      {"113", "Problem with connecting to device"},
      {"114", "Invalid input parameters for transaction"},
      {"115", "Error occurred while parsing XML"},
      {"116", "Failed to start transaction"},
      {"117", "Transaction encountered an error"},
      {"118", "Batch settlement required"},
      {"119", "Transaction already in progress"},
  };
  for (const auto& [code, message] : cases) {
    SCOPED_TRACE(code);
    auto found = wserror::ErrorMessage(code);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, message);
  }
  // The loop finds missing or changed entries; comparing sizes also finds an added one. A new
  // table entry therefore needs a line above.
  EXPECT_EQ(wserror::ErrorMessages().size(), cases.size());
}

TEST(WsErrorMessagesTest, LookupByCodeAndMissingEntries) {
  EXPECT_EQ(wserror::ErrorMessage(kConfigurationError), "Problem with configuration");
  // A default ErrorCode finds the entry with key "0".
  EXPECT_EQ(wserror::ErrorMessage(ErrorCode()), "Ok");
  // Keys are matched as exact text and never parsed as numbers, so "0101" and " 101" do not find
  // 101.
  for (const char* key : {"120", "999", "0101", " 101", ""}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(wserror::ErrorMessage(key).has_value());
  }
  // A named code need not have a message: this one is 120 and the table ends at 119, so callers
  // must handle an empty result.
  EXPECT_FALSE(wserror::ErrorMessage(kDeviceBufferIOError).has_value());
}

}  // namespace
}  // namespace tarvo::errors
