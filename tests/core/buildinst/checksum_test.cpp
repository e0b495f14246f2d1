/*
 * Checks the SHA-256 and multipart MD5 file checksums, the incremental hash streams beneath the
 * same results, and the comparison of two binaries. Expected values come either from literal
 * digests or from one-shot OpenSSL calls over the same bytes, so a fault in the chunked code
 * cannot hide in the expectation. The file tests write into a temporary folder and read the result
 * back through the function under test, while the stream tests work on memory alone. The
 * comparison tests also count captured log lines.
 */
#include "core/buildinst/checksum.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/installer_config.h"
#include "lib/microservice/server/log_capture.h"
#include "testutil/tempdir.h"

namespace tarvo::buildinst {
namespace {

using tarvo::httpserver::testing::ScopedLogCapture;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

// Bytes that differ from part to part, so that a part mix-up changes the tag.
std::string Pattern(std::size_t size) {
  std::string out(size, '\0');
  // A 32-bit xorshift generator with a fixed seed, so each run gives the same bytes and a shorter
  // pattern is a prefix of a longer one. The seed must not be zero: shifts and xors of zero stay
  // zero.
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Returns the raw digest bytes, 16 for MD5 and 32 for SHA-256, because the multipart tag hashes
// raw digests and not their hex text. A failure is reported with EXPECT, since ASSERT needs a
// function that returns void.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, md, nullptr), 1);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Hex(std::string_view raw) {
  std::string out;
  // The loop variable is unsigned so that a byte such as 0xff gives "ff"; as a signed char it
  // would be formatted as a negative number.
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// The entity tag computed directly from its definition, one-shot digests only.
std::string ExpectedTag(std::string_view data, std::size_t part) {
  std::string digests;
  std::size_t parts = 0;
  // For "abc" and part 2 the pieces are "ab" and "c", so 32 digest bytes are hashed and the suffix
  // is "-2". Empty data skips the loop and gives the MD5 of nothing with "-0". `part` must not be
  // zero, or `at` would never advance.
  for (std::size_t at = 0; at < data.size(); at += part, ++parts) {
    digests += Digest(EVP_md5(), data.substr(at, part));
  }
  return Hex(Digest(EVP_md5(), digests)) + "-" + std::to_string(parts);
}

TEST(ChecksumTest, Sha256OfKnownContent) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string sha256;
  };
  const std::vector<Case> cases = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(dir / "f", c.content);
    auto sum = GetChecksum(dir / "f");
    ASSERT_TRUE(sum) << sum.error().text();
    EXPECT_EQ(*sum, c.sha256);
  }
  // The odd size cannot be a multiple of an even buffer size, so the last read is a short one.
  std::string big = Pattern(3 * 1024 * 1024 + 17);  // several read buffers
  WriteFile(dir / "big", big);
  EXPECT_EQ(*GetChecksum(dir / "big"), Hex(Digest(EVP_sha256(), big)));
}

TEST(ChecksumTest, Sha256Errors) {
  TempDir dir;
  // A missing path fails when it is opened, whereas a folder can be opened and fails at the first
  // read. The two cases therefore reach the two different error prefixes.
  std::string missing = dir / "missing";
  EXPECT_EQ(GetChecksum(missing).error().text(),
            "openning file error: open " + missing +
                ": no such file or directory (file: " + missing + ")");
  EXPECT_EQ(GetChecksum(dir.path()).error().text(),
            "error creating the SHA256 checksum: read " + dir.path() +
                ": is a directory (file: " + dir.path() + ")");
}

TEST(ChecksumTest, MultipartTagAtThePartBoundaries) {
  TempDir dir;
  const std::size_t part = static_cast<std::size_t>(kMultipartPartSize);
  // 8 * 1024 * 1024 bytes. The cases below are all relative to `part`, so this is the line that
  // notices a changed part size.
  ASSERT_EQ(part, 8388608u);
  struct Case {
    std::size_t size;
    std::string count;
  };
  // Exactly `part` bytes must count as one part, without an empty one after it. One byte more
  // starts a second part, and 2 * part + 5 leaves a third part of 5 bytes.
  const std::vector<Case> cases = {{0, "0"},    {1, "1"},        {part - 1, "1"},
                                   {part, "1"}, {part + 1, "2"}, {2 * part + 5, "3"}};
  std::string all = Pattern(2 * part + 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data = all.substr(0, c.size);
    WriteFile(dir / "f", data);
    auto tag = GetS3MultipartMD5Sum(dir / "f");
    ASSERT_TRUE(tag) << tag.error().text();
    EXPECT_EQ(*tag, ExpectedTag(data, part));
    // Compares the count with a literal as well, in case the helper and the tested code miscount
    // in the same way.
    EXPECT_EQ(tag->substr(tag->find('-') + 1), c.count);
  }
  // An empty file: the MD5 of empty input.
  WriteFile(dir / "f", "");
  EXPECT_EQ(*GetS3MultipartMD5Sum(dir / "f"), "d41d8cd98f00b204e9800998ecf8427e-0");
}

TEST(ChecksumTest, MultipartTagErrors) {
  TempDir dir;
  std::string missing = dir / "missing";
  EXPECT_EQ(GetS3MultipartMD5Sum(missing).error().text(),
            "open file " + missing + " error: open " + missing + ": no such file or directory");
  EXPECT_EQ(GetS3MultipartMD5Sum(dir.path()).error().text(),
            "reading file error: read " + dir.path() + ": is a directory");
}

// The streams give the one-shot result however the input is cut into pieces.
TEST(ChecksumTest, StreamsDoNotDependOnHowTheInputIsCut) {
  std::string data = Pattern(1000);
  // Each row adds up to 1000. The zero-length piece must change nothing, and the uneven rows put
  // part boundaries inside a piece: with part 333 the data makes four parts, the last a single
  // byte, which arrives in the same piece as the end of the third part.
  const std::vector<std::vector<std::size_t>> cuts = {
      {1000}, {1, 999}, {7, 7, 7, 979}, {100, 0, 100, 800}, {333, 333, 334}};
  for (std::int64_t part : {1, 7, 100, 333, 999, 1000, 1001}) {
    for (const auto& cut : cuts) {
      SCOPED_TRACE(fmt::format("part {} cut {}", part, fmt::join(cut, ",")));
      // New streams for each cut, because asking for the result finishes a stream.
      MultipartMd5Stream tag(part);
      Md5Stream md5;
      Sha256Stream sha;
      std::size_t at = 0;
      for (std::size_t n : cut) {
        std::string_view piece = std::string_view(data).substr(at, n);
        tag.Update(piece);
        md5.Update(piece);
        sha.Update(piece);
        at += n;
      }
      EXPECT_EQ(tag.Tag(), ExpectedTag(data, static_cast<std::size_t>(part)));
      EXPECT_EQ(md5.HexDigest(), Hex(Digest(EVP_md5(), data)));
      EXPECT_EQ(sha.HexDigest(), Hex(Digest(EVP_sha256(), data)));
      EXPECT_TRUE(tag.error().ok());
    }
  }
}

TEST(ChecksumTest, FinishedStreamsKeepTheirResult) {
  Sha256Stream sha;
  sha.Update("abc");
  std::string first = sha.HexDigest();
  // Input after the digest was taken must be ignored, and the second call must return the stored
  // text instead of finishing the hash again.
  sha.Update("more");
  EXPECT_EQ(sha.HexDigest(), first);
  EXPECT_EQ(first, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  MultipartMd5Stream tag(2);
  tag.Update("abc");
  std::string t = tag.Tag();
  // If "d" were accepted, the second part would become "cd". The count would still be 2, so it is
  // the digest half of the tag that shows the difference.
  tag.Update("d");
  EXPECT_EQ(tag.Tag(), t);
  EXPECT_EQ(t, ExpectedTag("abc", 2));
}

class BinaryCompareTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedLogCapture logs_;
};

TEST_F(BinaryCompareTest, EqualFilesGiveTheSharedLatestVersionError) {
  WriteFile(dir_ / "current", "same bytes");
  WriteFile(dir_ / "new", "same bytes");
  // Equal content is reported as an error. The test compares it with the shared error value and
  // not just its text, since callers have to tell this outcome from a real failure.
  Status err = BinaryCompare(dir_ / "current", dir_ / "new");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(ErrorOf(err).SameAs(config::ErrorInstallerLatestVersion()));
  EXPECT_EQ(ErrorOf(err).text(), "installer service is the latest version");
  std::string sum = *GetChecksum(dir_ / "new");
  EXPECT_EQ(logs_->CountPlain(log::Level::Info, {"current installer checksum:", sum}), 1);
  EXPECT_EQ(logs_->CountPlain(log::Level::Info, {"bucket installer checksum:", sum}), 1);
  EXPECT_EQ(logs_->CountContaining(log::Level::Info, "installer service is the latest version"), 1);
}

TEST_F(BinaryCompareTest, DifferentFilesSucceed) {
  WriteFile(dir_ / "current", "old build");
  WriteFile(dir_ / "new", "new build");
  EXPECT_TRUE(BinaryCompare(dir_ / "current", dir_ / "new").ok());
  EXPECT_EQ(logs_->CountPlain(log::Level::Info,
                              {"current installer checksum:", *GetChecksum(dir_ / "current")}),
            1);
  EXPECT_EQ(logs_->CountPlain(log::Level::Info,
                              {"bucket installer checksum:", *GetChecksum(dir_ / "new")}),
            1);
  EXPECT_EQ(logs_->CountContaining(log::Level::Info, "latest version"), 0);
}

TEST_F(BinaryCompareTest, MissingFileGivesTheChecksumError) {
  WriteFile(dir_ / "present", "x");
  // Either side may be the missing one. The checksum error must come through unchanged and must
  // not pass for the "latest version" result.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir_ / "missing", dir_ / "present"}, {dir_ / "present", dir_ / "missing"}};
  for (const auto& [current, fresh] : cases) {
    SCOPED_TRACE(current + " / " + fresh);
    Status err = BinaryCompare(current, fresh);
    ASSERT_FALSE(err.ok());
    EXPECT_FALSE(err.Is(config::ErrorInstallerLatestVersion()));
    EXPECT_EQ(ErrorOf(err).text(), GetChecksum(dir_ / "missing").error().text());
  }
}

}  // namespace
}  // namespace tarvo::buildinst
