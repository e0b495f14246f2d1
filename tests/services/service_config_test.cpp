/*
 * Checks how a service's config.json is validated, saved and read back, and how its port is moved
 * when something else listens on it. The free functions come first, then the same behaviour
 * through `InstallerService` over a temporary root, where `checkMsPort` shows port search and file
 * rewriting together. Ports are taken by real loopback listeners: `FindQuietWindow` picks a base
 * port, the tables name offsets from it, and `HoldAll` occupies them for as long as its result
 * lives. File checks compare whole texts, so layout and member order count as well as values.
 */
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <vector>

#include "config/installer_config.h"
#include "core/platform/platform.h"
#include "lib/core/build/build.h"
#include "services/installer_service.h"
#include "services/ports.h"
#include "testutil/tempdir.h"

namespace tarvo::services {
namespace {

using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

// A TCP listener on 127.0.0.1 that holds its port until it is destroyed.
class PortHolder {
 public:
  // Never throws on a port it cannot get; the outcome is in `ok()`, which callers must check
  // before they rely on the port being taken.
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // SO_REUSEADDR lets a port be bound while old connections on it linger in TIME_WAIT. A port
    // with a live listener on the same address is still refused.
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The cast keeps 16 bits, so 65536 would become 0 and bind a random port; callers must pass a
    // port in range.
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // True only when all three calls succeed. Listening matters as well as binding: on Linux a
    // second socket with SO_REUSEADDR may bind a port that is bound but has no listener.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_, 1) == 0;
  }
  ~PortHolder() {
    // Tests the descriptor and not `ok_`, because a socket whose bind failed is still open and
    // must be closed.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, which is why holders are passed around by
  // `unique_ptr`.
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool ok() const { return ok_; }

 private:
  // Owned; -1 when the socket could not be created.
  int fd_;
  bool ok_ = false;
};

// Holds every port of `ports`; empty when one of them cannot be held.
std::vector<std::unique_ptr<PortHolder>> HoldAll(const std::vector<int>& ports) {
  // Owns the listeners: the ports are free again once the returned vector is destroyed.
  std::vector<std::unique_ptr<PortHolder>> held;
  for (int p : ports) {
    held.push_back(std::make_unique<PortHolder>(p));
    // Returning early also releases the ports already held. An empty result is normal for an empty
    // list, so callers compare its size with that of their list.
    if (!held.back()->ok()) return {};
  }
  return held;
}

// The offsets of the window above a port: 0, 1 and 100..149.
std::vector<int> WindowOffsets() {
  // Offset 0 is the configured port and 100..149 are the candidates `GetFreePort` tries. Offset 1
  // is there because a test needs p + 1 to be free and still not chosen.
  std::vector<int> offsets{0, 1};
  for (int o = 100; o < 150; ++o) offsets.push_back(o);
  return offsets;
}

// A base port below the system's range of ephemeral ports whose whole window is free now, so
// that the test decides alone which of its ports are taken. 0 when none is found.
int FindQuietWindow() {
  // The step of 397 is wider than a window, so no two tries share a port. The last base is 20000 +
  // 30 * 397 = 31910, whose window ends at 32059, below 32768 where Linux's default ephemeral
  // range begins.
  for (int p = 20000; p < 32000; p += 397) {
    std::vector<int> ports;
    for (int o : WindowOffsets()) ports.push_back(p + o);
    // The temporary vector dies with the condition, so the ports are free again when p is
    // returned. Nothing reserves them after that.
    if (!HoldAll(ports).empty()) return p;
  }
  return 0;
}

// Three checks in order: the text must parse as a whole, so `{"a":1} x` fails; then it must be an
// object; then it must have a member. `null` counts as an empty configuration and not as a wrong
// structure, while a member whose value is null is enough content.
TEST(ValidateConfigDataTest, Table) {
  struct Case {
    std::string data;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", "this is not JSON format"},
      {"{", "this is not JSON format"},
      {"config", "this is not JSON format"},
      {R"({"a":1} x)", "this is not JSON format"},
      {"[]", "wrong structure of data"},
      {R"([{"a":1}])", "wrong structure of data"},
      {R"("text")", "wrong structure of data"},
      {"42", "wrong structure of data"},
      {"true", "wrong structure of data"},
      {"false", "wrong structure of data"},
      {"{}", "config is empty"},
      {" { \n } ", "config is empty"},
      {"null", "config is empty"},
      {R"({"a":1})", ""},
      {R"({"a":null})", ""},
      {R"({"Port":8080,"nested":{"b":[1,2]}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Status e = ValidateConfigData(c.data);
    // An accepted text has an empty error text, so one comparison serves both outcomes.
    EXPECT_EQ(ErrorOf(e).text(), c.error);
  }
}

TEST(IsPortFreeTest, HeldPortsAreTakenAndPortZeroIsFree) {
  const int p = FindQuietWindow();
  ASSERT_NE(p, 0) << "no free loopback ports to test with";
  EXPECT_TRUE(IsPortFree(p));
  {
    // The inner block ends the holder's life and closes the listener, which makes the port free
    // for the check after it.
    PortHolder holder(p);
    ASSERT_TRUE(holder.ok());
    EXPECT_FALSE(IsPortFree(p));
  }
  EXPECT_TRUE(IsPortFree(p));  // the probe itself holds nothing
  // Binding port 0 asks the system for any free port, so it counts as free.
  EXPECT_TRUE(IsPortFree(0));
  EXPECT_FALSE(IsPortFree(-1));
  // Cut to 16 bits this would be port 0 and look free, so the range has to be checked before the
  // probe.
  EXPECT_FALSE(IsPortFree(65536));
}

// The configured port is returned when free; otherwise the first free one of p + 100 to p + 149.
// With p and p + 100 taken the answer is p + 101.
TEST(GetFreePortTest, WindowAboveTheConfiguredPort) {
  const int p = FindQuietWindow();
  ASSERT_NE(p, 0) << "no free loopback ports to test with";
  // Half open: range(100, 149) leaves 149 as the only free candidate, range(100, 150) leaves none.
  auto range = [](int from, int to) {
    std::vector<int> v;
    for (int o = from; o < to; ++o) v.push_back(o);
    return v;
  };
  // Adds the configured port itself, without which the search would end at p.
  auto with_zero = [](std::vector<int> v) {
    v.insert(v.begin(), 0);
    return v;
  };
  struct Case {
    std::string name;
    std::vector<int> taken;  // offsets from p
    int expected;            // offset from p; -1: no free port
  } cases[] = {
      {"configured port free", {}, 0},
      {"configured port taken", {0}, 100},
      {"first candidate taken too", {0, 100}, 101},
      {"only the last candidate free", with_zero(range(100, 149)), 149},
      // p+1 is free but below the window: never tried.
      {"whole window taken", with_zero(range(100, 150)), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> ports;
    for (int o : c.taken) ports.push_back(p + o);
    // Must stay alive until `GetFreePort` has returned, or the ports would be free again.
    auto held = HoldAll(ports);
    // `HoldAll` gives nothing when one port fails; this stops a case from running with fewer ports
    // taken than it names.
    ASSERT_EQ(held.size(), ports.size());
    auto got = GetFreePort(p);
    if (c.expected < 0) {
      ASSERT_FALSE(got);
      // The message names p + 150, one past the last candidate.
      EXPECT_EQ(got.error().text(),
                fmt::format("no free port found in range: {} - {}", p, p + 150));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, p + c.expected);
    }
  }
  // Port 0 passes the free check and comes back unchanged; -1 stands for an error here and would
  // fail the comparison.
  EXPECT_EQ(GetFreePort(0).value_or(-1), 0);
}

TEST(GetFreePortTest, WindowPastTheLastPortIsEmpty) {
  // A taken port whose window would begin past 65535: the check fails at once.
  std::unique_ptr<PortHolder> held;
  int p = 0;
  // 65436 is the first port whose window starts out of range: 65436 + 100 = 65536. Some ports up
  // here may be in use, so the loop goes on until one can be held.
  for (int q = 65436; q < 65535 && p == 0; ++q) {
    auto h = std::make_unique<PortHolder>(q);
    // Moving the holder out keeps the port taken after this iteration; a holder that failed is
    // closed at the end of it.
    if (h->ok()) held = std::move(h), p = q;
  }
  ASSERT_NE(p, 0) << "no free loopback port near the top";
  auto got = GetFreePort(p);
  ASSERT_FALSE(got);
  // The upper end in the message is capped at 65535 instead of p + 150.
  EXPECT_EQ(got.error().text(), fmt::format("no free port found in range: {} - 65535", p));
}

class UpdatePortTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_ / "config.json"; }
  // Counts what lies in the folder, so that a temporary file left by a rewrite shows up as a
  // second entry.
  int Entries() const {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_.path())) (void)e, ++n;
    return n;
  }
  TempDir dir_;
};

TEST_F(UpdatePortTest, RewritesAsGoIndentedEncoderDoes) {
  struct Case {
    std::string name, before, after;
  } cases[] = {
      {"sorted members, values kept apart from layout, HTML escaped, final line feed",
       R"({"name":"a<b>&c","Port":8080,"nested":{"z":[1,2,{}],"a":[]},"float":1.0,)"
       R"("exp":1E3,"esc":"\u00e9\/\"","empty":{},"a&b":true,"nil":null})",
       "{\n"
       "    \"Port\": 8180,\n"
       "    \"a\\u0026b\": true,\n"
       "    \"empty\": {},\n"
       "    \"esc\": \"\\u00e9\\/\\\"\",\n"
       "    \"exp\": 1E3,\n"
       "    \"float\": 1.0,\n"
       "    \"name\": \"a\\u003cb\\u003e\\u0026c\",\n"
       "    \"nested\": {\n"
       "        \"z\": [\n"
       "            1,\n"
       "            2,\n"
       "            {}\n"
       "        ],\n"
       "        \"a\": []\n"
       "    },\n"
       "    \"nil\": null\n"
       "}\n"},
      {"lower-case member gets the value under its own name", R"({"port": "8080", "a": 1})",
       "{\n    \"a\": 1,\n    \"port\": 8180\n}\n"},
      {"both names: only Port changes", R"({"port":1,"Port":2})",
       "{\n    \"Port\": 8180,\n    \"port\": 1\n}\n"},
      {"a repeated member: the last one counts", R"({"x":1,"Port":7,"x":2})",
       "{\n    \"Port\": 8180,\n    \"x\": 2\n}\n"},
      {"shortened file holds exactly the new object",
       "{\n        \"Port\"    :    8080   ,\n\n        \"list\" : [ \"a b\" ,  2 ]\n}\n\n\n   ",
       "{\n    \"Port\": 8180,\n    \"list\": [\n        \"a b\",\n        2\n    ]\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous case's file, so each case starts from its own text.
    WriteFile(Path(), c.before);
    ASSERT_TRUE(UpdatePort(Path(), 8180).ok());
    EXPECT_EQ(ReadFile(Path()), c.after);
    EXPECT_EQ(Entries(), 1);  // no temporary file left beside it
  }
}

TEST_F(UpdatePortTest, KeepsThePermissionBits) {
  WriteFile(Path(), R"({"Port":1})");
  // 0640 differs from the 0644 a new file gets under the usual umask, so a rewrite that did not
  // carry the mode over would be noticed.
  ASSERT_EQ(::chmod(Path().c_str(), 0640), 0);
  ASSERT_TRUE(UpdatePort(Path(), 2).ok());
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // The mask drops the file type, which `st_mode` holds next to the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(Path()), "{\n    \"Port\": 2\n}\n");
}

// `null` decodes to a map without members and so fails on the missing port, while an array or a
// string already fails in decoding. "PORT" and "Ports" do not count as the port: only the exact
// names "Port" and "port" do.
TEST_F(UpdatePortTest, RefusedFilesStayAsTheyWere) {
  struct Case {
    std::string name, content, error_prefix;
  } cases[] = {
      {"no port member (names are exact)", R"({"PORT":8080,"Ports":1})",
       "update config file, port value did not found in the config file"},
      {"null", "null", "update config file, port value did not found in the config file"},
      {"an array", R"([{"Port":1}])",
       "update config file, decoding config file, error: json: cannot unmarshal array into Go "
       "value of type map[string]json.RawMessage"},
      {"a string", R"("Port")", "update config file, decoding config file, error: "},
      {"not JSON", R"({"Port":)", "update config file, decoding config file, error: "},
      {"empty", "", "update config file, decoding config file, error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path(), c.content);
    Status e = UpdatePort(Path(), 8180);
    ASSERT_FALSE(e.ok());
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // decoder's text is left open.
    EXPECT_EQ(ErrorOf(e).text().rfind(c.error_prefix, 0), 0u) << ErrorOf(e).text();
    EXPECT_EQ(ReadFile(Path()), c.content);
  }
}

TEST_F(UpdatePortTest, FileThatCannotBeOpenedForWriting) {
  Status missing = UpdatePort(dir_ / "absent.json", 1);
  EXPECT_EQ(ErrorOf(missing).text(), "update config file, reading config file, error: open " +
                                         (dir_ / "absent.json") + ": no such file or directory");
  // Permission bits do not stop root, so the read-only part would not fail. The missing-file check
  // above has already run by then.
  if (::geteuid() == 0) GTEST_SKIP() << "root opens any file for writing";
  WriteFile(Path(), R"({"Port":1})");
  // The folder stays writable, so replacing the file by a rename would still work. The refusal
  // must come from opening the file itself for writing.
  ASSERT_EQ(::chmod(Path().c_str(), 0444), 0);
  Status e = UpdatePort(Path(), 2);
  EXPECT_EQ(ErrorOf(e).text(), "update config file, reading config file, error: open " + Path() +
                                   ": permission denied");
  EXPECT_EQ(ReadFile(Path()), R"({"Port":1})");
}

// A service manager over a temporary root; launchctl cannot be found there, so every status
// query fails and counts as unknown.
class ManagedServiceConfigTest : public ::testing::Test {
 protected:
  ManagedServiceConfigTest() {
    // `root_` is already built when this body runs, so both calls of `Rooted` see the same folder
    // and give equal settings.
    svc_ =
        InstallerService::New(Context::Background(), config::InstallerConfig::GetDefaults(Rooted()),
                              nullptr, platform::Real(Rooted()));
  }
  build::Settings Rooted() {
    build::Settings s;
    s.RootDir = root_.path();
    s.LaunchctlPath = root_ / "no-launchctl";
    return s;
  }
  std::string VersionDir(const std::string& name, const std::string& version) const {
    return root_.path() + "/Library/Tarvo/" + name + "/" + version;
  }
  std::string ConfigFile(const std::string& name, const std::string& version) const {
    return VersionDir(name, version) + "/config.json";
  }
  // `config` is needed only for saving; reading requests leave it empty.
  static models::InstallerRequest Request(const std::string& name, const std::string& version,
                                          const std::string& config = "") {
    auto r = models::NewInstallerRequest(name, version);
    r.Config = config;
    return r;
  }

  // Declared before `svc_` and therefore destroyed after it, so the folder outlives the manager.
  TempDir root_;
  std::unique_ptr<InstallerService> svc_;
};

// Saving, reading and the port query must refuse a bad name with the same text. The name is
// checked before the version, and the quoted value is escaped: one backslash in the version shows
// as two in the message.
TEST_F(ManagedServiceConfigTest, PathLikeNamesAreRefusedBeforeAnythingIsTouched) {
  struct Case {
    std::string name, version, error;
  } cases[] = {
      {"../svc", "v1.0.0", R"(invalid service name "../svc")"},
      {"a/b", "v1.0.0", R"(invalid service name "a/b")"},
      {"..", "", R"(invalid service name "..")"},
      {"", "v1.0.0", R"(invalid service name "")"},
      {"svc", "..", R"(invalid version "..")"},
      {"svc", "v1\\..", R"(invalid version "v1\\..")"},
  };
  // A valid service next to the refused names; its text at the end shows that none of the calls
  // wrote to it.
  WriteFile(ConfigFile("svc", "v1.0.0"), R"({"Port":8080})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.version);
    auto saved = svc_->SaveConfig(Context(), Request(c.name, c.version, R"({"a":1})"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), c.error);
    auto read = svc_->Config(Context(), Request(c.name, c.version));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), c.error);
    auto port = svc_->GetServicePort(c.name, c.version);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().text(), c.error);
    // Returns nothing, so the unchanged file below is the evidence that it left things alone.
    svc_->checkMsPort(c.name, c.version);  // logs only
  }
  EXPECT_EQ(ReadFile(ConfigFile("svc", "v1.0.0")), R"({"Port":8080})");
}

// A refused text leaves the old file as it was. An accepted one is stored as given, without the
// sorting and indenting `UpdatePort` does, and keeps the file's mode.
TEST_F(ManagedServiceConfigTest, SaveConfigValidatesThenReplacesTheFile) {
  const std::string path = ConfigFile("svc", "v1.0.0");
  const std::string old_text = R"({"Port":8080})";
  struct Case {
    std::string config, error;  // empty error: written
  } cases[] = {
      {"[]", "wrong structure of data"},
      {"{}", "config is empty"},
      {"null", "config is empty"},
      {"{\"a\":", "this is not JSON format"},
      {R"({"a":1})", ""},
      {"{\n  \"Port\": 9000,\n  \"x\": \"<&>\"\n}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // Puts the old text back for each case, so that "unchanged" and "replaced" can be told apart.
    WriteFile(path, old_text);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    auto reply = svc_->SaveConfig(Context(), Request("svc", "v1.0.0", c.config));
    if (!c.error.empty()) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().text(), c.error);
      EXPECT_EQ(ReadFile(path), old_text);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->Status, "OK");
    EXPECT_EQ(reply->Message, "config was changed");
    ASSERT_TRUE(reply->Data);
    EXPECT_EQ(reply->Data->Config, c.config);
    // The reply to a save carries the text alone; the service list and state are filled in by
    // `Config`.
    EXPECT_FALSE(reply->Data->List);
    EXPECT_FALSE(reply->Data->Intgrs.items);
    EXPECT_EQ(ReadFile(path), c.config);  // the text as given, byte for byte
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(VersionDir("svc", "v1.0.0")))
      (void)e, ++entries;
    // Only config.json is there: no temporary file is left after the save.
    EXPECT_EQ(entries, 1);
  }
}

// Saving replaces a file and never creates one. An existing version folder without the file gives
// the stat error, a missing folder the "path does not exist" one, and neither the file nor the
// folder appears.
TEST_F(ManagedServiceConfigTest, SaveConfigNeedsAnExistingConfigFile) {
  std::filesystem::create_directories(VersionDir("svc", "v1.0.0"));
  auto no_file = svc_->SaveConfig(Context(), Request("svc", "v1.0.0", R"({"a":1})"));
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().text(),
            "stat " + ConfigFile("svc", "v1.0.0") + ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(ConfigFile("svc", "v1.0.0")));

  auto no_folder = svc_->SaveConfig(Context(), Request("svc", "v2.0.0", R"({"a":1})"));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(
      no_folder.error().text().rfind("path does not exist: " + VersionDir("svc", "v2.0.0"), 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(VersionDir("svc", "v2.0.0")));
}

TEST_F(ManagedServiceConfigTest, SaveConfigOfTheInstallerSignalsItsConfiguration) {
  // The channel on which the manager announces that the installer's own configuration has changed.
  // Saving another service must leave it empty.
  auto updated = svc_->C()->ConfigFileUpdated;
  WriteFile(ConfigFile("svc", "v1.0.0"), "{\"a\":0}");
  ASSERT_TRUE(svc_->SaveConfig(Context(), Request("svc", "v1.0.0", R"({"a":1})")));
  EXPECT_FALSE(updated->TryReceive());

  WriteFile(ConfigFile("installer2", "v2.4.1"), "{\"Port\":7777}");
  ASSERT_TRUE(svc_->SaveConfig(Context(), Request("installer2", "v2.4.1", R"({"Port":7778})")));
  EXPECT_TRUE(updated->TryReceive());
  // Nobody takes the signal: a second save does not wait for room.
  ASSERT_TRUE(svc_->SaveConfig(Context(), Request("installer2", "v2.4.1", R"({"Port":7779})")));
  ASSERT_TRUE(svc_->SaveConfig(Context(), Request("installer2", "v2.4.1", R"({"Port":7780})")));
  EXPECT_TRUE(updated->TryReceive());
  // Two saves left one signal: the second was dropped instead of queued. Nothing is lost, since a
  // reader who takes the one signal finds the latest text in the file.
  EXPECT_FALSE(updated->TryReceive());
  EXPECT_EQ(ReadFile(ConfigFile("installer2", "v2.4.1")), R"({"Port":7780})");
}

TEST_F(ManagedServiceConfigTest, SaveConfigPostsAChangeNotification) {
  std::promise<void> reported;
  auto done = reported.get_future();
  // Shortens the wait between the change and its report, so the test need not sit through the
  // normal period.
  svc_->SetQuietPeriod(std::chrono::milliseconds(1));
  // The report may run more than once, and a second `set_value` on the promise would throw, so
  // `call_once` lets only the first through. The flag sits behind a `shared_ptr` because a
  // `once_flag` can be neither copied nor moved into the lambda.
  svc_->SetReportFunc([&reported, once = std::make_shared<std::once_flag>()](const Context&) {
    std::call_once(*once, [&] { reported.set_value(); });
    return Error();
  });
  WriteFile(ConfigFile("svc", "v1.0.0"), "{\"a\":0}");
  ASSERT_TRUE(svc_->SaveConfig(Context(), Request("svc", "v1.0.0", R"({"a":1})")));
  // The minute is only an upper limit; the wait ends as soon as the report arrives.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  svc_.reset();  // the task ends before the promise goes away
}

// The port is given as the text "8123" and must come back as the number 8123, while the
// configuration text is returned unchanged.
TEST_F(ManagedServiceConfigTest, ConfigAnswersTheFileWithTheServiceState) {
  const std::string text = "{\n  \"Port\": \"8123\",\n  \"name\": \"x<y\"\n}\n";
  WriteFile(ConfigFile("svc", "v1.0.0"), text);
  WriteFile(ConfigFile("svc", "v1.1.0"), R"({"Port":1})");
  struct Case {
    std::string version, dir;
  } cases[] = {
      {"v1.0.0", VersionDir("svc", "v1.0.0")},
      {"", VersionDir("svc", "v1.0.0")},  // the first version folder by name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto reply = svc_->Config(Context(), Request("svc", c.version));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->Status, "OK");
    EXPECT_EQ(reply->Message, "");
    ASSERT_TRUE(reply->Data);
    EXPECT_EQ(reply->Data->Config, text);
    // This is the build's own version; the service's version is in the entry below.
    EXPECT_EQ(reply->Data->Version, build::Version);
    ASSERT_TRUE(reply->Data->List);
    // The list is present but empty, which differs from the absent list in the reply to a save.
    EXPECT_TRUE(reply->Data->List->empty());
    ASSERT_TRUE(reply->Data->Intgrs.items);
    ASSERT_EQ(reply->Data->Intgrs.items->size(), 1u);
    const auto& entry = *reply->Data->Intgrs.items->front();
    EXPECT_EQ(entry.Name, "svc");
    EXPECT_EQ(entry.Filename, root_.path() + "/Library/LaunchDaemons/com.Tarvo.svc.plist");
    EXPECT_EQ(entry.Port, 8123);
    // The launchctl path leads nowhere, so the state cannot be asked for; the reply still
    // succeeds.
    EXPECT_EQ(entry.Status, "StatusUnknown");
    // The version is the one requested, so it stays empty when none was given; only `WorkingDir`
    // tells which folder was chosen.
    EXPECT_EQ(entry.Version, c.version);
    EXPECT_EQ(entry.WorkingDir, c.dir);
    EXPECT_EQ(entry.Config, text);
  }
}

// The version folder exists, so the failure is an open error for the missing file and not the
// "path does not exist" text `GetServicePort` gives for a missing folder.
TEST_F(ManagedServiceConfigTest, ConfigWithoutAFileIsAnError) {
  std::filesystem::create_directories(VersionDir("svc", "v1.0.0"));
  auto reply = svc_->Config(Context(), Request("svc", "v1.0.0"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "open : no such file or directory");
}

// The installer's port is 7777 for any version here, without a folder for it. Other services are
// read from their file, under either member name, as number or text, and an empty version finds
// the folder by itself. Port 0 is refused here, although `IsPortFree` accepts it.
TEST_F(ManagedServiceConfigTest, GetServicePort) {
  WriteFile(ConfigFile("num", "v1.0.0"), R"({"Port":8124})");
  WriteFile(ConfigFile("text", "v1.0.0"), R"({"port":"8125"})");
  WriteFile(ConfigFile("zero", "v1.0.0"), R"({"Port":0})");
  struct Case {
    std::string name, version;
    int port;           // when no error
    std::string error;  // prefix
  } cases[] = {
      {"installer2", "", 7777, ""},  // no file is read
      {"installer2", "v9.9.9", 7777, ""},
      {"num", "v1.0.0", 8124, ""},
      {"num", "", 8124, ""},
      {"text", "v1.0.0", 8125, ""},
      {"zero", "v1.0.0", 0, "get port from the config file, wrong port value: 0"},
      {"none", "v1.0.0", 0,
       "check MS port, getting config path, error: path does not exist: " +
           VersionDir("none", "v1.0.0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.version);
    auto port = svc_->GetServicePort(c.name, c.version);
    if (c.error.empty()) {
      ASSERT_TRUE(port) << port.error().text();
      EXPECT_EQ(*port, c.port);
    } else {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error().text().rfind(c.error, 0), 0u) << port.error().text();
    }
  }
}

// `checkMsPort` reads the port, keeps it when free, and otherwise writes the next free one of the
// window into the file. An unreadable port, a full window or the installer's own name leave the
// file as it is.
TEST_F(ManagedServiceConfigTest, CheckMsPortMovesOnlyATakenPort) {
  const int p = FindQuietWindow();
  ASSERT_NE(p, 0) << "no free loopback ports to test with";
  // Written on one line on purpose: a rewrite would indent it, so even one that kept the port
  // would show as a difference.
  auto with_port = [](const std::string& member, int port) {
    return fmt::format("{{\"{}\": {}, \"name\": \"svc\"}}", member, port);
  };
  // Members sorted by name: "Port" < "name" < "port".
  auto indented = [](const std::string& member, int port) {
    std::string port_line = fmt::format("\"{}\": {}", member, port);
    std::string name_line = "\"name\": \"svc\"";
    // The name line comes first by default, which is right for "port"; "Port" sorts before "name",
    // so the two lines trade places.
    if (member == "Port") std::swap(port_line, name_line);
    return fmt::format("{{\n    {},\n    {}\n}}\n", name_line, port_line);
  };
  struct Case {
    std::string name, service, before, after;
    std::vector<int> taken;  // offsets from p
  } cases[] = {
      {"free port kept, file untouched", "svc", with_port("Port", p), with_port("Port", p), {}},
      {"taken port moved", "svc", with_port("Port", p), indented("Port", p + 100), {0}},
      {"lower-case member moved", "svc", with_port("port", p), indented("port", p + 100), {0}},
      {"next candidate", "svc", with_port("Port", p), indented("Port", p + 101), {0, 100}},
      {"no free port: file untouched", "svc", with_port("Port", p), with_port("Port", p),
       [] {
         std::vector<int> v{0};
         for (int o = 100; o < 150; ++o) v.push_back(o);
         return v;
       }()},
      {"unreadable port: left alone", "svc", R"({"Port":"none"})", R"({"Port":"none"})", {}},
      {"the installer is never touched",
       "installer2",
       with_port("Port", p),
       with_port("Port", p),
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = ConfigFile(c.service, "v1.0.0");
    WriteFile(path, c.before);
    std::vector<int> ports;
    for (int o : c.taken) ports.push_back(p + o);
    // Lives to the end of the iteration, so the ports stay taken during the check and are free
    // again for the next case.
    auto held = HoldAll(ports);
    ASSERT_EQ(held.size(), ports.size());
    svc_->checkMsPort(c.service, "v1.0.0");
    // The method reports nothing to its caller, so the file's text is the whole result.
    EXPECT_EQ(ReadFile(path), c.after);
  }
}

}  // namespace
}  // namespace tarvo::services
