/*
 * Checks the log file writer: when it starts a new file, how old files are named and removed, and
 * what happens when the file system refuses. Write opens the file on first use, and before data
 * that would pass the size limit it moves the current file to a name with a time stamp and starts
 * afresh. Most tests use a limit of 100 bytes and lines of exact length, so the point of each
 * rotation can be worked out by hand. Tests of removal call WaitForCleanup before they look at the
 * folder.
 */
#include "lib/core/log/rotating_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "capture.h"

namespace tarvo::log {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

// Names in `dir` other than `current`, sorted.
std::vector<std::string> RotatedFiles(const std::string& dir, const std::string& current) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name != current) out.push_back(name);
  }
  // Directory order is unspecified. The stamps run from year to millisecond in fixed widths, so
  // for one log file sorting by name is also sorting by time, and tests can rely on the oldest
  // coming first.
  std::sort(out.begin(), out.end());
  return out;
}

// The limit is max_size_mb times megabyte, here 1 * 100 bytes. Zero for backups keeps every
// rotated file, as the tests that count them need.
RotatingWriterOptions Small(const std::string& filename, int backups = 0, int age_days = 0) {
  RotatingWriterOptions o;
  o.filename = filename;
  o.max_size_mb = 1;
  o.megabyte = 100;  // 100-byte files
  o.max_backups = backups;
  o.max_age_days = age_days;
  return o;
}

// n counts the newline, so Line('a', 20) is 19 letters and a newline. It must be at least 1,
// because n - 1 is unsigned and would wrap at 0.
std::string Line(char c, std::size_t n) { return std::string(n - 1, c) + "\n"; }

// The stamp goes between the name and its extension. It uses dashes in place of the colons of a
// time, and each part is padded, so 42 ms becomes .042.
TEST(RotatedNameTest, UtcTimeWithMilliseconds) {
  using namespace std::chrono;
  struct Case {
    std::string filename;
    sys_time<milliseconds> t;
    std::string want;
  };
  std::vector<Case> cases = {
      {"/var/log/app.log", sys_days{2024y / 3 / 9} + 7h + 5min + 3s + 42ms,
       "/var/log/app-2024-03-09T07-05-03.042.log"},
      {"logs/serverinstaller2.log", sys_days{1999y / 12 / 31} + 23h + 59min + 59s + 999ms,
       "logs/serverinstaller2-1999-12-31T23-59-59.999.log"},
      {"plain.log", sys_days{2023y / 11 / 14} + 22h + 13min + 20s,
       "plain-2023-11-14T22-13-20.000.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(RotatingWriter::RotatedName(c.filename, c.t), c.want);
  }
}

// Without a size set the limit is 100 * 1048576 bytes; a set size replaces the 100.
TEST(RotatingWriterTest, DefaultSizeIsOneHundredMegabytes) {
  RotatingWriterOptions o;
  o.filename = "x.log";
  EXPECT_EQ(RotatingWriter(o).max_bytes(), 100LL << 20);
  o.max_size_mb = 3;
  EXPECT_EQ(RotatingWriter(o).max_bytes(), 3LL << 20);
}

// Building the writer touches nothing on disk. The first Write creates the missing folder as well
// as the file, which only its owner may read and write.
TEST(RotatingWriterTest, OpensLazilyWith0600) {
  TempDir dir;
  std::string file = dir / "sub/app.log";
  RotatingWriter w(Small(file));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(w.Write("hello\n"));
  EXPECT_EQ(ReadFile(file), "hello\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// The size of a file left by an earlier run counts towards the limit. If counting started at zero,
// the 20 bytes would be appended and the file would reach 110.
TEST(RotatingWriterTest, AppendsToAnExistingFileAndCountsItsSize) {
  TempDir dir;
  std::string file = dir / "app.log";
  WriteFile(file, std::string(90, 'x'));
  RotatingWriter w(Small(file));
  ASSERT_TRUE(w.Write(Line('a', 20)));  // 90 + 20 > 100: rotate first
  EXPECT_EQ(ReadFile(file), Line('a', 20));
  auto rotated = RotatedFiles(dir.path(), "app.log");
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(ReadFile(dir / rotated[0]), std::string(90, 'x'));
}

// The limit itself may be reached: 60 + 40 = 100 stays in one file, and the next 10 bytes would
// make 110, so they start a new one.
TEST(RotatingWriterTest, RotatesBeforeAWriteThatWouldExceedTheLimit) {
  TempDir dir;
  std::string file = dir / "app.log";
  RotatingWriter w(Small(file));
  ASSERT_TRUE(w.Write(Line('a', 60)));
  ASSERT_TRUE(w.Write(Line('b', 40)));  // exactly 100: no rotation
  EXPECT_TRUE(RotatedFiles(dir.path(), "app.log").empty());
  ASSERT_TRUE(w.Write(Line('c', 10)));
  auto rotated = RotatedFiles(dir.path(), "app.log");
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      rotated[0], std::regex(R"(app-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log)")))
      << rotated[0];
  EXPECT_EQ(ReadFile(dir / rotated[0]), Line('a', 60) + Line('b', 40));
  EXPECT_EQ(ReadFile(file), Line('c', 10));
}

// A batch of several lines is not moved as a block. After the first 30 bytes, b and c fill the
// file to exactly 100; d would make 140, so the rotation falls between c and d, and d and e go
// into the new file.
TEST(RotatingWriterTest, BatchIsSplitAtLinesWhereTheFileIsFull) {
  TempDir dir;
  std::string file = dir / "app.log";
  RotatingWriter w(Small(file));
  ASSERT_TRUE(w.Write(Line('a', 30)));
  ASSERT_TRUE(w.Write(Line('b', 40) + Line('c', 30) + Line('d', 40) + Line('e', 40)));
  auto rotated = RotatedFiles(dir.path(), "app.log");
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(ReadFile(dir / rotated[0]), Line('a', 30) + Line('b', 40) + Line('c', 30));
  EXPECT_EQ(ReadFile(file), Line('d', 40) + Line('e', 40));
}

TEST(RotatingWriterTest, NewFileTakesTheOldFilesPermissions) {
  TempDir dir;
  std::string file = dir / "app.log";
  RotatingWriter w(Small(file));
  ASSERT_TRUE(w.Write(Line('a', 80)));
  // Differs from the 0600 a new file would get, so the check below shows that the mode was carried
  // over by the rotation.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(w.Write(Line('b', 80)));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640);
  EXPECT_EQ(ReadFile(file), Line('b', 80));
}

// A single line is never split, so 250 bytes go whole into a file of their own. That file is then
// over the limit, and the next write rotates again, which makes two rotated files.
TEST(RotatingWriterTest, WriteLargerThanTheLimitGoesWholeIntoAFreshFile) {
  TempDir dir;
  std::string file = dir / "app.log";
  RotatingWriter w(Small(file));
  ASSERT_TRUE(w.Write(Line('a', 10)));
  ASSERT_TRUE(w.Write(Line('b', 250)));
  EXPECT_EQ(ReadFile(file), Line('b', 250));
  ASSERT_TRUE(w.Write(Line('c', 10)));
  EXPECT_EQ(ReadFile(file), Line('c', 10));
  EXPECT_EQ(RotatedFiles(dir.path(), "app.log").size(), 2u);
}

// Eight writes that each fill a file cause seven rotations in quick succession, so several may
// fall within one millisecond. Their names must still differ, or one file would replace another,
// and must still sort in the order of writing, as the joined contents show.
TEST(RotatingWriterTest, RotationsWithinOneMillisecondKeepEveryFile) {
  TempDir dir;
  std::string file = dir / "app.log";
  RotatingWriter w(Small(file));
  for (char c = 'a'; c < 'a' + 8; ++c) ASSERT_TRUE(w.Write(Line(c, 100)));
  auto rotated = RotatedFiles(dir.path(), "app.log");
  ASSERT_EQ(rotated.size(), 7u);
  std::string all;
  for (const auto& r : rotated) all += ReadFile(dir / r);
  std::string want;
  for (char c = 'a'; c < 'a' + 7; ++c) want += Line(c, 100);
  EXPECT_EQ(all, want);
}

TEST(RotatingWriterTest, KeepsOnlyTheNewestRotatedFiles) {
  TempDir dir;
  std::string file = dir / "app.log";
  RotatingWriter w(Small(file, /*backups=*/2));
  for (char c = 'a'; c < 'a' + 6; ++c) ASSERT_TRUE(w.Write(Line(c, 100)));
  // Old files may still be in the middle of being removed when Write returns. Of the five rotated
  // files a to e only d and e remain; the current file f does not count as a backup.
  w.WaitForCleanup();
  auto rotated = RotatedFiles(dir.path(), "app.log");
  ASSERT_EQ(rotated.size(), 2u);
  EXPECT_EQ(ReadFile(dir / rotated[0]), Line('d', 100));
  EXPECT_EQ(ReadFile(dir / rotated[1]), Line('e', 100));
  EXPECT_EQ(ReadFile(file), Line('f', 100));
}

// Age is taken from the stamp in the name, not from the file's own times: all of these files are
// written just now, yet the one stamped 31 days ago goes. Files with another base name or without
// a stamp must be left alone.
TEST(RotatingWriterTest, RemovesRotatedFilesOlderThanTheMaximumAge) {
  TempDir dir;
  std::string file = dir / "app.log";
  auto now = std::chrono::system_clock::now();
  std::string old_file = RotatingWriter::RotatedName(file, now - std::chrono::days(31));
  std::string recent_file = RotatingWriter::RotatedName(file, now - std::chrono::days(29));
  std::string other_name = dir / "other-2000-01-01T00-00-00.000.log";
  std::string not_rotated = dir / "app-notes.log";
  for (const auto& f : {old_file, recent_file, other_name, not_rotated}) WriteFile(f, "x");

  RotatingWriter w(Small(file, /*backups=*/100, /*age_days=*/30));
  ASSERT_TRUE(w.Write(Line('a', 100)));
  // This second write causes the rotation, and with it the cleanup. The backup limit of 100 is too
  // high to remove anything, so only age decides.
  ASSERT_TRUE(w.Write(Line('b', 100)));
  w.WaitForCleanup();
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(recent_file));
  EXPECT_TRUE(fs::exists(other_name));
  EXPECT_TRUE(fs::exists(not_rotated));
  EXPECT_EQ(RotatedFiles(dir.path(), "app.log").size(), 4u);  // recent, new, and two others
}

// Failures: each kind loses the data and is reported once per streak.
TEST(RotatingWriterTest, FailuresAreReportedOncePerStreak) {
  // Three ways to fail: a plain file stands where a folder is needed, a folder stands where the
  // log file should be, and /dev/full refuses each write as if the disk were full.
  TempDir dir;
  WriteFile(dir / "blocker", "x");
  ASSERT_TRUE(fs::create_directories(dir / "a-folder.log"));
  struct Case {
    const char* name;
    std::string filename;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"folder cannot be created", dir / "blocker/logs/app.log", "open failed"},
      {"path is a folder", dir / "a-folder.log", "open failed"},
      {"disk full", "/dev/full", "write failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string report = dir / "report.txt";
    // The report is opened for appending, so it has to be removed between cases or the line count
    // would include earlier ones.
    fs::remove(report);
    int fd = ::open(report.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
      RotatingWriterOptions o = Small(c.filename);
      o.report_fd = fd;
      RotatingWriter w(o);
      // All four writes fail and return false, but they form one streak and so produce a single
      // line in the report.
      for (int i = 0; i < 4; ++i) EXPECT_FALSE(w.Write("line\n"));
    }
    ::close(fd);
    auto lines = testing::Lines(ReadFile(report));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.filename), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
  }
}

// Sets or clears the append-only attribute; false where the file system has none.
bool SetAppendOnly(const std::string& path, bool on) {
  // Reading access is enough to change attributes. The current flags are fetched first so that the
  // others stay as they are. Setting this one also needs a privilege, so false can mean a plain
  // user as well.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// An append-only file still takes appended data but cannot be renamed, which makes the rotation
// fail while writing goes on working. Write then returns true and the file grows past its limit:
// 60 + 4 * 60 = 300 bytes.
TEST(RotatingWriterTest, FileThatCannotBeMovedKeepsGrowingWithOneReport) {
  TempDir dir;
  std::string file = dir / "app.log";
  std::string report = dir / "report.txt";
  int fd = ::open(report.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  RotatingWriterOptions o = Small(file);
  o.report_fd = fd;
  {
    RotatingWriter w(o);
    ASSERT_TRUE(w.Write(Line('a', 60)));
    if (!SetAppendOnly(file, true)) {
      ::close(fd);
      GTEST_SKIP() << "no append-only attribute here";
    }
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(w.Write(Line('b', 60)));  // passes the limit twice
    // Has to be cleared before the folder is cleaned up, since an append-only file cannot be
    // deleted either.
    ASSERT_TRUE(SetAppendOnly(file, false));
    EXPECT_TRUE(RotatedFiles(dir.path(), "app.log") == std::vector<std::string>{"report.txt"});
    EXPECT_EQ(ReadFile(file).size(), 300u);  // nothing lost
    ASSERT_TRUE(w.Write(Line('c', 60)));     // movable again: rotates on the next try
  }
  ::close(fd);
  auto lines = testing::Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("rotate failed"), std::string::npos) << lines[0];
  EXPECT_EQ(RotatedFiles(dir.path(), "app.log").size(), 2u);  // the report and one rotated file
  EXPECT_EQ(ReadFile(file), Line('c', 60));
}

// A failed write is not kept for later: "lost" never appears in the file. The same writer tries
// again on the next call and creates the folder itself, and the recovery adds no line to the
// report.
TEST(RotatingWriterTest, ResumesWhenTheCauseIsGone) {
  TempDir dir;
  WriteFile(dir / "logs", "in the way");
  std::string report = dir / "report.txt";
  int fd = ::open(report.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  RotatingWriterOptions o = Small(dir / "logs/app.log");
  o.report_fd = fd;
  RotatingWriter w(o);
  EXPECT_FALSE(w.Write("lost\n"));
  fs::remove(dir / "logs");
  EXPECT_TRUE(w.Write("kept\n"));
  EXPECT_EQ(ReadFile(dir / "logs/app.log"), "kept\n");
  ::close(fd);
  EXPECT_EQ(testing::Lines(ReadFile(report)).size(), 1u);
}

TEST(RotatingWriterTest, ConcurrentWritersKeepLinesWhole) {
  TempDir dir;
  std::string file = dir / "app.log";
  RotatingWriterOptions o = Small(file);
  // With a limit of 1000 bytes, 20 lines fill a file, so the 40000 bytes written force many
  // rotations while the threads compete.
  o.megabyte = 1000;
  RotatingWriter w(o);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < 200; ++i) w.Write(Line(static_cast<char>('a' + t), 50));
    });
  }
  for (auto& t : threads) t.join();
  std::size_t lines = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    for (const auto& l : testing::Lines(ReadFile(e.path().string()))) {
      ++lines;
      // 49 equal letters prove a line whole: text mixed from two threads would show a second
      // letter or another length.
      EXPECT_EQ(l.size(), 49u);
      EXPECT_EQ(std::count(l.begin(), l.end(), l[0]), 49);
    }
  }
  // No backup limit is set, so all 4 * 200 lines must still be found across the current and the
  // rotated files.
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace tarvo::log
