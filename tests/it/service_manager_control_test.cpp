// Start, stop, restart and status of the service manager, and its runs over every service of
// the repository, against real sample services behind the launchctl stand-in. The repository
// is a small local folder made by each test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "config/installer_config.h"
#include "core/installer/launchd.h"
#include "core/platform/platform.h"
#include "it/launchctl_fixture.h"
#include "lib/core/build/settings.h"
#include "services/errors.h"
#include "services/installer_service.h"

namespace tarvo::services {
namespace {

using namespace std::chrono_literals;
using testing::FreeLoopbackPort;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitForPort;
using testing::WaitUntil;
using testing::WriteFile;

using Operation = std::function<Reply(InstallerService&, const models::InstallerRequest&)>;

// Pairs a call with a label, so that a failure in a loop over several operations names the one
// that failed.
struct NamedOperation {
  const char* name;
  Operation run;
};

// The four calls on a single service behind one signature, so a rule common to them is tested in
// one loop. The list is a function-local static: built on first use, and the returned reference
// stays valid afterwards.
const std::vector<NamedOperation>& SingleServiceOperations() {
  static const std::vector<NamedOperation> ops = {
      {"Start", [](InstallerService& s,
                   const models::InstallerRequest& r) { return s.Start(Context(), r); }},
      {"Stop",
       [](InstallerService& s, const models::InstallerRequest& r) { return s.Stop(Context(), r); }},
      {"Restart", [](InstallerService& s,
                     const models::InstallerRequest& r) { return s.Restart(Context(), r); }},
      {"Status", [](InstallerService& s,
                    const models::InstallerRequest& r) { return s.Status(Context(), r); }},
  };
  return ops;
}

// Holds a TCP listener on 127.0.0.1:port for as long as it lives.
class PortHolder {
 public:
  // Nothing is thrown on failure; a failed socket, bind or listen leaves ok() false, and a test
  // has to check that before it relies on the port being taken.
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Address reuse lets the bind succeed although connections of the service that was just
    // stopped may still linger on the port.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port and address go into the structure in network byte order.
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // listen is tried only after a successful bind. Without it the port would be bound but would
    // not accept connections.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  // Closing the socket frees the port, so the holder must stay in scope until the start under test
  // is over.
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Fixture with a local repository folder, a configuration the tests may still change, and a
// service whose reports are counted instead of sent. RunService() and StoppedService() bring a
// service into a known state before the call under test.
class ServiceManagerControlTest : public testing::LaunchctlFixture {
 protected:
  ServiceManagerControlTest() {
    build::Settings s;
    s.RootDir = root_.path();
    s.LaunchctlPath = testing::kLaunchctlBin;

    // The test keeps a share of the configuration given to the service, so a later change, such as
    // switching on MsDynamicPort or moving Source, takes effect without building a new service.
    cfg_ = config::InstallerConfig::GetDefaults(s);
    cfg_->GetSdkConfig()->Source = repo_.path();
    svc_ = InstallerService::New(
        Context::Background(), cfg_, [] {}, platform::Real(s));
    // A short quiet period, so the tests that wait for a notification are not held up by it.
    svc_->SetQuietPeriod(10ms);
    // The callback captures this and touches reports_, so it must not run once the fixture's
    // members are gone.
    svc_->SetReportFunc([this](const Context&) {
      ++reports_;
      return Error();
    });
  }
  ~ServiceManagerControlTest() override {
    // The service goes first, so it is no longer there to act on jobs or to report while they are
    // being unloaded.
    svc_.reset();
    UnloadEverything();
  }

  // A build of `name` in the repository, in the environment the configuration selects (only
  // its key matters to a listing).
  void AddBuild(const std::string& name, const std::string& version = "v1.0.0") {
    // With Production off, sample-ms v1.1.0 becomes
    // test/builds/sample-ms/v1.1.0/darwin/amd64/sample-ms_v1.1.0_darwin_amd64.zip. The content is
    // not a real archive, so such a build can be listed but not unpacked.
    std::string env = cfg_->SrvCfg()->Production ? "production" : "test";
    WriteFile(repo_ / (env + "/builds/" + name + "/" + version + "/darwin/amd64/" + name + "_" +
                       version + "_darwin_amd64.zip"),
              "zip");
  }

  // Unpacks the sample service as `name` with a free port, registers it with the launch daemon
  // (run-at-load starts it) and waits until it answers. Returns the port.
  int RunService(const std::string& name, const std::string& version = "v1.0.0") {
    // The checks are EXPECT and not ASSERT because a fatal assertion can't be used in a function
    // that returns a value. A failed start therefore still returns the port, and the caller goes
    // on.
    int port = FreeLoopbackPort();
    InstallService(name, "{\"Port\": " + std::to_string(port) + "}", version);
    // The file has to be in place before the load, which is given its path.
    WriteManagedPlist(name, version);
    auto loaded = Launchctl({"load", PlistPath(name)});
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_TRUE(WaitForPort(port, 15s)) << name;
    // Waiting for the pid too lets callers read RunningPid() straight away.
    EXPECT_TRUE(WaitForPid(name)) << name;
    return port;
  }

  // A registered service whose program has been stopped: loaded, no process.
  void StoppedService(const std::string& name) {
    // The service is started first because a job has to be loaded before it can be stopped in this
    // sense.
    int port = RunService(name);
    auto stopped = Launchctl({"stop", "com.Tarvo." + name});
    // A fatal failure leaves only this helper; the calling test continues.
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    // Looked at once, without polling: the process must have ended by the time the stop command
    // returns.
    ASSERT_FALSE(RunningPid(name));
    ASSERT_FALSE(testing::CanConnect(port));
  }

  // An empty version leaves the choice of the version folder to the service.
  static models::InstallerRequest Req(const std::string& name, const std::string& version = "") {
    return models::NewInstallerRequest(name, version);
  }

  // Runs `op` and expects a report to follow it (each success posts one notification).
  Reply ExpectNotified(const std::function<Reply()>& op) {
    // The count is taken before the call, since the report can arrive while the operation is still
    // running. An operation that does not notify costs the full 10 seconds before the expectation
    // fails.
    int before = reports_;
    Reply reply = op();
    EXPECT_TRUE(WaitUntil([&] { return reports_ > before; }, 10s)) << "no notification";
    return reply;
  }

  TempDir repo_;
  std::shared_ptr<config::InstallerConfig> cfg_;
  // Atomic because a report may come from another thread than the one that waits for it.
  std::atomic<int> reports_{0};
  // Declared last, so it is destroyed before the counter and the configuration even without the
  // explicit reset.
  std::unique_ptr<InstallerService> svc_;
};

TEST_F(ServiceManagerControlTest, StatusReportsTheStateWithTheServiceEntry) {
  int port = RunService("alpha-ms");

  // The cases run in order on one service, and each arrange step builds on the state left by the
  // one before: running, then stopped, then unloaded. They can't be reordered freely.
  struct Case {
    const char* state;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"running", [] {}, "StatusRunning"},
      {"stopped",
       [&] {
         ASSERT_EQ(Launchctl({"stop", "com.Tarvo.alpha-ms"}).status, 0);
         ASSERT_FALSE(RunningPid("alpha-ms"));
       },
       "StatusStopped"},
      {"not loaded, file kept",
       [&] {
         // The file is saved before the unload and written back after it, so it exists whatever
         // the unload did with it. That is the difference between stopped and not installed.
         std::string plist = ReadFile(PlistPath("alpha-ms"));
         ASSERT_EQ(Launchctl({"unload", PlistPath("alpha-ms")}).status, 0);
         WriteFile(PlistPath("alpha-ms"), plist);
       },
       "StatusStopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    c.arrange();
    // Both ways of asking must find the same folder, as v1.0.0 is the only version unpacked.
    for (const std::string version : {"v1.0.0", ""}) {
      SCOPED_TRACE("version \"" + version + "\"");
      auto reply = svc_->Status(Context(), Req("alpha-ms", version));
      ASSERT_TRUE(reply) << reply.error().text();
      EXPECT_EQ(reply->Status, "OK");
      EXPECT_EQ(reply->Message, c.message);
      ASSERT_TRUE(reply->Data);
      EXPECT_FALSE(reply->Data->List);  // only the entry
      ASSERT_TRUE(reply->Data->Intgrs.items);
      ASSERT_EQ(reply->Data->Intgrs.items->size(), 1u);
      const models::Integration& e = *reply->Data->Intgrs.items->front();
      EXPECT_EQ(e.Name, "alpha-ms");
      // The file name carries the version of the folder that was found, so it reads v1.0.0 even
      // for a request without a version, while Version stays empty.
      EXPECT_EQ(e.Filename, "alpha-ms_v1.0.0_darwin_amd64");
      EXPECT_EQ(e.Port, port);
      EXPECT_EQ(e.Status, c.message);
      EXPECT_EQ(e.Version, version);  // the requested one, also when the folder was picked
      EXPECT_EQ(e.WorkingDir, WorkDirOf("alpha-ms"));
    }
  }

  // Without a launch-daemon file the service is not installed: an error, no reply.
  std::filesystem::remove(PlistPath("alpha-ms"));
  // The program and its folder are still there; removing the launch-daemon file is enough to
  // change the answer.
  auto gone = svc_->Status(Context(), Req("alpha-ms", "v1.0.0"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(),
            "failed to get status alpha-ms v1.0.0: the service is not installed");
  // The cause stays recognisable by kind although the text has been wrapped with name and version.
  EXPECT_TRUE(gone.error().Is(installer::ErrNotInstalled()));
  EXPECT_TRUE(ServiceNotExist(gone.error()));
}

TEST_F(ServiceManagerControlTest, StatusOfAMissingVersionFolderFails) {
  RunService("alpha-ms");
  // A known service without that version and a wholly unknown one fail alike: the version folder
  // is looked up before the state is.
  for (const std::string name : {"alpha-ms", "nowhere-ms"}) {
    SCOPED_TRACE(name);
    auto reply = svc_->Status(Context(), Req(name, "v9.9.9"));
    ASSERT_FALSE(reply);
    const std::string& text = reply.error().text();
    // Only the start is compared, since the path after it lies in a temporary folder.
    EXPECT_EQ(
        text.rfind(name + " v9.9.9 unable to get build working dir: path does not exist: ", 0), 0u)
        << text;
  }
}

TEST_F(ServiceManagerControlTest, StartStopAndRestartChangeTheStateAndNotify) {
  int port = RunService("beta-ms");
  // This pid is the reference for what follows: a second start must keep it, and a start after a
  // stop must replace it.
  auto first = RunningPid("beta-ms");
  ASSERT_TRUE(first);

  // Starting a running service is a success that leaves the program alone.
  auto again = ExpectNotified([&] { return svc_->Start(Context(), Req("beta-ms", "v1.0.0")); });
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Status, "OK");
  EXPECT_EQ(again->Message, "beta-ms service was started");
  // The same pid proves that the program was not restarted behind a successful reply.
  EXPECT_EQ(RunningPid("beta-ms"), first);

  auto stopped = ExpectNotified([&] { return svc_->Stop(Context(), Req("beta-ms", "v1.0.0")); });
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(stopped->Status, "OK");
  EXPECT_EQ(stopped->Message, "service was stopped: beta-ms");
  EXPECT_FALSE(stopped->Data);
  // No polling here: a successful stop means that the process has ended and its port is closed.
  EXPECT_FALSE(RunningPid("beta-ms"));
  EXPECT_FALSE(testing::CanConnect(port));
  EXPECT_EQ(svc_->Status(Context(), Req("beta-ms", "v1.0.0"))->Message, "StatusStopped");

  auto started = ExpectNotified([&] { return svc_->Start(Context(), Req("beta-ms", "v1.0.0")); });
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->Message, "beta-ms service was started");
  // The earlier pid goes along so that the new process can be told from the old one.
  auto second = WaitForPid("beta-ms", *first);
  ASSERT_TRUE(second);
  EXPECT_TRUE(WaitForPort(port, 15s));

  auto restarted =
      ExpectNotified([&] { return svc_->Restart(Context(), Req("beta-ms", "v1.0.0")); });
  ASSERT_TRUE(restarted) << restarted.error().text();
  EXPECT_EQ(restarted->Status, "OK");
  EXPECT_EQ(restarted->Message, "beta-ms service was restarted");
  EXPECT_TRUE(WaitForPid("beta-ms", *second));
  // The old process must really have ended, and not merely have been replaced in the job.
  EXPECT_FALSE(testing::ProcessAlive(*second));
  EXPECT_TRUE(WaitForPort(port, 15s));
}

TEST_F(ServiceManagerControlTest, StopOfAStoppedServiceIsAnErrorWithoutReply) {
  // Two different situations that Status() reports alike: a loaded job without a process, and a
  // file without a job. Stop() must answer both with the same error.
  StoppedService("loaded-ms");  // registered, program stopped
  int port = FreeLoopbackPort();
  InstallService("filed-ms", "{\"Port\": " + std::to_string(port) + "}");
  WriteManagedPlist("filed-ms");  // launch-daemon file only, never loaded

  for (const std::string name : {"loaded-ms", "filed-ms"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(svc_->Status(Context(), Req(name, "v1.0.0"))->Message, "StatusStopped");
    auto reply = svc_->Stop(Context(), Req(name, "v1.0.0"));
    ASSERT_FALSE(reply);
    // The service turns the differing answers of launchctl into this one error, so callers need
    // not know which case it was.
    EXPECT_TRUE(reply.error().SameAs(ErrorServiceAlreadyStopped())) << reply.error().text();
    EXPECT_EQ(reply.error().text(), "service is already stopped");
    EXPECT_FALSE(RunningPid(name));
  }
}

TEST_F(ServiceManagerControlTest, AServiceThatIsNotInstalledIsReportedAsSuch) {
  // The port number is irrelevant, as nothing is started from this folder.
  InstallService("unregistered-ms", "{\"Port\": 1}");  // unpacked, never registered
  // One service has a folder and the other has nothing at all; for both the missing launch-daemon
  // file decides.
  for (const std::string name : {"unregistered-ms", "absent-ms"}) {
    SCOPED_TRACE(name);
    auto start = svc_->Start(Context(), Req(name, "v1.0.0"));
    ASSERT_FALSE(start);
    // Start() and Stop() translate the failure into this error. Restart() below does not, and its
    // text still shows the launchctl command and exit status.
    EXPECT_TRUE(start.error().SameAs(ErrorServiceIsNotInstalled())) << start.error().text();
    EXPECT_TRUE(ServiceNotExist(start.error()));

    auto stop = svc_->Stop(Context(), Req(name, "v1.0.0"));
    ASSERT_FALSE(stop);
    EXPECT_TRUE(stop.error().SameAs(ErrorServiceIsNotInstalled())) << stop.error().text();

    // A restart stops first; the launch daemon's own answer is passed on.
    auto restart = svc_->Restart(Context(), Req(name, "v1.0.0"));
    ASSERT_FALSE(restart);
    EXPECT_EQ(restart.error().text(), "failed to restart " + name + ": service name: com.Tarvo." +
                                          name + ", command:stop, error: exit status 113");
  }
  // The failed calls must not have registered anything on the way.
  EXPECT_FALSE(std::filesystem::exists(PlistPath("unregistered-ms")));
  EXPECT_FALSE(std::filesystem::exists(PlistPath("absent-ms")));
}

TEST_F(ServiceManagerControlTest, NamesThatAreNotPlainAreRefusedFirst) {
  RunService("sample-ms");
  auto pid = RunningPid("sample-ms");
  struct Case {
    // The expected text is the whole message, not a prefix.
    std::string entity, version, error;
  };
  // The first five cases have a bad name and the last three a good name with a bad version. In the
  // last one the input holds a single backslash, but the raw string expects two, because the
  // message quotes the value with escapes.
  const std::vector<Case> cases = {
      {"", "v1.0.0", R"(invalid service name "")"},
      {"..", "v1.0.0", R"(invalid service name "..")"},
      {".", "", R"(invalid service name ".")"},
      {"a/b", "", R"(invalid service name "a/b")"},
      {"../sample-ms", "", R"(invalid service name "../sample-ms")"},
      {"sample-ms", "..", R"(invalid version "..")"},
      {"sample-ms", "v1/../../x", R"(invalid version "v1/../../x")"},
      {"sample-ms", "a\\b", R"(invalid version "a\\b")"},
  };
  // Four operations times eight cases make 32 refused calls.
  for (const auto& op : SingleServiceOperations()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(op.name) + " \"" + c.entity + "\" \"" + c.version + "\"");
      auto reply = op.run(*svc_, Req(c.entity, c.version));
      ASSERT_FALSE(reply);
      // An exact match also shows where the refusal happens: a restart that had got further would
      // carry its "failed to restart" prefix.
      EXPECT_EQ(reply.error().text(), c.error);
    }
  }
  // The well-named service was not touched by any of them.
  EXPECT_EQ(RunningPid("sample-ms"), pid);
}

TEST_F(ServiceManagerControlTest, StartMovesABusyPortWhenDynamicPortsAreOn) {
  // Must be set before the start, which is when the port is checked.
  cfg_->GetSdkConfig()->MsDynamicPort = true;
  StoppedService("gamma-ms");
  std::string config = WorkDirOf("gamma-ms") + "/config.json";
  // Read from the file, because StoppedService() does not return the port it picked.
  const int configured = static_cast<int>(installer::GetPortFromConfigFile(config).value());
  PortHolder other(configured);  // another program took the port meanwhile
  ASSERT_TRUE(other.ok());

  auto reply = svc_->Start(Context(), Req("gamma-ms", "v1.0.0"));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->Message, "gamma-ms service was started");
  // Read again: the move is written to config.json, which is where the program gets its port from.
  auto moved = installer::GetPortFromConfigFile(config);
  ASSERT_TRUE(moved);
  // The new port lies from 100 to 149 above the configured one, so 50000 may become 50100 up to
  // 50149.
  EXPECT_GE(*moved, configured + 100);
  EXPECT_LT(*moved, configured + 150);
  // The program itself has to answer on the new port; a changed file alone would not show that it
  // was used.
  EXPECT_TRUE(WaitForPort(static_cast<int>(*moved), 15s));
  EXPECT_TRUE(RunningPid("gamma-ms"));
}

TEST_F(ServiceManagerControlTest, StartKeepsTheConfiguredPortWithDynamicPortsOff) {
  StoppedService("gamma-ms");
  std::string config = WorkDirOf("gamma-ms") + "/config.json";
  // The whole text is kept, so that any rewrite of the file shows and not only another port.
  const std::string before = ReadFile(config);
  const int configured = static_cast<int>(installer::GetPortFromConfigFile(config).value());
  // Same obstacle as with dynamic ports on; only the setting differs.
  PortHolder other(configured);
  ASSERT_TRUE(other.ok());

  // The service cannot listen, but the start itself is accepted and the file is kept.
  auto reply = svc_->Start(Context(), Req("gamma-ms", "v1.0.0"));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(ReadFile(config), before);
}

// Repository: sample-ms in two versions and running, companion-ms registered but stopped,
// absent-ms not installed, my-installer2-ms running.
class ServiceManagerControlAllServicesTest : public ServiceManagerControlTest {
 protected:
  // Done here and not in the constructor because fatal assertions need a function returning void,
  // and a fatal failure in SetUp skips the test body.
  void SetUp() override {
    AddBuild("sample-ms", "v1.0.0");
    AddBuild("sample-ms", "v1.1.0");
    AddBuild("companion-ms");
    AddBuild("absent-ms");
    AddBuild("my-installer2-ms");
    sample_port_ = RunService("sample-ms");
    StoppedService("companion-ms");
    RunService("my-installer2-ms");
    // A missing pid becomes 0, which the assertions below reject; without them the later
    // comparisons could pass with no process running.
    sample_pid_ = RunningPid("sample-ms").value_or(0);
    own_pid_ = RunningPid("my-installer2-ms").value_or(0);
    ASSERT_NE(sample_pid_, 0);
    ASSERT_NE(own_pid_, 0);
  }

  // What a stop or restart of all services must leave alone. It does not hold after a run that
  // starts everything, since companion-ms is then running too.
  void ExpectUntouched() {
    EXPECT_EQ(RunningPid("my-installer2-ms"), own_pid_);
    EXPECT_FALSE(RunningPid("companion-ms"));
    EXPECT_FALSE(std::filesystem::exists(PlistPath("absent-ms")));
    EXPECT_FALSE(std::filesystem::exists(WorkDirOf("absent-ms")));
  }

  // The state of sample-ms and my-installer2-ms before the operation, for comparison with what is
  // found after it.
  int sample_port_ = 0;
  pid_t sample_pid_ = 0, own_pid_ = 0;
};

TEST_F(ServiceManagerControlAllServicesTest, RestartAllServicesRestartsExactlyWhatItStopped) {
  int before = reports_;
  // companion-ms was stopped beforehand, so it must still be stopped afterwards: only services
  // that this run stopped are started again.
  ASSERT_TRUE(svc_->RestartAllServices(Context()).ok());

  auto now = WaitForPid("sample-ms", sample_pid_);
  ASSERT_TRUE(now);
  // With the new pid seen above, this shows a real restart and no second copy beside the first.
  EXPECT_FALSE(testing::ProcessAlive(sample_pid_));
  EXPECT_TRUE(WaitForPort(sample_port_, 15s));
  ExpectUntouched();
  EXPECT_TRUE(WaitUntil([&] { return reports_ > before; }, 10s));
}

TEST_F(ServiceManagerControlAllServicesTest, StopAllThenStartAllNamesTheStoppedServices) {
  // The returned names are what a later start needs, so a service that was already stopped must
  // not be among them.
  auto stopped = svc_->stopAllServices(Context());
  ASSERT_TRUE(stopped) << stopped.error().text();
  // sample-ms is listed once per version; both stops may succeed.
  EXPECT_EQ(std::set<std::string>(stopped->begin(), stopped->end()),
            std::set<std::string>{"sample-ms"});
  EXPECT_FALSE(RunningPid("sample-ms"));
  ExpectUntouched();

  // Names containing "installer2" are skipped, unknown ones only logged.
  svc_->startAllServices(Context(), {"sample-ms", "my-installer2-ms", "absent-ms"});
  // sample-ms is the only one of the three names that may get a new process.
  EXPECT_TRUE(WaitForPid("sample-ms", sample_pid_));
  ExpectUntouched();
}

TEST_F(ServiceManagerControlAllServicesTest, StartStopServicesRunsOverTheRepository) {
  // This call returns no result, so its effect is checked on the processes alone.
  svc_->startStopServices(Context(), "stopping");
  EXPECT_FALSE(RunningPid("sample-ms"));
  ExpectUntouched();

  // Unlike a restart of all services, this run has no list of what was stopped before.
  svc_->startStopServices(Context(), "starting");
  EXPECT_TRUE(WaitForPid("sample-ms", sample_pid_));
  // The run starts every repository service that is installed, stopped ones included.
  EXPECT_TRUE(WaitForPid("companion-ms"));
  // Checked one by one instead of through ExpectUntouched(), which would demand that companion-ms
  // is stopped.
  EXPECT_EQ(RunningPid("my-installer2-ms"), own_pid_);
  EXPECT_FALSE(std::filesystem::exists(PlistPath("absent-ms")));
}

TEST_F(ServiceManagerControlAllServicesTest, AnUnreadableRepositoryStopsNothing) {
  // Changed after SetUp, so the services are running normally and only the listing fails.
  cfg_->GetSdkConfig()->Source = repo_ / "missing";
  Status err = svc_->RestartAllServices(Context());
  ASSERT_FALSE(err.ok());
  // Two prefixes are stacked, one from the restart and one from the stop; what follows is the
  // cause and depends on the path.
  EXPECT_EQ(ErrorOf(err).text().rfind(
                "SelfUpdate, stop all services error: stopAllServices, error service "
                "list: ",
                0),
            0u)
      << ErrorOf(err).text();
  // The listing comes before the first stop, so a failure there must leave the process with its
  // old pid.
  EXPECT_EQ(RunningPid("sample-ms"), sample_pid_);

  svc_->startStopServices(Context(), "stopping");  // logs and stops nothing
  EXPECT_EQ(RunningPid("sample-ms"), sample_pid_);
  ExpectUntouched();
}

}  // namespace
}  // namespace tarvo::services
