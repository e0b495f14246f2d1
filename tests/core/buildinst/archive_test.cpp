/*
 * Runs Unzip on zip files built on the spot and then looks at the status text and the disk. The
 * recurring rule is all or nothing: a call that fails leaves the destination as it found it and
 * does not touch the sentinel folder beside it. To show this, folder trees are recorded as maps
 * and compared. For damage that the zip builder is not asked to make, the finished archive's bytes
 * are altered before unpacking. The fixture also captures the log, since start and elapsed time
 * are logged for failed calls too.
 */
#include "core/buildinst/archive.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "lib/core/build/settings.h"
#include "lib/microservice/server/log_capture.h"
#include "testutil/tempdir.h"
#include "testutil/tmpfs_mount.h"
#include "testutil/zip_builder.h"

namespace tarvo::buildinst {
namespace {

// The MaxUnpackedBytes setting as installed.
const std::string kDefaultLimit = build::Settings().MaxUnpackedBytes;

namespace fs = std::filesystem;
using tarvo::httpserver::testing::ScopedLogCapture;
using tarvo::testing::MakeZip;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::TmpfsMount;
using tarvo::testing::WriteFile;
using tarvo::testing::ZipItem;

// The archive's bytes with `fn` applied.
void PatchFile(const std::string& path, const std::function<void(std::string&)>& fn) {
  // A failed ASSERT inside fn leaves only fn: the bytes are still written back and the test goes
  // on.
  std::string bytes = ReadFile(path);
  fn(bytes);
  WriteFile(path, bytes);
}

// Sets the uncompressed size that the central directory declares for the entry `name`.
void DeclareSize(std::string& zip, const std::string& name, std::uint32_t size) {
  // A central directory record starts with these four bytes. Counted from there, the uncompressed
  // size is at 24, the name length at 28 and the name at 46. The local header ahead of the entry's
  // data has another signature and stays as it is.
  const std::string sig("PK\x01\x02", 4);
  for (auto at = zip.find(sig); at != std::string::npos; at = zip.find(sig, at + 1)) {
    // The length is two bytes, low byte first. Without the casts a char of 0x80 or more could be
    // negative and spoil the sum. For bomb.bin the bytes are 8 and 0, which give 8.
    auto name_len =
        static_cast<unsigned char>(zip[at + 28]) | static_cast<unsigned char>(zip[at + 29]) << 8;
    // The whole name has to match, so an entry whose name merely begins with the wanted one is
    // passed over.
    if (zip.compare(at + 46, name_len, name) != 0) continue;
    // Written low byte first: 100 becomes 0x64, 0, 0, 0.
    for (int b = 0; b < 4; ++b) zip[at + 24 + b] = static_cast<char>((size >> (8 * b)) & 0xff);
    return;
  }
  // A name that is not found has to fail the test, or the archive would be unpacked unaltered and
  // prove nothing.
  ADD_FAILURE() << "no central directory record for " << name;
}

// Every file and folder below `root` with the content of the files.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // The link test comes first because is_regular_file follows links and would record the
    // target's content. The iterator does not step into linked folders either, so a snapshot stays
    // within root.
    out[e.path().string()] = e.is_symlink()        ? "link:" + fs::read_symlink(e.path()).string()
                             : e.is_regular_file() ? ReadFile(e.path().string())
                                                   : "<dir>";
  }
  return out;
}

mode_t Mode(const std::string& path) {
  // lstat looks at the path itself, not at a link's target. The mask drops the file type and keeps
  // the permission, set-id and sticky bits.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool IsRegularFile(const std::string& path) {
  // symlink_status does not follow links, so a link to a regular file gives false.
  return fs::is_regular_file(fs::symlink_status(path));
}

std::string Repeat(std::size_t size, char c) { return std::string(size, c); }

// Fixes the file-creation mask for one test.
class UmaskGuard {
 public:
  // umask returns the mask it replaces, and the destructor puts that back. The mask belongs to the
  // whole process, so later tests would otherwise inherit it.
  explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(saved_); }

 private:
  mode_t saved_;
};

class UnzipTest : public ::testing::Test {
 protected:
  UnzipTest() {
    // The sentinel has to be written before the snapshot is taken, or its own presence would count
    // as a change.
    WriteFile(outside_ + "/sentinel.txt", "sentinel");
    before_ = Snapshot(outside_);
  }

  // The start and elapsed-time lines of every call so far.
  void ExpectTimingLogs(int calls) {
    // Both counts are totals since the fixture was built, so a test with several calls passes
    // their number.
    EXPECT_EQ(logs_->CountContaining(log::Level::Debug, "unzip has started"), calls);
    int timed = 0;
    // Hours, minutes and the fraction are optional but the unit is not: (1.5ms) and (1m2.5s)
    // match, (12) does not.
    const std::regex form(R"(^unzipped \((\d+h)?(\d+m)?\d+(\.\d+)?(ns|µs|ms|s)\)$)");
    for (const auto& line : logs_->lines()) {
      if (line.level == log::Level::Debug && line.text.starts_with("unzipped")) {
        EXPECT_TRUE(std::regex_match(line.text, form)) << line.text;
        ++timed;
      }
    }
    EXPECT_EQ(timed, calls);
  }
  void ExpectOutsideUnchanged() { EXPECT_EQ(Snapshot(outside_), before_); }

  // Order counts: the paths below are built from dir_, and the mask is in force before the
  // constructor body writes anything. dest_ is only a name at first. Tests that need the folder
  // make it, and others take its absence as proof that a failed call left nothing.
  TempDir dir_;
  UmaskGuard mask_{022};
  ScopedLogCapture logs_;
  std::string archive_ = dir_ / "build.zip";
  std::string dest_ = dir_ / "svc/dest";
  std::string outside_ = dir_ / "outside";
  std::map<std::string, std::string> before_;
};

TEST_F(UnzipTest, UnpacksFilesFoldersAndNestedFolders) {
  std::string big;
  // A little over 700 KiB of lines that all differ, so a block lost, doubled or out of place shows
  // in the comparison.
  for (int i = 0; big.size() < 700 * 1024; ++i) big += std::to_string(i * 7919) + "\n";
  MakeZip(archive_, {
                        {.name = "top.txt", .content = "top"},
                        {.name = "bin/", .kind = ZipItem::kFolder},
                        {.name = "bin/tool", .content = "#!/bin/sh\n", .unix_mode = 0755},
                        {.name = "a/b/c/deep.txt", .content = "deep"},
                        {.name = "empty/", .kind = ZipItem::kFolder},
                        {.name = "big.bin", .content = big},
                        {.name = "stored.txt", .content = "as is", .stored = true},
                        {.name = "zero.txt", .content = ""},
                    });
  Status err = Unzip(archive_, dest_, kDefaultLimit);
  ASSERT_TRUE(err.ok()) << ErrorOf(err).text();

  EXPECT_EQ(ReadFile(dest_ + "/top.txt"), "top");
  EXPECT_EQ(ReadFile(dest_ + "/bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(ReadFile(dest_ + "/a/b/c/deep.txt"), "deep");
  EXPECT_EQ(ReadFile(dest_ + "/big.bin"), big);
  EXPECT_EQ(ReadFile(dest_ + "/stored.txt"), "as is");
  EXPECT_TRUE(IsRegularFile(dest_ + "/zero.txt"));
  EXPECT_EQ(fs::file_size(dest_ + "/zero.txt"), 0u);
  // The archive has no entries for a, a/b, a/b/c or the destination itself, so Unzip has to make
  // these parents. They get the same mode as folders that have an entry.
  for (const std::string folder : {"", "/bin", "/a", "/a/b", "/a/b/c", "/empty"}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(fs::is_directory(dest_ + folder));
    EXPECT_EQ(Mode(dest_ + folder), 0755u);  // 0777 less the mask
  }
  EXPECT_TRUE(fs::is_empty(dest_ + "/empty"));
  EXPECT_EQ(Mode(dest_ + "/bin/tool"), 0755u);
  EXPECT_TRUE(fs::exists(archive_));  // the caller removes the archive
  ExpectTimingLogs(1);
}

TEST_F(UnzipTest, PermissionBitsFollowTheEntry) {
  struct Case {
    std::string what;
    ZipItem item;
    mode_t mode;  // under the mask 022
  };
  // A recorded Unix mode is used less the mask. Without one the start is 0666, or 0444 if the
  // read-only bit 0x01 is set: 0x20 gives 0666 less 022, which is 0644, and 0x21 gives 0444.
  const std::vector<Case> cases = {
      {"unix 0755", {.name = "f", .content = "x", .unix_mode = 0755}, 0755},
      {"unix 0700", {.name = "f", .content = "x", .unix_mode = 0700}, 0700},
      {"unix 0600", {.name = "f", .content = "x", .unix_mode = 0600}, 0600},
      {"unix 0444", {.name = "f", .content = "x", .unix_mode = 0444}, 0444},
      {"ms-dos", {.name = "f", .content = "x", .dos_attr = 0x20}, 0644},
      {"ms-dos read-only", {.name = "f", .content = "x", .dos_attr = 0x21}, 0444},
      {"unix, no mode recorded", {.name = "f", .content = "x", .unix_attr = 0}, 0644},
      {"unix, no mode but read-only", {.name = "f", .content = "x", .unix_attr = 0x01}, 0444},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh folder, since a file that is written over keeps the bits it had.
    TempDir out;
    MakeZip(archive_, {c.item});
    Status err = Unzip(archive_, out.path(), kDefaultLimit);
    ASSERT_TRUE(err.ok()) << ErrorOf(err).text();
    EXPECT_EQ(Mode(out / "f"), c.mode);
    EXPECT_EQ(ReadFile(out / "f"), "x");
  }
}

TEST_F(UnzipTest, SetIdAndStickyBitsAreDropped) {
  struct Case {
    std::string what;
    zip_uint32_t recorded;
    mode_t mode;  // under the mask 022
  };
  // Only the top octal digit is lost, and the rest goes through the mask as usual: 01777 becomes
  // 0777 and then 0755, while 04700 becomes 0700.
  const std::vector<Case> cases = {
      {"set-user-id", 04755, 0755},
      {"set-group-id", 02755, 0755},
      {"sticky", 01777, 0755},
      {"all three", 07755, 0755},
      {"set-user-id, owner only", 04700, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir out;
    MakeZip(archive_, {{.name = "bin/tool", .content = "#!/bin/sh\n", .unix_mode = c.recorded},
                       {.name = "lib/", .kind = ZipItem::kFolder, .unix_mode = c.recorded}});
    Status err = Unzip(archive_, out.path(), kDefaultLimit);
    ASSERT_TRUE(err.ok()) << ErrorOf(err).text();
    EXPECT_EQ(Mode(out / "bin/tool"), c.mode);
    // For the folder only the three special bits are checked, not the rest of its mode.
    EXPECT_EQ(Mode(out / "lib") & 07000, 0u);
  }

  // A file written over keeps its permission bits, but not a set-id or sticky bit.
  TempDir out;
  WriteFile(out / "tool", "old");
  // chmod ignores the mask, so the old file really has 06750. The entry says 06755, and the 0750
  // expected below shows that the existing file's bits win.
  ASSERT_EQ(::chmod((out / "tool").c_str(), 06750), 0);
  MakeZip(archive_, {{.name = "tool", .content = "new", .unix_mode = 06755}});
  Status err = Unzip(archive_, out.path(), kDefaultLimit);
  ASSERT_TRUE(err.ok()) << ErrorOf(err).text();
  EXPECT_EQ(ReadFile(out / "tool"), "new");
  EXPECT_EQ(Mode(out / "tool"), 0750u);
}

TEST_F(UnzipTest, EntriesOutsideTheDestinationWriteNothing) {
  std::string parent = dir_ / "svc";
  struct Case {
    std::string name;
    std::string target;  // the normalised target the error names
  };
  // Refused are names that climb out, absolute names even if they point inside, and names that
  // come down to the destination itself. In a/../../evil the first two parts cancel out and the
  // next step leads to the parent. The target of ../dest-sibling/x begins with the text of dest_,
  // so a prefix check without the separator would let it in.
  const std::vector<Case> cases = {
      {"../evil", parent + "/evil"},
      {"a/../../evil", parent + "/evil"},
      {"../dest-sibling/x", parent + "/dest-sibling/x"},
      {"..", parent},
      {"/abs", "/abs"},
      {outside_ + "/abs.txt", outside_ + "/abs.txt"},
      {dest_ + "/inside.txt", dest_ + "/inside.txt"},
      {"", dest_},
      {".", dest_},
      {"./", dest_},
      {"a/..", dest_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.name + "]");
    // A good entry first: the whole archive is checked before anything is written.
    MakeZip(archive_,
            {{.name = "first.txt", .content = "first"}, {.name = c.name, .content = "evil"}});
    Status err = Unzip(archive_, dest_, kDefaultLimit);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(ErrorOf(err).text(), c.target + ": illegal file path");
    EXPECT_FALSE(fs::exists(dest_));
    EXPECT_FALSE(fs::exists(parent + "/evil"));
    EXPECT_FALSE(fs::exists(parent + "/dest-sibling"));
    EXPECT_FALSE(fs::exists("/abs"));
    ExpectOutsideUnchanged();
  }
  // Refused calls log both lines as well: eleven cases, eleven pairs.
  ExpectTimingLogs(static_cast<int>(cases.size()));
}

TEST_F(UnzipTest, NamesThatStayInsideAreAllowed) {
  // ok/../ok2 is reduced as text, so no folder ok is made on the way. ../dest/back.txt leaves the
  // destination and comes back, and is judged by where it ends.
  MakeZip(archive_, {{.name = "ok/../ok2", .content = "two"},
                     {.name = "./dot.txt", .content = "dot"},
                     {.name = "x//y/./z.txt", .content = "z"},
                     {.name = "../dest/back.txt", .content = "back"}});
  Status err = Unzip(archive_, dest_, kDefaultLimit);
  ASSERT_TRUE(err.ok()) << ErrorOf(err).text();
  EXPECT_EQ(ReadFile(dest_ + "/ok2"), "two");
  EXPECT_FALSE(fs::exists(dest_ + "/ok"));
  EXPECT_EQ(ReadFile(dest_ + "/dot.txt"), "dot");
  EXPECT_EQ(ReadFile(dest_ + "/x/y/z.txt"), "z");
  EXPECT_EQ(ReadFile(dest_ + "/back.txt"), "back");
}

TEST_F(UnzipTest, SymlinkEntriesBecomeRegularFiles) {
  // A link entry holds its target path as content. That text becomes the content of an ordinary
  // file, so no link is made on disk.
  MakeZip(archive_,
          {{.name = "to-dir", .content = outside_, .kind = ZipItem::kSymlink},
           {.name = "to-file", .content = outside_ + "/sentinel.txt", .kind = ZipItem::kSymlink},
           {.name = "relative", .content = "../../outside", .kind = ZipItem::kSymlink},
           // The same name again: written into the regular file, not through a link.
           {.name = "to-file", .content = "overwritten"}});
  Status err = Unzip(archive_, dest_, kDefaultLimit);
  ASSERT_TRUE(err.ok()) << ErrorOf(err).text();
  EXPECT_TRUE(IsRegularFile(dest_ + "/to-dir"));
  EXPECT_EQ(ReadFile(dest_ + "/to-dir"), outside_);
  EXPECT_TRUE(IsRegularFile(dest_ + "/relative"));
  EXPECT_EQ(ReadFile(dest_ + "/relative"), "../../outside");
  EXPECT_TRUE(IsRegularFile(dest_ + "/to-file"));
  EXPECT_EQ(ReadFile(dest_ + "/to-file"), "overwritten");
  ExpectOutsideUnchanged();
}

TEST_F(UnzipTest, FileThroughASymlinkEntryDoesNotEscape) {
  // The first entry becomes a regular file named link, so the second finds a file where it needs a
  // folder and the call stops.
  MakeZip(archive_, {{.name = "link", .content = outside_, .kind = ZipItem::kSymlink},
                     {.name = "link/sentinel.txt", .content = "pwned"},
                     {.name = "link/new.txt", .content = "pwned"}});
  Status err = Unzip(archive_, dest_, kDefaultLimit);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(ErrorOf(err).text(), dest_ + "/link: is a symbolic link or not a folder");
  ExpectOutsideUnchanged();
  EXPECT_FALSE(fs::exists(dest_));  // this call's work is taken back
}

TEST_F(UnzipTest, ExistingSymlinksInTheDestinationAreNotFollowed) {
  struct Case {
    std::string entry;
    std::string error;
  };
  // The error names the path element that blocks, not the full target, so new.txt and the existing
  // sentinel.txt give the same text. A plain file in a folder's place is worded like a link there,
  // while a link in the last place has the shorter wording.
  const std::vector<Case> cases = {
      {"dir-link/new.txt", dest_ + "/dir-link: is a symbolic link or not a folder"},
      {"dir-link/sentinel.txt", dest_ + "/dir-link: is a symbolic link or not a folder"},
      {"dir-link/", dest_ + "/dir-link: is a symbolic link or not a folder"},
      {"file-link", dest_ + "/file-link: is a symbolic link"},
      {"real/file-link", dest_ + "/real/file-link: is a symbolic link"},
      {"plain.txt/x", dest_ + "/plain.txt: is a symbolic link or not a folder"},
  };
  fs::create_directories(dest_ + "/real");
  WriteFile(dest_ + "/plain.txt", "plain");
  fs::create_directory_symlink(outside_, dest_ + "/dir-link");
  fs::create_symlink(outside_ + "/sentinel.txt", dest_ + "/file-link");
  fs::create_symlink(outside_ + "/sentinel.txt", dest_ + "/real/file-link");
  // The destination is set up once for all cases, so anything a case left behind would fail its
  // own comparison and the later ones.
  auto dest_before = Snapshot(dest_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    ZipItem item{.name = c.entry, .content = "pwned"};
    if (c.entry.ends_with("/")) item.kind = ZipItem::kFolder;
    // new/first.txt comes ahead of the bad entry, so the comparison also covers a folder and a
    // file that would be this call's own.
    MakeZip(archive_, {{.name = "new/first.txt", .content = "first"}, item});
    Status err = Unzip(archive_, dest_, kDefaultLimit);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(ErrorOf(err).text(), c.error);
    ExpectOutsideUnchanged();
    EXPECT_EQ(Snapshot(dest_), dest_before);  // links kept, this call's files gone
  }
}

TEST_F(UnzipTest, DeclaredSizesOverTheLimitAreRefusedBeforeWriting) {
  // 600 + 600 + 0 makes 1200 declared bytes. The limit is inclusive: 1199 refuses the archive and
  // 1200 lets it through. The refusal is tried first, while the destination does not exist yet.
  MakeZip(archive_, {{.name = "a.txt", .content = Repeat(600, 'a')},
                     {.name = "b.bin", .content = Repeat(600, '\0')},
                     {.name = "dir/", .kind = ZipItem::kFolder}});
  {
    Status err = Unzip(archive_, dest_, "1199");
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(ErrorOf(err).text(),
              archive_ + ": unpacked size of 1200 bytes is over the limit of 1199 bytes");
    EXPECT_FALSE(fs::exists(dest_));
  }
  {
    Status err = Unzip(archive_, dest_, "1200");
    ASSERT_TRUE(err.ok()) << ErrorOf(err).text();
    EXPECT_EQ(fs::file_size(dest_ + "/b.bin"), 600u);
  }
  // A setting that is not a plain non-negative number is an error, not zero or no limit, and 12x
  // must not pass as 12.
  for (const std::string bad : {"", "12x", "-1", "big"}) {
    SCOPED_TRACE(bad);
    Status err = Unzip(archive_, dir_ / "other", bad);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(ErrorOf(err).text(), "invalid MaxUnpackedBytes setting: \"" + bad + "\"");
    EXPECT_FALSE(fs::exists(dir_ / "other"));
  }
}

// A header that under-declares its entry does not get around the limit.
TEST_F(UnzipTest, EntryLongerThanItsHeaderSaysFails) {
  MakeZip(archive_, {{.name = "first.txt", .content = "first"},
                     {.name = "bomb.bin", .content = Repeat(1 << 20, '\0')}});
  // The headers now add up to 5 + 100 = 105 bytes, under the limit of 1000, so the check before
  // writing lets the archive through. The real 1 MiB has to be stopped while the entry is read.
  PatchFile(archive_, [](std::string& zip) { DeclareSize(zip, "bomb.bin", 100); });
  Status err = Unzip(archive_, dest_, "1000");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(ErrorOf(err).text(),
            archive_ + ": reading entry bomb.bin: more data than the declared 100 bytes");
  EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(UnzipTest, ArchivesThatCannotBeOpened) {
  MakeZip(archive_, {{.name = "a.txt", .content = Repeat(5000, 'a')},
                     {.name = "b.txt", .content = Repeat(5000, 'b')}});
  std::string whole = ReadFile(archive_);
  // A zip file has its central directory at the end, so the first half holds entry data but no
  // index to open it by.
  WriteFile(dir_ / "truncated.zip", whole.substr(0, whole.size() / 2));
  WriteFile(dir_ / "text.zip", "this is not a zip archive, only text long enough to look");
  const std::vector<std::string> archives = {dir_ / "missing.zip", dir_ / "truncated.zip",
                                             dir_ / "text.zip"};
  for (const auto& a : archives) {
    SCOPED_TRACE(a);
    Status err = Unzip(a, dest_, kDefaultLimit);
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(ErrorOf(err).text().starts_with("open zip archive " + a + ": "))
        << ErrorOf(err).text();
    // The wording of the reason is left open, but there must be one after the prefix.
    EXPECT_GT(ErrorOf(err).text().size(), ("open zip archive " + a + ": ").size());
    EXPECT_FALSE(fs::exists(dest_));
  }
  ExpectTimingLogs(static_cast<int>(archives.size()));
}

TEST_F(UnzipTest, CorruptEntryTakesBackThisCallsWorkOnly) {
  // This file and the folder old exist before the call and must survive it, although the archive
  // also writes into old.
  WriteFile(dest_ + "/keep.txt", "keep");
  fs::create_directories(dest_ + "/old");
  const std::string marker = "CORRUPT-ME:";
  MakeZip(archive_, {{.name = "new/a.txt", .content = "a"},
                     {.name = "new/sub/", .kind = ZipItem::kFolder},
                     {.name = "old/b.txt", .content = "b"},
                     {.name = "old/deeper/c.txt", .content = "c"},
                     {.name = "bad.bin", .content = marker + Repeat(4000, 'x'), .stored = true},
                     {.name = "never.txt", .content = "never"}});
  // The entry is stored without compression, so the marker can be found in the raw bytes.
  PatchFile(archive_, [&](std::string& zip) {
    auto at = zip.find(marker);
    ASSERT_NE(at, std::string::npos);
    // The marker has 11 bytes, so the changed byte is 111 past its start, inside the run of x. XOR
    // with a non-zero value is sure to alter it. The length still fits, which leaves the checksum
    // to catch the damage.
    zip[at + marker.size() + 100] ^= 0x5a;
  });
  Status err = Unzip(archive_, dest_, kDefaultLimit);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(ErrorOf(err).text().starts_with(archive_ + ": reading entry bad.bin: "))
      << ErrorOf(err).text();
  EXPECT_NE(ErrorOf(err).text().find("CRC"), std::string::npos) << ErrorOf(err).text();

  // old stays because it was there before, but b.txt and deeper inside it go, as does all of new.
  std::map<std::string, std::string> expected = {{dest_ + "/keep.txt", "keep"},
                                                 {dest_ + "/old", "<dir>"}};
  EXPECT_EQ(Snapshot(dest_), expected);
  EXPECT_TRUE(fs::exists(archive_));
  ExpectTimingLogs(1);
}

TEST_F(UnzipTest, FullDiskTakesBackThisCallsWork) {
  std::string mount_point = dir_ / "small";
  TmpfsMount small(mount_point, "64k");
  // Mounting needs rights that a test run may lack, so the test is then skipped and not failed.
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.why();
  std::string dest = mount_point + "/svc/v1";
  // The archive lies outside the small mount, so only the unpacked 1 MiB runs into the 64k limit.
  MakeZip(archive_, {{.name = "first.txt", .content = "first"},
                     {.name = "lib/big.bin", .content = Repeat(1 << 20, '\0')}});
  Status err = Unzip(archive_, dest, kDefaultLimit);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(ErrorOf(err).text(), "write " + dest + "/lib/big.bin: no space left on device");
  // svc and v1 were made by the call too, so taking back has to reach up to the mount point.
  EXPECT_TRUE(fs::is_empty(mount_point));
}

TEST_F(UnzipTest, EmptyArchive) {
  // The end-of-central-directory record alone (libzip does not write an archive without entries).
  WriteFile(archive_, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  // Made beforehand so that is_empty has a folder to look at.
  fs::create_directories(dest_);
  Status err = Unzip(archive_, dest_, kDefaultLimit);
  ASSERT_TRUE(err.ok()) << ErrorOf(err).text();
  EXPECT_TRUE(fs::is_empty(dest_));
  ExpectTimingLogs(1);
}

}  // namespace
}  // namespace tarvo::buildinst
