/*
 * Checks the basic Error type: an empty one means success, identity and not text decides whether
 * two errors match, and a wrapped error keeps its cause.
 */
#include "lib/core/errors/error.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

const Error kSentinel = Error::New("service is not installed");

TEST(ErrorTest, EmptyErrorMeansSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.text(), "");
  EXPECT_FALSE(e.code().has_value());
}

TEST(ErrorTest, SentinelsAreComparedByIdentityNotText) {
  Error same_text = Error::New("service is not installed");
  EXPECT_FALSE(same_text.Is(kSentinel));
  EXPECT_TRUE(kSentinel.Is(kSentinel));

  // WrapErrorf does not add the text of the cause by itself; it appears only because the error is
  // also passed as a format argument.
  Error wrapped = WrapErrorf(kSentinel, "stop logger-ms: {}", kSentinel);
  Error twice = WrapErrorf(wrapped, "outer: {}", wrapped);
  EXPECT_EQ(twice.text(), "outer: stop logger-ms: service is not installed");
  EXPECT_TRUE(twice.Is(kSentinel));
  EXPECT_TRUE(Is(twice, wrapped));
  // The search runs from the outer error to its causes, never the other way.
  EXPECT_FALSE(wrapped.Is(twice));
  EXPECT_TRUE(twice.cause().SameAs(wrapped));
}

TEST(ErrorTest, CodedErrorKeepsCodeTimeAndCause) {
  Error cause = Error::New("disk full");
  Error e = Error::Coded(108, "while writing: disk full", cause);
  EXPECT_EQ(e.code(), 108u);
  EXPECT_EQ(e.text(), "while writing: disk full");
  EXPECT_TRUE(e.Is(cause));
  // 2006-01-02T15:04:05+0000
  ASSERT_EQ(e.date_time().size(), 24u);
  EXPECT_EQ(e.date_time().substr(19), "+0000");
  EXPECT_EQ(e.date_time()[10], 'T');
}

TEST(ErrorTest, ErrnoErrorUsesLowerCasePlatformText) {
  EXPECT_EQ(ErrnoError("open /x", ENOENT).text(), "open /x: no such file or directory");
}

TEST(ErrorTest, FormatsThroughFmt) {
  EXPECT_EQ(fmt::format("[{}]", Errorf("bad {}", 42)), "[bad 42]");
  // Formatting an empty error prints "<nil>", although its text() is an empty string.
  EXPECT_EQ(fmt::format("[{}]", Error()), "[<nil>]");
}

}  // namespace
}  // namespace tarvo
