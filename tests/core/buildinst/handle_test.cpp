/*
 * Runs the build handle through listing, downloading, unpacking and deleting, with a local folder,
 * an HTTP mirror and an S3 bucket as the repository. Tests put zip archives under the repository's
 * key layout, point a handle at it and then inspect the version folder below a temporary root. The
 * failure tests falsify sizes, tags, statuses or archives, and check that a failed download leaves
 * no version folder behind. Downloads that are repeated for the same build delete the unpacked one
 * first, so that a later check for a missing folder has a meaning.
 */
#include "core/buildinst/handle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/buildinst/catalogue.h"
#include "core/buildinst/checksum.h"
#include "testutil/mirror_server.h"
#include "testutil/s3rver.h"
#include "testutil/tempdir.h"
#include "testutil/zip_builder.h"

namespace tarvo::buildinst {
namespace {

using tarvo::testing::MakeZip;
using tarvo::testing::MirrorServer;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;
using tarvo::testing::ZipItem;

// For "test", "a-ms" and "v1.0.0" this gives
// "test/builds/a-ms/v1.0.0/darwin/amd64/a-ms_v1.0.0_darwin_amd64.zip". Name and version occur both
// as folders and in the file name, and the two must agree.
std::string Key(const std::string& env, const std::string& name, const std::string& version) {
  return env + "/builds/" + name + "/" + version + "/darwin/amd64/" + name + "_" + version +
         "_darwin_amd64.zip";
}

// The program is named like the archive without ".zip", which is the path GetExePath is expected
// to return. The version is part of its content, so unpacking the wrong build would be noticed.
std::vector<ZipItem> BuildEntries(const std::string& name, const std::string& version) {
  return {{.name = name + "_" + version + "_darwin_amd64",
           .content = "#!/bin/sh\necho " + version + "\n",
           .unix_mode = 0755},
          {.name = "config.json", .content = "{\"Port\": 18555}", .unix_mode = 0644},
          {.name = "docs/", .kind = ZipItem::kFolder},
          {.name = "docs/README.md", .content = "read me"}};
}

// The structure starts zeroed and the result of stat is not checked; a missing file is meant to
// show up as mode 0, which fails the callers' test for execute bits.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class HandleTest : public ::testing::Test {
 protected:
  // Moves the root into the temporary folder and leaves the other settings at their defaults, so
  // downloads and deletions stay away from the real "/Library/Tarvo".
  std::shared_ptr<const build::Settings> Rooted() const {
    build::Settings s;
    s.RootDir = root_.path();
    return std::make_shared<const build::Settings>(std::move(s));
  }
  std::string VersionDir(const std::string& name, const std::string& version) const {
    return root_.path() + "/Library/Tarvo/" + name + "/" + version;
  }
  // Returns void because the ASSERT macros need that to leave a function early.
  void AddBuild(const std::string& env, const std::string& name, const std::string& version) {
    ASSERT_NO_FATAL_FAILURE(MakeZip(repo_ / Key(env, name, version), BuildEntries(name, version)));
  }
  // A version folder holding exactly the unpacked build.
  void ExpectUnpacked(const std::string& name, const std::string& version) {
    std::string dir = VersionDir(name, version);
    std::string bin = dir + "/" + name + "_" + version + "_darwin_amd64";
    EXPECT_EQ(ReadFile(bin), "#!/bin/sh\necho " + version + "\n");
    // Compares the three execute bits alone; the remaining permission bits are not part of what is
    // checked.
    EXPECT_EQ(ModeOf(bin) & 0111, 0111u);
    EXPECT_EQ(ReadFile(dir + "/config.json"), "{\"Port\": 18555}");
    EXPECT_EQ(ReadFile(dir + "/docs/README.md"), "read me");
    // The downloaded archive must not stay beside the files unpacked from it.
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + name + "_" + version + "_darwin_amd64.zip"));
  }

  TempDir root_;
  TempDir repo_;
  // Rooted() reads `root_`, so this member has to be declared after it.
  std::shared_ptr<const build::Settings> settings_ = Rooted();
};

TEST_F(HandleTest, SourceFromConfig) {
  const std::string bucket = build::Settings().AwsDownloadBucket;
  EXPECT_EQ(SourceFromConfig(bucket, ""), "s3://tarvo-builds");
  EXPECT_EQ(SourceFromConfig("other", ""), "s3://other");
  EXPECT_EQ(SourceFromConfig(bucket, "/srv/repo/"), "/srv/repo");
  EXPECT_EQ(SourceFromConfig(bucket, "/srv/repo//"), "/srv/repo/");  // one "/" only
  EXPECT_EQ(SourceFromConfig(bucket, "http://m/b"), "http://m/b");
}

TEST_F(HandleTest, ListsBuildsOfAFolderForThisEnvironment) {
  AddBuild("test", "a-ms", "v1.0.0");
  AddBuild("test", "a-ms", "v1.1.0");
  // The same name and version as a test build, so the environment alone tells them apart. The
  // first listing must leave it out and the second must return nothing else.
  AddBuild("production", "a-ms", "v1.0.0");
  AddBuild("test", "b-ms", "v0.1.0");
  // A build for another platform and a file outside the builds folder. Neither may appear in the
  // listing.
  WriteFile(repo_ / "test/builds/a-ms/v2.0.0/linux/amd64/a.zip", "x");
  WriteFile(repo_ / "test/installer2_darwin", "x");

  // Given with a trailing slash, while the address checked below has a single slash before the
  // key.
  Handle all(settings_, "", "", false, repo_.path() + "/");
  auto every = all.List();
  ASSERT_TRUE(every) << every.error().text();
  std::vector<std::string> seen;
  for (const auto& b : *every) seen.push_back(b.Name + "@" + b.Version);
  EXPECT_EQ(seen, (std::vector<std::string>{"a-ms@v1.0.0", "a-ms@v1.1.0", "b-ms@v0.1.0"}));
  EXPECT_EQ((*every)[0].Url, repo_.path() + "/" + Key("test", "a-ms", "v1.0.0"));

  // The fourth argument selects production, and the empty version leaves the listing open to each
  // version of the service.
  Handle one(Rooted(), "a-ms", "", true, repo_.path());
  auto prod = one.List();
  ASSERT_TRUE(prod);
  ASSERT_EQ(prod->size(), 1u);
  EXPECT_TRUE((*prod)[0].Production);
}

TEST_F(HandleTest, DownloadsFromAFolderAndDeletes) {
  AddBuild("test", "a-ms", "v1.0.0");
  Handle h(settings_, "a-ms", "v1.0.0", false, repo_.path());
  ASSERT_TRUE(h.Download().ok());
  ExpectUnpacked("a-ms", "v1.0.0");
  auto exe = h.GetExePath();
  ASSERT_TRUE(exe) << exe.error().text();
  EXPECT_EQ(*exe, VersionDir("a-ms", "v1.0.0") + "/a-ms_v1.0.0_darwin_amd64");

  // A second version, so that deleting with `true` can be seen to spare the rest of the service
  // folder.
  std::filesystem::create_directories(VersionDir("a-ms", "v0.9.0"));
  ASSERT_TRUE(h.Delete(true).ok());  // only the version folder
  EXPECT_FALSE(std::filesystem::exists(VersionDir("a-ms", "v1.0.0")));
  EXPECT_TRUE(std::filesystem::exists(VersionDir("a-ms", "v0.9.0")));
  // With `false` the whole service folder goes, although the handle names just one version.
  ASSERT_TRUE((Handle(settings_, "a-ms", "v0.9.0", false, repo_.path()).Delete(false)).ok());
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/Library/Tarvo/a-ms"));
}

TEST_F(HandleTest, MissingBuildsAreNotFound) {
  AddBuild("production", "a-ms", "v1.0.0");
  struct Case {
    const char* name;
    const char* version;
  } cases[] = {{"a-ms", "v1.0.0"},  // production only; the handle is for test
               {"a-ms", "1.0.0"},   // exact text
               {"b-ms", "v1.0.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.version);
    Status err = Handle(settings_, c.name, c.version, false, repo_.path()).Download();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(ErrorOf(err).text(), "build zip was not found");
    // Even the service folder must be missing: a failed lookup may not leave an empty folder
    // behind.
    EXPECT_FALSE(std::filesystem::exists(root_.path() + "/Library/Tarvo/" + c.name));
  }
}

TEST_F(HandleTest, ABrokenArchiveLeavesNoVersionFolder) {
  std::string good = repo_ / "good.zip";
  ASSERT_NO_FATAL_FAILURE(MakeZip(good, BuildEntries("a-ms", "v1.0.0")));
  std::string bytes = ReadFile(good);
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"truncated", bytes.substr(0, bytes.size() / 2)},
      {"not a zip", "plain text"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(repo_ / Key("test", "a-ms", "v1.0.0"), c.content);
    Status err = Handle(settings_, "a-ms", "v1.0.0", false, repo_.path()).Download();
    EXPECT_FALSE(err.ok());
    EXPECT_FALSE(std::filesystem::exists(VersionDir("a-ms", "v1.0.0")));
  }
  // An existing version folder keeps what it had; the archive goes.
  std::filesystem::create_directories(VersionDir("a-ms", "v1.0.0"));
  WriteFile(VersionDir("a-ms", "v1.0.0") + "/config.json", "kept");
  // The repository still holds the empty file from the last case, so this download fails too. This
  // time the version folder was there beforehand, so cleaning up may remove the archive but not
  // the folder.
  EXPECT_FALSE((Handle(settings_, "a-ms", "v1.0.0", false, repo_.path()).Download()).ok());
  EXPECT_EQ(ReadFile(VersionDir("a-ms", "v1.0.0") + "/config.json"), "kept");
  EXPECT_FALSE(
      std::filesystem::exists(VersionDir("a-ms", "v1.0.0") + "/a-ms_v1.0.0_darwin_amd64.zip"));
}

TEST_F(HandleTest, DownloadsFromAMirrorAndChecksTheListing) {
  AddBuild("test", "a-ms", "v1.0.0");
  MirrorServer mirror(repo_.path());
  Handle h(settings_, "a-ms", "v1.0.0", false, mirror.url());
  ASSERT_TRUE(h.Download().ok());
  ExpectUnpacked("a-ms", "v1.0.0");
  // Clears the unpacked build, so that the checks in the loop below can tell whether a failed
  // download left a folder.
  ASSERT_TRUE(h.Delete(false).ok());

  std::string key = Key("test", "a-ms", "v1.0.0");
  auto size = std::filesystem::file_size(repo_ / key);
  struct Case {
    const char* what;
    std::function<void()> lie;
    const char* says;
  } cases[] = {
      {"size", [&] { mirror.SetSize(key, size + 1); }, "bytes downloaded, the listing says"},
      {"tag", [&] { mirror.SetEtag(key, "\"0123456789abcdef0123456789abcdef\""); },
       "differs from the listed 0123456789abcdef0123456789abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both values are reset before each lie, so exactly one of them is wrong and the message can
    // be matched to it.
    mirror.SetEtag(key, "");  // unchecked
    mirror.SetSize(key, size);
    c.lie();
    Status err = h.Download();
    ASSERT_FALSE(err.ok());
    EXPECT_NE(ErrorOf(err).text().find("build verification failed for " + mirror.url() + "/" + key),
              std::string::npos)
        << ErrorOf(err).text();
    EXPECT_NE(ErrorOf(err).text().find(c.says), std::string::npos) << ErrorOf(err).text();
    EXPECT_NE(ErrorOf(err).text().find("the downloaded file was removed"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(VersionDir("a-ms", "v1.0.0")));
  }
}

TEST_F(HandleTest, TagsThatAreNotChecksumsOnlyCheckTheSize) {
  AddBuild("test", "a-ms", "v1.0.0");
  MirrorServer mirror(repo_.path());
  std::string key = Key("test", "a-ms", "v1.0.0");
  // The second tag has the multipart form but claims 3 parts, while this small archive makes a
  // single 8 MiB part. It cannot have been computed with that part size, so a mismatch proves
  // nothing and the download must succeed.
  for (const char* tag : {"\"opaque-tag\"", "\"0123456789abcdef0123456789abcdef-3\"", ""}) {
    SCOPED_TRACE(tag);
    mirror.SetEtag(key, tag);
    Handle h(settings_, "a-ms", "v1.0.0", false, mirror.url());
    ASSERT_TRUE(h.Download().ok());
    ExpectUnpacked("a-ms", "v1.0.0");
    ASSERT_TRUE(h.Delete(false).ok());
  }
}

TEST_F(HandleTest, MultipartTagsOfLargeBuildsAreChecked) {
  std::string key = Key("test", "big-ms", "v1.0.0");
  // Stored, not compressed: the archive spans three 8 MiB parts.
  std::string payload(20 << 20, '\0');
  // The payload is 20971520 bytes. Two parts of 8388608 leave 4194304 bytes plus the zip headers
  // for the third, so the true tag ends in "-3".
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_NO_FATAL_FAILURE(MakeZip(repo_ / key, {{.name = "big-ms_v1.0.0_darwin_amd64",
                                                 .content = payload,
                                                 .unix_mode = 0755,
                                                 .stored = true}}));
  MirrorServer mirror(repo_.path());
  Handle h(settings_, "big-ms", "v1.0.0", false, mirror.url());
  ASSERT_TRUE(h.Download().ok());  // the mirror lists the true multipart tag
  ASSERT_TRUE(h.Delete(false).ok());

  auto tag = GetS3MultipartMD5Sum(repo_ / key);
  ASSERT_TRUE(tag);
  // Replaces the 32 hex digits and keeps the "-3". With the right count the tag is comparable, so
  // the wrong digest must be reported and not passed over as an opaque tag.
  std::string wrong = "ffffffffffffffffffffffffffffffff" + tag->substr(32);
  mirror.SetEtag(key, "\"" + wrong + "\"");
  Status err = h.Download();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(ErrorOf(err).text().find("checksum " + *tag + " differs from the listed " + wrong),
            std::string::npos)
      << ErrorOf(err).text();
  EXPECT_FALSE(std::filesystem::exists(VersionDir("big-ms", "v1.0.0")));
}

TEST_F(HandleTest, NamesThatAreNotPlainNeverReachTheDisk) {
  MirrorServer mirror(repo_.path());
  // The listing offers a key that fits the name "..", so the refusal has to come from the check of
  // the name and not from a build that was not found.
  mirror.SetListingBody(
      "<L><Contents><Key>test/builds/../v1.0.0/darwin/amd64/x.zip</Key></Contents></L>");
  Status err = Handle(settings_, "..", "v1.0.0", false, mirror.url()).Download();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(ErrorOf(err).text(), "invalid service name \"..\"");
  // Joined to the service root, these would lead to the folder above it, to a nested path and to
  // the service root itself.
  for (const char* name : {"..", "a/b", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE((Handle(settings_, name, "v1", false, mirror.url()).Delete(false)).ok());
  }
  EXPECT_TRUE(std::filesystem::exists(root_.path()));
}

TEST_F(HandleTest, MirrorFailures) {
  AddBuild("test", "a-ms", "v1.0.0");
  MirrorServer mirror(repo_.path());
  std::string key = Key("test", "a-ms", "v1.0.0");
  // The listing still works here and just the archive request fails. The three statuses give the
  // same error, so a caller cannot tell them apart by the text.
  for (int code : {403, 404, 500}) {
    SCOPED_TRACE(code);
    mirror.SetStatus("/bucket/" + key, code);
    Status err = Handle(settings_, "a-ms", "v1.0.0", false, mirror.url()).Download();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(ErrorOf(err).text(), "no such build");
    EXPECT_FALSE(std::filesystem::exists(VersionDir("a-ms", "v1.0.0")));
  }
  // Status 0 returns the path to normal answers, so the next step fails because of the listing
  // alone.
  mirror.SetStatus("/bucket/" + key, 0);

  // The listing itself.
  mirror.SetStatus("/bucket", 500);
  auto list = Handle(settings_, "", "", false, mirror.url()).List();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "unable to request build list");
  mirror.SetStatus("/bucket", 0);
  // The request now succeeds but the body cannot be parsed, which must give a different error from
  // a failed request.
  mirror.SetListingBody("this is not a listing");
  list = Handle(settings_, "", "", false, mirror.url()).List();
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().text().find("XML"), std::string::npos) << list.error().text();
}

TEST_F(HandleTest, AHangingMirrorIsLeftWhenTheContextEnds) {
  AddBuild("test", "a-ms", "v1.0.0");
  MirrorServer mirror(repo_.path());
  std::string key = Key("test", "a-ms", "v1.0.0");
  mirror.SetHang("/bucket/" + key);
  // The archive request hangs while the listing is answered, so it is this 300 ms limit that ends
  // the download. The error text is left open; what counts is that the call returns and leaves no
  // folder.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  Status err = Handle(settings_, "a-ms", "v1.0.0", false, mirror.url()).Download(ctx);
  cancel();
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(std::filesystem::exists(VersionDir("a-ms", "v1.0.0")));
  mirror.SetHang("/bucket/" + key, false);
}

TEST_F(HandleTest, ListingCacheServesOneServiceAndRefreshesForAll) {
  AddBuild("test", "a-ms", "v1.0.0");
  MirrorServer mirror(repo_.path());
  auto cache = std::make_shared<ListingCache>();
  ASSERT_TRUE(Handle(settings_, "", "", false, mirror.url(), cache).List());
  EXPECT_EQ(mirror.RequestCount("/bucket"), 1);
  // Added after the cache was filled, so the size of a result shows its source: 1 build from the
  // cache, 2 from a new listing.
  AddBuild("test", "a-ms", "v1.1.0");
  auto one = Handle(settings_, "a-ms", "", false, mirror.url(), cache).List();  // from the cache
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_EQ(mirror.RequestCount("/bucket"), 1);
  // A failed refresh leaves the cache as it was.
  mirror.SetStatus("/bucket", 500);
  // An empty name asks for all services and goes to the mirror again. The failed request still
  // counts, which makes it the second one.
  EXPECT_FALSE(Handle(settings_, "", "", false, mirror.url(), cache).List());
  mirror.SetStatus("/bucket", 0);
  one = Handle(settings_, "a-ms", "", false, mirror.url(), cache).List();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto all =
      Handle(settings_, "", "", false, mirror.url(), cache).List();  // reads the repository again
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  // The first fill, the failed refresh and the last refresh make three. The two lookups of a
  // single service added none.
  EXPECT_EQ(mirror.RequestCount("/bucket"), 3);
}

class HandleS3Test : public tarvo::testing::S3rverTest {
 protected:
  std::vector<std::string> Buckets() const override { return {"tarvo-builds"}; }
  void SetUp() override {
    S3rverTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it must be
    // checked here before the server's endpoint is used.
    if (IsSkipped() || HasFatalFailure()) return;
    build::Settings s;
    s.RootDir = root_.path();
    // Sends the S3 client to the local test server, with the credentials that server defines.
    s.AwsEndpoint = s3_.endpoint();
    s.AwsAccessKeyId = tarvo::testing::S3rver::kAccessKeyId;
    s.AwsSecretAccessKey = tarvo::testing::S3rver::kSecretAccessKey;
    settings_ = std::make_shared<const build::Settings>(s);
  }

  TempDir root_;
  TempDir scratch_;
  std::shared_ptr<const build::Settings> settings_;
};

TEST_F(HandleS3Test, ListsDownloadsAndVerifiesFromTheBucket) {
  for (const char* v : {"v1.0.0", "v1.1.0"}) {
    std::string zip = scratch_ / (std::string(v) + ".zip");
    ASSERT_NO_FATAL_FAILURE(MakeZip(zip, BuildEntries("a-ms", v)));
    ASSERT_TRUE(s3_.Put("tarvo-builds", Key("test", "a-ms", v), ReadFile(zip)));
  }
  // The content is no archive, which does not matter because this object is not downloaded. It
  // would appear as a third entry if the environment were ignored.
  ASSERT_TRUE(s3_.Put("tarvo-builds", Key("production", "a-ms", "v9.0.0"), "x"));

  Handle all(settings_, "", "", false, "");  // the default bucket
  auto list = all.List();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);  // only the "test" prefix was listed
  EXPECT_EQ((*list)[0].Url, "s3://tarvo-builds/" + Key("test", "a-ms", "v1.0.0"));
  auto raw = GetBucketList(*settings_, "s3://tarvo-builds", false, false, nullptr);
  ASSERT_TRUE(raw);
  // The size is carried as decimal text, hence the conversion before comparing.
  EXPECT_EQ((*raw)[0].Size, std::to_string(ReadFile(scratch_ / "v1.0.0.zip").size()));
  // Twenty characters means whole seconds in UTC; a fraction such as ".000" would make the text
  // longer.
  EXPECT_EQ((*raw)[0].LastModified.size(), 20u);  // 2026-01-02T03:04:05Z
  EXPECT_EQ((*raw)[0].LastModified.back(), 'Z');

  // A trailing slash on the bucket address must not become part of the bucket name.
  Handle h(settings_, "a-ms", "v1.1.0", false, "s3://tarvo-builds/");
  ASSERT_TRUE(h.Download().ok());
  std::string dir = root_.path() + "/Library/Tarvo/a-ms/v1.1.0";
  EXPECT_EQ(ReadFile(dir + "/config.json"), "{\"Port\": 18555}");
  EXPECT_EQ(ModeOf(dir + "/a-ms_v1.1.0_darwin_amd64") & 0111, 0111u);
}

TEST_F(HandleS3Test, BucketErrors) {
  auto wrong = GetBucketList(*settings_, "s3://no-such-bucket", false, true, nullptr);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().text().starts_with("failed to list objects: ")) << wrong.error().text();
  // A path after the bucket name is taken as part of the name.
  auto pathy = GetBucketList(*settings_, "s3://tarvo-builds/folder", false, true, nullptr);
  ASSERT_FALSE(pathy);
  EXPECT_TRUE(pathy.error().text().starts_with("failed to list objects: "));

  // A copy in which just the access key is blank. The error must then come from creating the
  // session, with a different prefix from the listing failures above.
  build::Settings no_credentials = *settings_;
  no_credentials.AwsAccessKeyId = "";
  auto session = GetBucketList(no_credentials, "s3://tarvo-builds", false, true, nullptr);
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().text().starts_with("creating AWS session error: "));
}

}  // namespace
}  // namespace tarvo::buildinst
