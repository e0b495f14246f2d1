// The command receiver against the tests' own broker on loopback: the opening message, pings,
// each kind of command with and without an answer, faults, reopening a broken stream, uploads
// piece by piece, and the end with its context.
#include "lib/microservice/cmdproc/receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "lib/microservice/server/log_capture.h"
#include "lib/microservice/transport/grpc/payload.h"
#include "testutil/connect_proxy.h"
#include "testutil/grpc_broker.h"
#include "testutil/tcp_relay.h"
#include "testutil/tempdir.h"

namespace tarvo::cmdproc {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::GrpcBroker;

// Records every call; answers from its fields.
class RecordingCommander : public Commander {
 public:
  // Returns a copy taken under the lock, so a test can search it while the receiver's threads go
  // on adding calls.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<std::string> CfgLoad(const Context&, const std::string& s, const std::string& v) override {
    Record("CfgLoad " + s + " " + v);
    return std::string(R"({"Port": 8080, "name": "a<b>"})");
  }
  // The whole text is recorded, not just the service, because a test compares its indentation,
  // escapes and final newline.
  Status CfgSave(const Context&, const std::string& s, const std::string&,
                 const std::string& json) override {
    Record("CfgSave " + s + " " + json);
    return {};
  }
  // Record takes mu_ itself and std::mutex is not recursive, so the content is copied in a
  // separate locked block after Record has returned. The source then owns its copy, and a later
  // SetUploadContent cannot change an upload already under way.
  Result<TransferFile> DataTransfer(const Context&, int kind) override {
    Record("DataTransfer " + std::to_string(kind));
    std::string content;
    {
      std::lock_guard lock(mu_);
      content = upload_content_;
    }
    return TransferFile{.name = "screen.png",
                        .content_type = "image/png",
                        .source = std::make_unique<MemorySource>(std::move(content))};
  }
  // The service name picks the outcome: "broken-ms" returns an error, "throwing-ms" throws, any
  // other name succeeds. The call is recorded first, so failing installs count in Calls() as well.
  Status Install(const Context&, const std::string& s, const std::string& v) override {
    Record("Install " + s + " " + v);
    if (s == "broken-ms") return Errorf("no such build");
    if (s == "throwing-ms") throw std::runtime_error("handler fault");
    return {};
  }
  Result<gojson::Json> MakeHTTPRequest(const Context&, const std::string& s,
                                       const std::string& json) override {
    Record("MakeHTTPRequest " + s + " " + json);
    gojson::Json r = gojson::Json::object();
    r["statusCode"] = 200;
    return r;
  }
  Status Remove(const Context&, const std::string& s, const std::string&) override {
    Record("Remove " + s);
    return {};
  }
  Result<gojson::Json> SrvInfo(const Context&, const std::string&, const std::string&) override {
    Record("SrvInfo");
    // 5 << 20 is 5242880 characters, well past the 4194304 bytes that the limit test expects to
    // see named in the refusal. The flag is read without mu_, which is why it has to be set before
    // the receiver's thread exists.
    if (huge_info) return gojson::Json(std::string(5 << 20, 'x'));
    gojson::Json list = gojson::Json::array();
    list.push_back(gojson::Json::object({{"name", "sample-ms"}}));
    return list;
  }
  Status Start(const Context&, const std::string& s, const std::string&) override {
    Record("Start " + s);
    return {};
  }
  Status Stop(const Context&, const std::string& s, const std::string&) override {
    Record("Stop " + s);
    return {};
  }
  Status Update(const Context&, const std::string& s, const std::string& v) override {
    Record("Update " + s + " " + v);
    return {};
  }
  Result<gojson::Json> VersionsList(const Context&, const std::string& s,
                                    const std::string&) override {
    Record("VersionsList " + s);
    gojson::Json list = gojson::Json::array();
    list.push_back("v1.0.0");
    list.push_back("v1.2.0");
    return list;
  }

  // What the next uploads send. The test sets it while the receiver runs: only the broker's
  // connection orders that before the handler, which is no synchronisation between the threads.
  void SetUploadContent(std::string content) {
    std::lock_guard lock(mu_);
    upload_content_ = std::move(content);
  }
  bool huge_info = false;  // set before the receiver starts

 private:
  class MemorySource : public FileSource {
   public:
    explicit MemorySource(std::string data) : data_(std::move(data)) {}
    // Copies as much as fits and moves at_ on; 0 means the end. With 5000 bytes and a buffer of
    // 2048 the calls return 2048, 2048, 904 and then 0. Since at_ never passes the size, the
    // subtraction cannot wrap.
    Result<std::size_t> Read(std::span<char> out) override {
      std::size_t n = std::min(out.size(), data_.size() - at_);
      std::copy_n(data_.data() + at_, n, out.data());
      at_ += n;
      return n;
    }
    Status Close() override { return {}; }

   private:
    std::string data_;
    std::size_t at_ = 0;
  };

  // Takes mu_, so a caller must not hold it already.
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Mutable because Calls() is const and still has to lock.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::string upload_content_;  // under mu_
};

// Runs one receiver on its own thread against a broker owned by the fixture. A test calls
// StartReceiver first, then sends commands with Ask or directly through broker_; TearDown ends the
// thread.
class ReceiverTest : public ::testing::Test {
 protected:
  // The short times keep the tests quick. `adjust` runs after the defaults and before New, so a
  // test can replace any of them, for example to put a relay or a proxy in front of the broker.
  void StartReceiver(const std::function<void(Config&)>& adjust = nullptr) {
    Config config;
    config.ClientCode = "acme";
    config.DeviceID = "device-1";
    config.Address = broker_.address();
    config.PingTimeout = 50ms;
    config.ReconnectTimeout = 100ms;
    if (adjust) adjust(config);
    auto made = CommandReceiver::New(config, commander_);
    ASSERT_TRUE(made) << made.error().text();
    receiver_ = std::move(*made);
    auto [ctx, cancel] = Context::WithCancel(Context());
    cancel_ = cancel;
    // The init-capture gives the thread its own copy of the context, as the local one ends with
    // this function.
    thread_ = std::thread([this, ctx = ctx] { receiver_->Start(ctx); });
    // Commands travel over the receiver's open stream, so the helper returns only once the broker
    // has seen one.
    ASSERT_TRUE(broker_.WaitStreams(1, 10s));
  }
  // The cancel must come before the join, because Start keeps reopening streams until its context
  // ends. Both checks are needed: cancel_ is empty if StartReceiver stopped early, and a test may
  // have joined the thread itself. A thread still joinable when the fixture is destroyed would
  // terminate the program.
  void TearDown() override {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }

  // Each request gets a fresh id, "req-1", "req-2" and so on, so an answer can be matched to its
  // command. With `wait` false the receiver is told that no answer is wanted.
  static gmod::SRequest Command(gmod::Func func, const std::string& service, bool wait = true) {
    gmod::SRequest r;
    r.set_requestid("req-" + std::to_string(++next_id_));
    r.mutable_client()->set_clientcode("acme");
    r.set_func(func);
    r.set_service(service);
    r.set_version("v1.0.0");
    r.set_waitresponse(wait);
    return r;
  }
  // Takes the next answer from the broker whatever its id, so no earlier answer may still be
  // outstanding. The checks are EXPECT because ASSERT returns without a value and cannot be used
  // in a function that returns one; after a time-out the caller gets a default response.
  gmod::SResponse Ask(const gmod::SRequest& request) {
    EXPECT_TRUE(broker_.Send(request));
    auto answer = broker_.NextAnswer(10s);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(gmod::SResponse());
  }

  // Static, so the numbering runs on through all tests of the process instead of starting again
  // with each fixture.
  inline static int next_id_ = 0;
  // Members are destroyed in reverse order, so the broker, declared first, outlives the receiver
  // that is connected to it.
  GrpcBroker broker_;
  std::shared_ptr<RecordingCommander> commander_ = std::make_shared<RecordingCommander>();
  std::unique_ptr<CommandReceiver> receiver_;
  Context::CancelFunc cancel_;
  std::thread thread_;
};

TEST_F(ReceiverTest, IntroducesTheWorkstationAndPings) {
  // The capture has to exist before the receiver starts, or the start message would be missed.
  httpserver::testing::ScopedLogCapture log;
  StartReceiver();
  auto streams = broker_.Streams();
  ASSERT_EQ(streams.size(), 1u);
  ASSERT_TRUE(streams[0].opening.has_value());
  EXPECT_EQ(streams[0].opening->client().clientcode(), "acme");
  EXPECT_EQ(streams[0].opening->client().deviceid(), "device-1");
  // The opening message belongs to no command, hence the empty id.
  EXPECT_EQ(streams[0].opening->requestid(), "");
  // A deadline on the call would cut off a stream that has to stay open for as long as commands
  // may come.
  EXPECT_FALSE(streams[0].had_deadline);
  EXPECT_TRUE(broker_.WaitPings(3, 10s));
  EXPECT_EQ(log->CountPlain(log::Level::Info, {"Command receiver is started"}), 1);
}

TEST_F(ReceiverTest, AnswersEachKindOfCommand) {
  StartReceiver();
  struct Case {
    gmod::SRequest request;
    gmod::Status status;
    std::string message;
    std::string payload;  // compact JSON, "" for none
  };
  // Built apart from the table because it needs a payload. The characters <, & and > in it show
  // how the text for the handler is escaped.
  gmod::SRequest cfg_save = Command(gmod::FuncCfgSave, "sample-ms");
  auto payload = grpcx::RecordToStruct(*gojson::Parse(R"({"Port": 8080, "tag": "<&>"})"));
  ASSERT_TRUE(payload);
  *cfg_save.mutable_payload() = *payload;
  gmod::SRequest unknown = Command(gmod::FuncUnknown, "x");
  // The two unknown cases differ in their message: a value without a name is reported by its
  // number, 12, while FuncUnknown is reported by name.
  unknown.set_func(static_cast<gmod::Func>(12));
  // The payload shapes differ by command: a loaded configuration is the payload itself, service
  // information and HTTP results sit under "info", and versions sit under "builds" next to the
  // service name.
  const std::vector<Case> cases = {
      {Command(gmod::FuncInstall, "sample-ms"), gmod::StatusSuccessful,
       "Service sample-ms v1.0.0 installed successfully", ""},
      {Command(gmod::FuncUpdate, "sample-ms"), gmod::StatusSuccessful,
       "Service sample-ms v1.0.0 updated successfully", ""},
      {Command(gmod::FuncRemove, "sample-ms"), gmod::StatusSuccessful,
       "Service sample-ms removed successfully", ""},
      {Command(gmod::FuncStart, "sample-ms"), gmod::StatusSuccessful,
       "Service sample-ms started successfully", ""},
      {Command(gmod::FuncStop, "sample-ms"), gmod::StatusSuccessful,
       "Service sample-ms stopped successfully", ""},
      {Command(gmod::FuncCfgLoad, "sample-ms"), gmod::StatusSuccessful,
       "Service sample-ms, configuration loaded successfully",
       R"({"Port":8080,"name":"a\u003cb\u003e"})"},
      {cfg_save, gmod::StatusSuccessful, "Service sample-ms, configuration saved successfully", ""},
      {Command(gmod::FuncSrvInfo, ""), gmod::StatusSuccessful,
       "Service information received successfully", R"({"info":[{"name":"sample-ms"}]})"},
      {Command(gmod::FuncVersionsList, "sample-ms"), gmod::StatusSuccessful,
       "Versions list received successfully",
       R"({"builds":["v1.0.0","v1.2.0"],"serviceName":"sample-ms"})"},
      {Command(gmod::FuncMakeHttpRequest, "sample-ms"), gmod::StatusSuccessful,
       "Service sample-ms, request processed successfully", R"({"info":{"statusCode":200}})"},
      {Command(gmod::FuncInstall, "broken-ms"), gmod::StatusDeclined, "no such build", ""},
      {unknown, gmod::StatusDeclined, "unknown func: 12", ""},
      {Command(gmod::FuncUnknown, "x"), gmod::StatusDeclined, "unknown func: FuncUnknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // One command is outstanding at a time, so the id check below really pairs this answer with
    // this request.
    gmod::SResponse answer = Ask(c.request);
    EXPECT_EQ(answer.requestid(), c.request.requestid());
    EXPECT_EQ(answer.client().clientcode(), "acme");
    EXPECT_EQ(answer.status(), c.status);
    EXPECT_EQ(answer.message(), c.message);
    if (c.payload.empty()) {
      // The field must be absent, which is not the same as an empty object.
      EXPECT_FALSE(answer.has_payload());
    } else {
      auto json = grpcx::CompactText(answer.payload());
      ASSERT_TRUE(json);
      // Compared as text, so key order, spacing and escapes all count.
      EXPECT_EQ(*json, c.payload);
    }
  }
  // The configuration reaches the handler as the file's text.
  auto calls = commander_->Calls();
  EXPECT_NE(
      std::find(
          calls.begin(), calls.end(),
          "CfgSave sample-ms {\n    \"Port\": 8080,\n    \"tag\": \"\\u003c\\u0026\\u003e\"\n}\n"),
      calls.end());
}

// An exception that left the receiver's thread would end the whole process. It has to become a
// declined answer with the stack in its payload and one log entry, and the Start afterwards shows
// that the loop still runs.
TEST_F(ReceiverTest, AFaultInAHandlerDeclinesOnlyThatCommand) {
  httpserver::testing::ScopedLogCapture log;
  StartReceiver();
  gmod::SResponse answer = Ask(Command(gmod::FuncInstall, "throwing-ms"));
  EXPECT_EQ(answer.status(), gmod::StatusDeclined);
  EXPECT_EQ(answer.message(), "server error: handler fault");
  ASSERT_TRUE(answer.has_payload());
  EXPECT_TRUE(answer.payload().fields().contains("Stack"));
  EXPECT_EQ(log->CountContaining(log::Level::Error, "error stack: "), 1);
  EXPECT_EQ(Ask(Command(gmod::FuncStart, "sample-ms")).status(), gmod::StatusSuccessful);
}

TEST_F(ReceiverTest, AnAnswerPastTheBrokersLimitIsDeclined) {
  // Set before StartReceiver: creating the thread is what makes this unlocked write visible to the
  // handler.
  commander_->huge_info = true;
  StartReceiver();
  gmod::SResponse answer = Ask(Command(gmod::FuncSrvInfo, ""));
  EXPECT_EQ(answer.status(), gmod::StatusDeclined);
  EXPECT_FALSE(answer.has_payload());
  EXPECT_NE(answer.message().find("larger than the limit of 4194304 bytes"), std::string::npos);
  // The oversized answer must not have cost the receiver its stream; an ordinary command still
  // gets through.
  EXPECT_EQ(Ask(Command(gmod::FuncStart, "sample-ms")).status(), gmod::StatusSuccessful);
}

TEST_F(ReceiverTest, CommandsWithoutAnAnswerRunAsideAndQueriesCallNothing) {
  StartReceiver();
  // These three only produce a result, so without anyone waiting for it the handler is not called
  // at all.
  for (auto func : {gmod::FuncCfgLoad, gmod::FuncSrvInfo, gmod::FuncVersionsList}) {
    ASSERT_TRUE(broker_.Send(Command(func, "sample-ms", false)));
  }
  // An HTTP request can have effects of its own, so it is carried out even when nobody wants the
  // result.
  ASSERT_TRUE(broker_.Send(Command(gmod::FuncMakeHttpRequest, "sample-ms", false)));
  // An answered command after them: the loop went on at once.
  EXPECT_EQ(Ask(Command(gmod::FuncStop, "sample-ms")).status(), gmod::StatusSuccessful);
  // The HTTP request runs beside the loop and may be recorded after Stop has been answered, so
  // this polls for up to 5 seconds (500 times 10 ms).
  for (int i = 0; i < 500; ++i) {
    if (commander_->Calls().size() >= 2) break;
    std::this_thread::sleep_for(10ms);
  }
  auto calls = commander_->Calls();
  // Exactly two, the HTTP request and Stop, proves that the three queries never reached the
  // handler. The order of the two is open, so each is searched for.
  ASSERT_EQ(calls.size(), 2u);
  // A request without a payload reaches the handler as the text "{}".
  EXPECT_NE(std::find(calls.begin(), calls.end(), "MakeHTTPRequest sample-ms {}"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Stop sample-ms"), calls.end());
  // Ask has already taken the answer to Stop, so anything arriving now would be an answer nobody
  // asked for.
  EXPECT_FALSE(broker_.NextAnswer(300ms).has_value());
}

TEST_F(ReceiverTest, ABrokenStreamIsOpenedAgain) {
  httpserver::testing::ScopedLogCapture log;
  StartReceiver();
  broker_.Break();
  // The count includes the stream just broken, so 2 means one new stream.
  ASSERT_TRUE(broker_.WaitStreams(2, 10s));
  // The broker can see the new stream before the receiver has logged it, so the message is polled
  // for and its exact count is checked afterwards.
  for (int i = 0;
       i < 500 && log->CountPlain(log::Level::Info, {"Command receiver is re-started"}) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(log->CountPlain(log::Level::Info, {"Command receiver is re-started"}), 1);
  EXPECT_EQ(log->CountContaining(log::Level::Error,
                                 "Read from stream: broker closed the stream, device ID: device-1"),
            1);
  EXPECT_EQ(Ask(Command(gmod::FuncStart, "sample-ms")).status(), gmod::StatusSuccessful);
}

TEST_F(ReceiverTest, UploadsInPiecesAndAnEmptyFileAsOnePiece) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  // 5000 bytes split into 2048 + 2048 + 904. An empty file still sends one piece of 0 bytes, which
  // carries the request id, name and type to the broker.
  const std::vector<Case> cases = {{5000, {2048, 2048, 904}}, {0, {0}}};
  StartReceiver();
  std::size_t done = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    commander_->SetUploadContent(std::string(c.size, 'u'));
    gmod::SRequest request = Command(gmod::FuncDataTransfer, "");
    request.set_transfer(gmod::TransferScreenshot);
    gmod::SResponse answer = Ask(request);
    EXPECT_EQ(answer.status(), gmod::StatusSuccessful);
    EXPECT_EQ(answer.message(), "Transfer TransferScreenshot started");
    // The answer only says that the transfer has started, so the upload is awaited separately. The
    // broker's count covers the whole test, hence the running `done`.
    ASSERT_TRUE(broker_.WaitUploads(++done, 10s));
    auto upload = broker_.Uploads().back();
    ASSERT_EQ(upload.pieces.size(), c.pieces.size());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(upload.pieces[i].chunk().size(), c.pieces[i]);
      // Every piece repeats the id, the file name and the type, not just the first one.
      EXPECT_EQ(upload.pieces[i].requestid(), request.requestid());
      EXPECT_EQ(upload.pieces[i].file_name(), "screen.png");
      EXPECT_EQ(upload.pieces[i].content_type(), "image/png");
    }
  }
}

// The join returns only if Start does, so a read that ignored the cancel would hang the test here.
// TearDown then finds the thread no longer joinable and skips its own join.
TEST_F(ReceiverTest, TheContextEndsTheCycleWhileAStreamIsOpen) {
  StartReceiver();
  cancel_();
  thread_.join();  // a blocked read ends with the cancelled call
  EXPECT_TRUE(broker_.WaitStreamEnded(10s));
}

// Keepalive pings every 300 ms while pongs flow do not trouble the broker's default ping
// policy (the stream stays); a connection that goes silent without closing is then noticed
// within the keepalive's time-out and a new stream is opened.
TEST_F(ReceiverTest, ASilentConnectionIsNoticedByKeepaliveAndReopened) {
  httpserver::testing::ScopedLogCapture log;
  tarvo::testing::TcpRelay relay(broker_.port());
  ASSERT_GT(relay.port(), 0);
  // The receiver connects to the relay instead of the broker, so the test can silence the link. By
  // these settings a dead connection shows after about 800 ms: 300 until the next ping and 500
  // without a pong.
  StartReceiver([&](Config& c) {
    c.Address = relay.address();
    c.PingTimeout = 100ms;
    c.KeepaliveTime = 300ms;
    c.KeepaliveTimeout = 500ms;
  });
  // Two seconds cover about six keepalive periods and some twenty of the receiver's own pings at
  // 100 ms; asking for only 5 leaves room for a slow machine.
  std::this_thread::sleep_for(2s);
  auto streams = broker_.Streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_FALSE(streams[0].ended);
  EXPECT_GE(broker_.PingCount(), 5u);

  relay.Freeze();
  ASSERT_TRUE(broker_.WaitStreams(2, 15s)) << "the silent connection was never given up";
  // The second stream must come over a new connection through the relay, not over the frozen one.
  EXPECT_EQ(relay.connections(), 2u);
  EXPECT_EQ(log->CountContaining(log::Level::Error, "Read from stream: "), 1);
  EXPECT_EQ(Ask(Command(gmod::FuncStart, "sample-ms")).status(), gmod::StatusSuccessful);
}

// The command channel opens its stream through the configured proxy (a CONNECT tunnel).
TEST_F(ReceiverTest, TheStreamGoesThroughTheConfiguredProxy) {
  tarvo::testing::ConnectProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  StartReceiver([&](Config& c) { c.Proxy = proxy.url(); });
  EXPECT_EQ(Ask(Command(gmod::FuncStart, "sample-ms")).status(), gmod::StatusSuccessful);
  auto seen = proxy.Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "CONNECT");
  // The tunnel is requested for the broker's address, which shows that the proxy is used as a way
  // there and not as the target.
  EXPECT_EQ(seen[0].authority, broker_.address());
}

// Linux keeps one directory per thread under /proc/self/task, and directory_iterator leaves out
// "." and "..", so the entries are exactly the threads.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The first two numbers in statm are the total and the resident size in pages. With 4096-byte
// pages, 5000 resident pages give 20480000 bytes.
std::size_t ResidentBytes() {
  std::size_t pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A thousand commands of every outcome (answered, declined, faulting, unknown, detached) leave
// the thread count where it was and the memory about where it was.
TEST_F(ReceiverTest, AThousandCommandsLeaveNoThreadsOrMemoryBehind) {
  StartReceiver();
  gmod::SRequest unknown = Command(gmod::FuncUnknown, "x");
  unknown.set_func(static_cast<gmod::Func>(99));
  gmod::SRequest empty_save = Command(gmod::FuncCfgSave, "sample-ms");  // no payload at all
  // Sends n commands in rounds of five; n must be a multiple of 5 for the call count to be exact.
  // Four of each round are answered and four reach the commander, but not the same four: the
  // unknown one is answered without a call, the detached one is called without an answer. So n =
  // 1000 gives 800 of each.
  auto run = [&](int n) {
    // Counted from here, so that the second run waits for its own calls and not for those of the
    // warm-up.
    const std::size_t calls_at_start = commander_->Calls().size();
    std::size_t waited = 0;
    for (int i = 0; i < n; ++i) {
      switch (i % 5) {
        case 0:
          ASSERT_TRUE(broker_.Send(Command(gmod::FuncStart, "sample-ms")));
          break;
        case 1:
          ASSERT_TRUE(broker_.Send(Command(gmod::FuncInstall, "throwing-ms")));
          break;
        case 2:
          ASSERT_TRUE(broker_.Send(unknown));
          break;
        case 3:
          ASSERT_TRUE(broker_.Send(empty_save));
          break;
        case 4:
          ASSERT_TRUE(broker_.Send(Command(gmod::FuncMakeHttpRequest, "sample-ms", false)));
          break;
      }
      if (i % 5 != 4) ++waited;
    }
    // Only the number of answers matters here; draining them all also leaves none behind for the
    // next run.
    for (std::size_t i = 0; i < waited; ++i) {
      auto answer = broker_.NextAnswer(10s);
      ASSERT_TRUE(answer.has_value()) << i << " of " << waited;
    }
    // The detached relays finish on their own: wait until every call was made.
    const std::size_t calls = calls_at_start + static_cast<std::size_t>(n) / 5 * 4;
    for (int i = 0; i < 1000 && commander_->Calls().size() < calls; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  };
  run(100);  // warm-up: the channel's and the allocator's own threads and pools
  // A call is recorded before the thread that made it has ended, so the detached ones get a moment
  // to go before the count.
  std::this_thread::sleep_for(200ms);
  const std::size_t threads_before = ThreadCount();
  const std::size_t memory_before = ResidentBytes();
  const std::size_t calls_before = commander_->Calls().size();
  run(1000);
  EXPECT_EQ(commander_->Calls().size() - calls_before, 800u);
  std::this_thread::sleep_for(200ms);
  // Two threads of slack for the libraries' own; a thread left behind by each detached command
  // would add 200.
  EXPECT_LE(ThreadCount(), threads_before + 2) << "before: " << threads_before;
#if !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer freed memory stays resident in its quarantine; there LeakSanitizer
  // checks at exit that nothing is left behind instead.
  EXPECT_LT(ResidentBytes(), memory_before + (std::size_t(16) << 20))
      << "before: " << memory_before;
#endif
  // Still the first stream: none of the faults made the receiver reconnect.
  EXPECT_EQ(broker_.Streams().size(), 1u);
}

// A peer that answers the connection with bytes that are not HTTP/2 and hangs up: every
// attempt fails, is logged, and is tried again after the pause; the context still ends it.
TEST(ReceiverGarbageTest, APeerSpeakingGarbageIsRetriedUntilTheContextEnds) {
  httpserver::testing::ScopedLogCapture log;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the system picks a free one at bind; getsockname reads it back for the
  // receiver's address.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::thread peer([&] {
    while (!stop) {
      // Waiting at most 50 ms per round lets the thread notice `stop`; a plain blocking accept
      // could keep the join at the end waiting forever.
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted;
      // Sent with sizeof because the bytes contain a zero that would end a C string early.
      // MSG_NOSIGNAL turns a connection already closed by the other side into an error instead of
      // a SIGPIPE that would kill the test.
      const char junk[] = "HTTP/1.1 400 Bad Request\r\n\r\n\x00\xff garbage \x07";
      (void)::send(c, junk, sizeof junk, MSG_NOSIGNAL);
      ::close(c);
    }
  });
  Config config;
  config.ClientCode = "acme";
  config.DeviceID = "device-1";
  config.Address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  config.PingTimeout = 50ms;
  config.ReconnectTimeout = 100ms;
  auto made = CommandReceiver::New(config, std::make_shared<RecordingCommander>());
  ASSERT_TRUE(made) << made.error().text();
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread receiver([&, ctx = ctx] { (*made)->Start(ctx); });
  // gRPC's own connection back-off (1 s, then longer) paces the connections.
  for (int i = 0; i < 500 && accepted < 2; ++i) std::this_thread::sleep_for(10ms);
  // The receiver is stopped first, while the peer still answers. The listener is closed only after
  // the peer's join, since that thread polls it until then.
  cancel();
  receiver.join();
  stop = true;
  peer.join();
  ::close(listener);
  EXPECT_GE(accepted.load(), 2);
  // Connections and failed attempts need not match one to one, so both are checked as lower
  // bounds.
  EXPECT_GE(log->CountContaining(log::Level::Error, "Intro stream: "), 2);
}

TEST(ReceiverNewTest, ACaFileWithoutACertificateIsRefused) {
  tarvo::testing::TempDir dir;
  Config config;
  config.Address = "127.0.0.1:1";
  config.Secure = true;
  config.CAPath = dir.path() + "/ca.pem";
  // The temporary stream is destroyed at the end of the statement, so the text is written out
  // before New reads the file.
  std::ofstream(config.CAPath) << "not a certificate\n";
  // A null commander will do, as New is expected to fail on the certificate and no receiver is
  // ever started.
  auto made = CommandReceiver::New(config, nullptr);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "failed to add server CA's certificate");
  // A missing file must be refused as well; its message is not checked, only the failure.
  config.CAPath = dir.path() + "/none.pem";
  EXPECT_FALSE(CommandReceiver::New(config, nullptr));
}

}  // namespace
}  // namespace tarvo::cmdproc
