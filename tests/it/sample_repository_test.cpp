// The sample build repository that the build makes (build/sample-repository): its layout, the
// content of every archive, a build that really runs once unpacked, and that making it again
// gives the same archives and replaces the folder whole.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "test_paths.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace tarvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the finished repository against a table of services and versions, from which the expected
// keys, file names and ports are derived. The archives are read in memory with libzip for their
// content and modes, and two of them are also unpacked with unzip and started. The last test runs
// the repository script into a temporary folder and compares every file with the built one. The
// repository, the sample service and the daemon have to be built before these tests run.
const std::string kRepository = std::string(TARVO_BUILD_DIR) + "/sample-repository";
const std::string kSampleServiceBin = std::string(TARVO_BUILD_DIR) + "/sample-service";

// One service with its versions in each environment; port is the number that config.json must hold
// in every one of its builds.
struct ServiceBuilds {
  std::string name;
  int port;
  std::vector<std::string> test_versions;
  std::vector<std::string> production_versions;
};

// The table gives 11 builds: 4 and 3 of sample-ms, 2 and 2 of companion-ms. v2.0.0 of sample-ms is
// in the test environment only. A version added to the repository has to be added here too,
// because the listing is compared exactly.
const std::vector<ServiceBuilds> kServices = {
    {"sample-ms", 18101, {"v1.0.0", "v1.1.0", "v1.2.0", "v2.0.0"}, {"v1.0.0", "v1.1.0", "v1.2.0"}},
    {"companion-ms", 18102, {"v0.9.0", "v1.0.0"}, {"v0.9.0", "v1.0.0"}},
};

// Entries the catalogue drops, each unlike a build of this workstation in one element.
const std::vector<std::string> kDroppedEntries = {
    "test/builds/sample-ms/v1.0.0/linux/amd64/sample-ms_v1.0.0_linux_amd64.zip",
    "test/builds/sample-ms/v1.0.0/darwin/arm64/sample-ms_v1.0.0_darwin_arm64.zip",
    "test/builds/sample-ms/v1.3.0-beta/darwin/amd64/sample-ms_v1.3.0-beta_darwin_amd64.zip",
    "test/drivers/sample-driver/v1.0.0/darwin/amd64/sample-driver_v1.0.0_darwin_amd64.zip",
    "test/builds/sample-ms/v1.1.0/darwin/amd64/NOTES.txt",
};

struct Build {
  std::string key;
  // Points into kServices, which is constant and lives as long as the program, so the pointer
  // stays valid.
  const ServiceBuilds* service;
  std::string version;
};

std::vector<Build> AllBuilds() {
  std::vector<Build> out;
  for (const auto& s : kServices) {
    // Pairs each environment's folder name with a pointer to its version list, so the lists are
    // not copied.
    for (const auto& [env, versions] :
         {std::pair{"test", &s.test_versions}, std::pair{"production", &s.production_versions}}) {
      for (const auto& v : *versions) {
        // For test, sample-ms and v1.0.0 the key is
        // test/builds/sample-ms/v1.0.0/darwin/amd64/sample-ms_v1.0.0_darwin_amd64.zip; name and
        // version appear both in the folders and in the file name.
        out.push_back({fmt::format("{}/builds/{}/{}/darwin/amd64/{}_{}_darwin_amd64.zip", env,
                                   s.name, v, s.name, v),
                       &s, v});
      }
    }
  }
  return out;
}

// Relative paths of every file below `root`, sorted.
std::vector<std::string> FilesBelow(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).generic_string());
  }
  // Directory iteration has no fixed order, so lists can be compared only after sorting.
  std::sort(out.begin(), out.end());
  return out;
}

struct Entry {
  std::string content;
  mode_t mode = 0;  // the Unix mode the archive records (type and permission bits)
};

// Every entry of a zip archive, read with libzip; nullopt when it cannot be opened.
std::optional<std::map<std::string, Entry>> ReadZip(const std::string& path) {
  int err = 0;
  // The archive is only read, so zip_discard, which writes nothing back, is the right release on
  // every return path.
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(zip_open(path.c_str(), ZIP_RDONLY, &err),
                                                    &zip_discard);
  if (!za) return std::nullopt;
  std::map<std::string, Entry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za.get(), 0); ++i) {
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
    zip_stat_t st;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (name == nullptr || zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        zip_file_get_external_attributes(za.get(), static_cast<zip_uint64_t>(i), 0, &opsys,
                                         &attributes) != 0) {
      return std::nullopt;
    }
    Entry entry;
    // Unix archives keep the mode in the upper 16 bits: 0x81ED0000 >> 16 is 0x81ED, octal 100755,
    // a regular file with mode 755. For another system the mode stays 0, and the regular-file
    // check then fails.
    if (opsys == ZIP_OPSYS_UNIX) entry.mode = static_cast<mode_t>(attributes >> 16);
    // st.size is the uncompressed size, so one read can take the whole entry.
    entry.content.resize(st.size);
    zip_file_t* f = zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr) return std::nullopt;
    zip_int64_t n = zip_fread(f, entry.content.data(), st.size);
    zip_fclose(f);
    // A short read and the -1 of a failed one both differ from the size, so either makes the whole
    // archive unreadable. The entry is closed before this check so that it is released in both
    // cases.
    if (n != static_cast<zip_int64_t>(st.size)) return std::nullopt;
    out[name] = std::move(entry);
  }
  return out;
}

struct Ran {
  // Stays -1 when the shell could not be started, and is -1 too when it did not exit normally.
  int status = -1;
  std::string output;
};

// Runs a shell command line; its status and its output (both streams).
Ran Shell(const std::string& command) {
  Ran r;
  // The redirection joins the error stream to the pipe, so a failed assertion can print the
  // command's messages.
  std::string line = command + " 2>&1";
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  // pclose gives a wait status, not an exit code; a command that ends with exit 3 is reported as 3
  // only after this decoding.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Keeps spaces and shell characters literal; s itself must not contain a single quote.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

TEST(SampleRepositoryTest, HoldsTheBuildsTheInstallerFilesAndTheDroppedEntries) {
  ASSERT_TRUE(fs::is_directory(kRepository)) << "build the sample_repository target";
  // The two installer files, the 11 builds and the 5 dropped entries make 18 files; one more or
  // one fewer in the repository fails the comparison.
  std::vector<std::string> want = {"production/installer2_darwin", "test/installer2_darwin"};
  for (const auto& b : AllBuilds()) want.push_back(b.key);
  want.insert(want.end(), kDroppedEntries.begin(), kDroppedEntries.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(FilesBelow(kRepository), want);
}

TEST(SampleRepositoryTest, InstallerFilesAreTheBuiltDaemon) {
  const std::string daemon = ReadFile(TARVO_INSTALLER_BIN);
  ASSERT_FALSE(daemon.empty());
  for (const std::string env : {"test", "production"}) {
    SCOPED_TRACE(env);
    const std::string path = kRepository + "/" + env + "/installer2_darwin";
    // A plain comparison inside EXPECT_TRUE keeps two whole binaries out of the failure message.
    EXPECT_TRUE(ReadFile(path) == daemon) << path << " is not a copy of the daemon";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
}

TEST(SampleRepositoryTest, EveryBuildHoldsItsBinaryConfigAndDocuments) {
  const std::string service_binary = ReadFile(kSampleServiceBin);
  ASSERT_FALSE(service_binary.empty());
  for (const Build& b : AllBuilds()) {
    SCOPED_TRACE(b.key);
    auto entries = ReadZip(kRepository + "/" + b.key);
    ASSERT_TRUE(entries) << "not a readable zip archive";
    const std::string binary = fmt::format("{}_{}_darwin_amd64", b.service->name, b.version);
    std::vector<std::string> names;
    // The map yields names in sorted order, so the expected list is sorted as well. The binary's
    // place varies: companion-ms_... comes before config.json, sample-ms_... after it.
    for (const auto& [name, entry] : *entries) names.push_back(name);
    std::vector<std::string> want = {"DESCRIPTION.md", "README.md", binary, "config.json"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    // The check above does not stop the test, so a build with a wrong number of entries is left
    // here, before the lookups by name.
    if (names.size() != 4) continue;

    const Entry& bin = entries->at(binary);
    EXPECT_TRUE(S_ISREG(bin.mode)) << std::oct << bin.mode;
    EXPECT_EQ(bin.mode & 0777, 0755u) << std::oct << bin.mode;
    EXPECT_TRUE(bin.content == service_binary) << "the binary is not the sample service";

    // With exceptions off, broken JSON gives a discarded value, which is no object and so fails
    // the next assertion instead of throwing.
    auto config = nlohmann::json::parse(entries->at("config.json").content, nullptr, false);
    ASSERT_TRUE(config.is_object());
    EXPECT_EQ(config.value("Port", 0), b.service->port);
    EXPECT_GT(config.size(), 1u) << "only a port";

    for (const std::string doc : {"README.md", "DESCRIPTION.md"}) {
      SCOPED_TRACE(doc);
      const std::string& text = entries->at(doc).content;
      EXPECT_NE(text.find(b.service->name), std::string::npos) << text;
      EXPECT_NE(text.find(b.version), std::string::npos) << text;
      // A leftover placeholder would mean that the document template was copied without its
      // version filled in.
      EXPECT_EQ(text.find("@VERSION@"), std::string::npos) << text;
      EXPECT_EQ(entries->at(doc).mode & 0777, 0644u);
    }
  }
}

// The builds of both services, unpacked as the daemon lays them out (service/version folder),
// start and answer their health check with the version of their folder. The port is moved to
// a free one so that a service already running on its fixed port cannot get in the way.
TEST(SampleRepositoryTest, UnpackedBuildStartsAndAnswersItsHealthCheck) {
  struct Case {
    std::string key, name, version;
  };
  const std::vector<Case> cases = {
      {"test/builds/sample-ms/v2.0.0/darwin/amd64/sample-ms_v2.0.0_darwin_amd64.zip", "sample-ms",
       "v2.0.0"},
      {"production/builds/companion-ms/v0.9.0/darwin/amd64/companion-ms_v0.9.0_darwin_amd64.zip",
       "companion-ms", "v0.9.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    TempDir root;
    const std::string dir = root / (c.name + "/" + c.version);
    fs::create_directories(dir);
    // unzip also restores the recorded modes, which the stat below confirms; without the execute
    // bit the service could not be started.
    Ran unzip = Shell("unzip -q " + Quote(kRepository + "/" + c.key) + " -d " + Quote(dir));
    ASSERT_EQ(unzip.status, 0) << unzip.output;

    const std::string binary = dir + "/" + c.name + "_" + c.version + "_darwin_amd64";
    struct stat st {};
    ASSERT_EQ(::stat(binary.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    auto config = nlohmann::json::parse(ReadFile(dir + "/config.json"));
    const int port = FreeLoopbackPort();
    // Only the port is replaced in the parsed configuration; the other settings of the build are
    // written back with it.
    config["Port"] = port;
    WriteFile(dir + "/config.json", config.dump(2));

    ChildProcess service(binary, {}, dir, {{"SAMPLE_SERVICE_VERSION", ""}});
    ASSERT_TRUE(WaitForPort(port, 15s)) << service.Stdout() << service.Stderr();
    std::string answer =
        HttpExchange(port, "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find(fmt::format(R"("version":"{}")", c.version)), std::string::npos)
        << answer;
    service.Signal(SIGTERM);
    // The service has to end by itself with code 0 within ten seconds of SIGTERM.
    EXPECT_EQ(service.Wait(10s), std::optional<int>(0)) << service.Stderr();
  }
}

// Making the repository again from the same inputs gives byte-identical archives, and the new
// repository replaces an old folder whole, leaving no work folder beside it.
TEST(SampleRepositoryTest, MakingItAgainGivesTheSameArchivesAndReplacesTheFolder) {
  TempDir out;
  const std::string target = out / "repo";
  // A file that no new repository contains; if the old folder were merged instead of replaced, it
  // would appear in the listing below.
  WriteFile(target + "/stale/leftover.txt", "from an older repository");
  Ran made = Shell(fmt::format("bash {} {} {} {} {}", Quote(TARVO_SAMPLE_REPOSITORY_SCRIPT),
                               Quote(kSampleServiceBin), Quote(TARVO_INSTALLER_BIN),
                               Quote(TARVO_SAMPLE_REPOSITORY_DOCS), Quote(target)));
  ASSERT_EQ(made.status, 0) << made.output;

  // The equal listings show that nothing is missing or left over; the loop then compares contents,
  // including the installer files and the dropped entries.
  EXPECT_EQ(FilesBelow(target), FilesBelow(kRepository));
  for (const std::string& file : FilesBelow(kRepository)) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(ReadFile(target + "/" + file) == ReadFile(kRepository + "/" + file));
  }
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(out.path())) {
    beside.push_back(e.path().filename().string());
  }
  // Lists the parent folder, where a work folder that was not removed would stand next to repo.
  EXPECT_EQ(beside, std::vector<std::string>{"repo"});
}

}  // namespace
}  // namespace tarvo::testing
