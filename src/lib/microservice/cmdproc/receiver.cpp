/*
 * Keeps a gRPC stream open to a broker, carries out the commands that arrive on it and sends back
 * the answers. Start runs one stream per cycle: it introduces the client, starts a ping task and
 * stays in Serve until a read or a send fails, then waits and connects again. Serve passes
 * commands through handleRequest to dispatch, which calls the Commander. Commands without an
 * answer, and file uploads, run as detached tasks whose number is bounded. Those tasks use the
 * receiver's members, so they are stopped before it is destroyed.
 */
#include "lib/microservice/cmdproc/receiver.h"

#include <google/protobuf/util/json_util.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "lib/core/log/http_log.h"
#include "lib/core/log/http_mask.h"
#include "lib/core/log/log.h"
#include "lib/core/runtime/task.h"
#include "lib/microservice/transport/grpc/enum_text.h"
#include "lib/microservice/transport/grpc/payload.h"
#include "lib/microservice/transport/http/proxy.h"

namespace tarvo::cmdproc {
namespace {

// Whether `pem` holds at least one certificate.
bool HasCertificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return false;
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) return false;
  X509_free(cert);
  return true;
}

Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(ErrnoError("open " + path, errno));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The host part of "host:port" or "[v6]:port".
std::string HostOf(const std::string& address) {
  if (address.starts_with('[')) {
    auto end = address.find(']');
    return end == std::string::npos ? address : address.substr(1, end - 1);
  }
  auto colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

// The port of "host:port" or "[v6]:port"; 0 when there is none.
int PortOf(const std::string& address) {
  auto colon = address.rfind(':');
  auto bracket = address.rfind(']');
  // A colon before the closing bracket belongs to the IPv6 address: "[a:b]" has its last colon at
  // 2 and the bracket at 4, which gives 0, while "[a:b]:443" has it at 5 and gives 443.
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return 0;
  return std::atoi(address.c_str() + colon + 1);
}

// A message as JSON for a debug line, credentials masked and the length capped.
std::string Render(const google::protobuf::Message& message) {
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(message, &out).ok()) {
    out = message.ShortDebugString();
  }
  // Masked before it is capped, so the cut cannot split a credential before the masking sees it.
  return log::Capped(log::MaskText(out));
}

const gmod::SResponse& PingMessage() {
  static const gmod::SResponse ping = [] {
    gmod::SResponse m;
    m.set_requestid("ping");
    return m;
  }();
  return ping;
}

}  // namespace

std::string GRPCToErrorMsg(const grpc::Status& status) { return status.error_message(); }

// One SenderStream: the call, and the lock that serialises its sends.
class CommandReceiver::Stream {
 public:
  Stream(sender::Sender::Stub& stub, const Context& ctx) {
    // The receiver's end cancels the call, which ends a blocked read at once.
    cancel_ = ctx.OnCancel([this] { call_.TryCancel(); });
    // The cancel hook is already in place; gRPC remembers a TryCancel made before the call starts
    // and ends the call as it begins.
    rw_ = stub.SenderStream(&call_);
  }
  ~Stream() { cancel_ = CancelRegistration(); }

  bool Write(const gmod::SResponse& message) {
    // gRPC allows one writer at a time, and both the ping task and the command loop write. Once
    // half_closed_ is set, a write is not passed on, since gRPC forbids writing after WritesDone;
    // it reports failure like a broken stream.
    std::lock_guard lock(mu_);
    return !half_closed_ && rw_->Write(message);
  }
  // No lock: a read may run beside a write, and only the command loop reads. Taking mu_ here would
  // hold up the pings for as long as the read waits.
  bool Read(gmod::SRequest* request) { return rw_->Read(request); }
  bool WritesDone() {
    std::lock_guard lock(mu_);
    half_closed_ = true;
    return rw_->WritesDone();
  }
  void Cancel() { call_.TryCancel(); }
  // Every task that reads or writes must have ended.
  grpc::Status Finish() { return rw_->Finish(); }

 private:
  grpc::ClientContext call_;
  std::unique_ptr<grpc::ClientReaderWriter<gmod::SResponse, gmod::SRequest>> rw_;
  std::mutex mu_;
  bool half_closed_ = false;
  CancelRegistration cancel_;
};

// Commands that do not wait for an answer: at most kMaxDetachedCommands at once.
struct CommandReceiver::Detached {
  TaskGroup tasks{"command"};
  std::mutex mu;
  std::condition_variable room;
  std::size_t running = 0;
};

// What can fail is done here, before the object exists: reading the CA files and creating the
// channel. With TLS, CAPath replaces the trusted roots; without it ExtraCAPath is added to the
// system's; with neither, gRPC's default roots apply. When both paths are set, ExtraCAPath is not
// read.
Result<std::unique_ptr<CommandReceiver>> CommandReceiver::New(
    Config config, std::shared_ptr<Commander> commander) {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  grpc::ChannelArguments args;
  // A silent network is noticed by the transport, not only by a failing ping.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(config.KeepaliveTime.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(config.KeepaliveTimeout.count()));
  // Zero lifts the limit on keepalive pings sent while no data flows; under a limit, an idle
  // stream would stop being probed.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  if (config.Secure) {
    grpc::SslCredentialsOptions options;
    if (!config.CAPath.empty()) {
      auto pem = ReadText(config.CAPath);
      if (!pem) return Fail(pem.error());
      if (!HasCertificate(*pem)) return Fail(Error::New("failed to add server CA's certificate"));
      options.pem_root_certs = std::move(*pem);
    } else if (!config.ExtraCAPath.empty()) {
      auto system = ReadText(X509_get_default_cert_file());
      auto extra = ReadText(config.ExtraCAPath);
      if (!extra) return Fail(extra.error());
      if (!HasCertificate(*extra)) return Fail(Error::New("failed to add server CA's certificate"));
      // The system file may be missing, the extra one may not. The line break keeps the end of the
      // first file from running into the BEGIN line of the second.
      options.pem_root_certs = (system ? *system + "\n" : std::string()) + *extra;
    }
    credentials = grpc::SslCredentials(options);
    // The server's certificate is checked against the host of Address even when another host is
    // dialled: with Address "broker:443" and DialAddress "node:443" it must be made out to
    // "broker".
    if (!config.DialAddress.empty()) args.SetSslTargetNameOverride(HostOf(config.Address));
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  const std::string target = config.DialAddress.empty() ? config.Address : config.DialAddress;
  // The one proxy rule of every outgoing connection; grpc++ would otherwise read the
  // environment by itself, without the `Proxy` setting.
  const std::string proxy =
      httpclient::ProxyFor(config.Proxy, config.ProxyEnv, config.Secure ? "https" : "http",
                           HostOf(config.Address), PortOf(config.Address));
  if (proxy.empty()) {
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  } else {
    args.SetString(GRPC_ARG_HTTP_PROXY, proxy);
  }
  // Creating the channel does not connect; an unreachable broker first shows as a failed intro in
  // Start.
  auto channel = grpc::CreateCustomChannel(target, credentials, args);
  if (!channel) return Fail(Errorf("create the channel to {}", target));
  return std::unique_ptr<CommandReceiver>(
      new CommandReceiver(std::move(config), std::move(commander), std::move(channel)));
}

CommandReceiver::CommandReceiver(Config config, std::shared_ptr<Commander> commander,
                                 std::shared_ptr<grpc::Channel> channel)
    : config_(std::move(config)),
      commander_(std::move(commander)),
      channel_(std::move(channel)),
      stub_(sender::Sender::NewStub(channel_)),
      detached_(std::make_unique<Detached>()) {
  info_.set_clientcode(config_.ClientCode);
  info_.set_posid(config_.PosID);
  info_.set_deviceid(config_.DeviceID);
}

CommandReceiver::~CommandReceiver() { detached_->tasks.Stop(); }

// Blocks until the context ends. Each cycle keeps its stream in an inner block, so the call is
// gone before the wait for the next attempt begins. A failed intro takes the same wait as a stream
// that broke later.
void CommandReceiver::Start(const Context& ctx) {
  bool started = false;
  while (!ctx.Done()) {
    {
      Stream stream(*stub_, ctx);
      gmod::SResponse intro;
      *intro.mutable_client() = info_;
      if (!stream.Write(intro)) {
        log::Errorf("Intro stream: {}", GRPCToErrorMsg(stream.Finish()));
      } else {
        BackgroundTask ping("ping");
        ping.Start(ctx, [this, &stream](const Context& ping_ctx) {
          while (!ping_ctx.WaitFor(config_.PingTimeout)) {
            if (stream.Write(PingMessage())) continue;
            log::Errorf("Ping: EOF, close the stream");
            // Closes only the sending side; the read that Serve is blocked in returns when the
            // peer or the transport ends the call.
            if (!stream.WritesDone()) log::Errorf("Close: {}", "the stream is closed");
            return;
          }
        });
        log::Info(started ? "Command receiver is re-started" : "Command receiver is started");
        started = true;
        const StreamEnd end = Serve(ctx, stream);
        // The ping task never writes on a stream the cycle has left: it is stopped and joined
        // before the call is finished and destroyed.
        ping.Stop();
        // Finish waits for the call's final status. After a failed read the call is already over,
        // but after a failed send or at shutdown the server may still hold it open, and without
        // the cancel Finish could block.
        if (ctx.Done() || end == StreamEnd::kSendFailed) stream.Cancel();
        const std::string why = GRPCToErrorMsg(stream.Finish());
        if (!ctx.Done()) {
          if (end == StreamEnd::kReadFailed) {
            log::Errorf("Read from stream: {}, device ID: {}", why, config_.DeviceID);
          } else {
            log::Errorf("Send to stream: {}, device ID: {}", why, config_.DeviceID);
          }
        }
      }
    }
    if (ctx.WaitFor(config_.ReconnectTimeout)) break;
  }
  // Commands still running end with the receiver's context.
  detached_->tasks.Stop();
}

// Handles one request at a time. A command that wants an answer runs on this thread, so answers
// leave in the order of their requests and the next read waits for the command; the others are
// handed to detached tasks.
CommandReceiver::StreamEnd CommandReceiver::Serve(const Context& ctx, Stream& stream) {
  for (;;) {
    gmod::SRequest request;
    if (!stream.Read(&request)) return StreamEnd::kReadFailed;
    if (request.requestid() == "pong") continue;
    if (log::IsDebugLevel()) log::Debugf("Received request: {}", Render(request));
    if (request.waitresponse()) {
      gmod::SResponse answer = handleRequest(ctx, request, true);
      if (!stream.Write(answer)) return StreamEnd::kSendFailed;
      if (log::IsDebugLevel()) log::Debugf("response sent to stream {}", config_.DeviceID);
    } else {
      // The request is captured by value, because the task may still run when the loop's variable
      // is gone. The returned answer is dropped, so a failure of such a command is not reported to
      // the broker.
      RunDetached(ctx, [this, request](const Context& task_ctx) {
        (void)handleRequest(task_ctx, request, false);
      });
    }
  }
}

void CommandReceiver::RunDetached(const Context& ctx, std::function<void(const Context&)> work) {
  Detached& d = *detached_;
  {
    // Back-pressure: the loop waits for room instead of dropping the command.
    std::unique_lock lock(d.mu);
    auto reg = ctx.OnCancel([&d] { d.room.notify_all(); });
    d.room.wait(lock, [&] { return d.running < kMaxDetachedCommands || ctx.Done(); });
    // The wait also ends on cancellation; the work is then dropped without taking a slot.
    if (ctx.Done()) return;
    // Counted before the task starts: a quick task could otherwise lower the count first, and at
    // zero the unsigned value would wrap and leave no room for later commands.
    ++d.running;
  }
  bool started = d.tasks.Go(ctx, [&d, work = std::move(work)](const Context& task_ctx) {
    work(task_ctx);
    std::lock_guard lock(d.mu);
    --d.running;
    d.room.notify_all();
  });
  if (!started) {
    std::lock_guard lock(d.mu);
    // No task will give this slot back, so it is returned here; otherwise the room would shrink by
    // one for good.
    --d.running;
  }
}

gmod::SResponse CommandReceiver::handleRequest(const Context& ctx, const gmod::SRequest& request,
                                               bool answering) {
  gmod::SResponse answer;
  answer.set_requestid(request.requestid());
  *answer.mutable_client() = request.client();
  answer.set_status(gmod::StatusSuccessful);
  try {
    if (Status st = dispatch(ctx, request, answering, answer); !st) {
      answer.set_status(gmod::StatusDeclined);
      answer.set_message(st.error().text());
    }
  } catch (const std::exception& e) {
    // A fault in a handler declines this command; the receiver goes on with the next one.
    const std::string stack = std::string("exception: ") + e.what();
    log::Errorf("error stack: {}", stack);
    // dispatch may have filled part of the answer before it threw, so the answer is emptied and
    // the id and client are set again.
    answer.Clear();
    answer.set_requestid(request.requestid());
    *answer.mutable_client() = request.client();
    answer.set_status(gmod::StatusDeclined);
    answer.set_message(std::string("server error: ") + e.what());
    gojson::Json fault = gojson::Json::object();
    fault["Stack"] = stack;
    if (auto payload = grpcx::RecordToStruct(fault)) *answer.mutable_payload() = *payload;
  }
  // An answer of exactly kMaxAnswerBytes passes, and one that nobody waits for is not measured.
  // Only the payload is cleared, so the id and client still tell the broker which command was
  // declined.
  if (answering && answer.ByteSizeLong() > kMaxAnswerBytes) {
    // The broker would drop the stream for an answer past its receive limit.
    const std::size_t size = answer.ByteSizeLong();
    answer.clear_payload();
    answer.set_status(gmod::StatusDeclined);
    answer.set_message(fmt::format("the answer of {} bytes is larger than the limit of {} bytes",
                                   size, kMaxAnswerBytes));
  }
  if (log::IsDebugLevel()) log::Debugf("message for response: {}", Render(answer));
  return answer;
}

// Calls the Commander method for the request's func. Loading a configuration, service information
// and the versions list return at once when nobody waits, as their result would go nowhere; the
// other commands run either way. A returned error becomes a declined answer in handleRequest.
Status CommandReceiver::dispatch(const Context& ctx, const gmod::SRequest& request, bool answering,
                                 gmod::SResponse& answer) {
  const std::string& service = request.service();
  const std::string& version = request.version();
  Commander& c = *commander_;
  auto message = [&](std::string text) {
    if (answering) answer.set_message(std::move(text));
  };
  auto put_payload = [&](const gojson::Json& record) -> Status {
    auto payload = grpcx::RecordToStruct(record);
    if (!payload) return Fail(payload.error());
    *answer.mutable_payload() = std::move(*payload);
    return {};
  };
  switch (request.func()) {
    case gmod::FuncInstall:
      if (Status st = c.Install(ctx, service, version); !st) return st;
      message(fmt::format("Service {} {} installed successfully", service, version));
      return {};
    case gmod::FuncUpdate:
      if (Status st = c.Update(ctx, service, version); !st) return st;
      message(fmt::format("Service {} {} updated successfully", service, version));
      return {};
    case gmod::FuncRemove:
      if (Status st = c.Remove(ctx, service, version); !st) return st;
      message(fmt::format("Service {} removed successfully", service));
      return {};
    case gmod::FuncStart:
      if (Status st = c.Start(ctx, service, version); !st) return st;
      message(fmt::format("Service {} started successfully", service));
      return {};
    case gmod::FuncStop:
      if (Status st = c.Stop(ctx, service, version); !st) return st;
      message(fmt::format("Service {} stopped successfully", service));
      return {};
    case gmod::FuncCfgLoad: {
      if (!answering) return {};
      auto text = c.CfgLoad(ctx, service, version);
      if (!text) return Fail(text.error());
      auto parsed = gojson::Parse(*text);
      if (!parsed) return Fail(parsed.error());
      if (Status st = put_payload(*parsed); !st) return st;
      message(fmt::format("Service {}, configuration loaded successfully", service));
      return {};
    }
    case gmod::FuncCfgSave: {
      auto text = grpcx::CfgSaveText(request.payload());
      if (!text) return Fail(text.error());
      if (Status st = c.CfgSave(ctx, service, version, *text); !st) return st;
      message(fmt::format("Service {}, configuration saved successfully", service));
      return {};
    }
    case gmod::FuncSrvInfo: {
      if (!answering) return {};
      auto info = c.SrvInfo(ctx, service, version);
      if (!info) return Fail(info.error());
      gojson::Json record = gojson::Json::object();
      if (!info->is_null()) record["info"] = *info;
      if (Status st = put_payload(record); !st) return st;
      message("Service information received successfully");
      return {};
    }
    case gmod::FuncVersionsList: {
      if (!answering) return {};
      auto builds = c.VersionsList(ctx, service, version);
      if (!builds) return Fail(builds.error());
      gojson::Json record = gojson::Json::object();
      if (!service.empty()) record["serviceName"] = service;
      // Null and an empty array are both left out: for service "db" without builds the record is
      // {"serviceName":"db"}.
      if (!builds->is_null() && !(builds->is_array() && builds->empty())) {
        record["builds"] = *builds;
      }
      if (Status st = put_payload(record); !st) return st;
      message("Versions list received successfully");
      return {};
    }
    case gmod::FuncMakeHttpRequest: {
      auto text = grpcx::CompactText(request.payload());
      if (!text) return Fail(text.error());
      auto result = c.MakeHTTPRequest(ctx, service, *text);
      if (!result) return Fail(result.error());
      // Tested only after the call: the HTTP request is made even when nobody waits for its
      // result.
      if (!answering) return {};
      gojson::Json record = gojson::Json::object();
      if (!result->is_null()) record["info"] = *result;
      if (Status st = put_payload(record); !st) return st;
      message(fmt::format("Service {}, request processed successfully", service));
      return {};
    }
    case gmod::FuncDataTransfer: {
      if (Status st = transferProcessor(ctx, request); !st) return st;
      message(fmt::format("Transfer {} started", grpcx::TransferText(request.transfer())));
      return {};
    }
    default:
      return Errorf("unknown func: {}", grpcx::FuncText(request.func()));
  }
}

Status CommandReceiver::transferProcessor(const Context& ctx, const gmod::SRequest& request) {
  // Fetched before the upload is detached, so a failure here still declines the command; failures
  // during the upload are only logged.
  auto file = commander_->DataTransfer(ctx, request.transfer());
  if (!file) return Fail(file.error());
  auto call = std::make_shared<grpc::ClientContext>();
  // std::function needs a copyable callable, so the file sits behind a shared pointer and copies
  // of the lambda share it. The task moves the file out, so it can run once only.
  RunDetached(
      ctx,
      [this, id = request.requestid(), file = std::make_shared<TransferFile>(std::move(*file)),
       call](const Context& task_ctx) mutable { upload(task_ctx, id, std::move(*file), call); });
  return {};
}

// Sends the file as a stream of pieces and closes the source on each way out of the loop. With
// pieces of 4 bytes, a 10-byte file may be read as 4, 4, 2 and 0: three pieces are sent and the
// fourth read ends the stream.
void CommandReceiver::upload(const Context& ctx, const std::string& request_id, TransferFile file,
                             const std::shared_ptr<grpc::ClientContext>& call) {
  auto cancel = ctx.OnCancel([call] { call->TryCancel(); });
  sender::FileUploadResponse receipt;
  auto writer = stub_->Upload(call.get(), &receipt);
  // A configured size of zero or less takes the default: an empty buffer could only give reads of
  // zero bytes, which count as the end of the file.
  const std::size_t piece_size =
      static_cast<std::size_t>(config_.ChunkSize > 0 ? config_.ChunkSize : kDefaultChunkSize);
  std::vector<char> buffer(piece_size);
  // One message is reused: the id, name and type go out with each piece, and only the chunk is
  // replaced.
  sender::FileUploadRequest piece;
  piece.set_requestid(request_id);
  piece.set_file_name(file.name);
  piece.set_content_type(file.content_type);
  for (std::int64_t number = 1;; ++number) {
    auto n = file.source->Read(buffer);
    if (!n) {
      log::Errorf("Read batch {}: {}, device ID: {}", number, n.error(), config_.DeviceID);
      break;
    }
    if (*n == 0) {
      // An empty file still sends one piece, without a chunk, so that the server learns its name.
      if (number == 1 && !writer->Write(piece)) {
        log::Errorf("Send sempty file: {}, to stream: {}, device ID: {}", file.name, 1,
                    config_.DeviceID);
        break;
      }
      writer->WritesDone();
      grpc::Status status = writer->Finish();
      if (!status.ok()) {
        log::Errorf("End stream {}: {}", request_id, GRPCToErrorMsg(status));
      } else {
        log::Infof("Sent - {} bytes - {}", receipt.size(), receipt.file_name());
      }
      // Marks the call as finished; the code after the loop would otherwise call Finish a second
      // time, which gRPC does not allow.
      writer.reset();
      break;
    }
    // A read may fill only part of the buffer; what lies beyond `*n` can be bytes of an earlier
    // piece and is left out.
    piece.set_chunk(buffer.data(), *n);
    if (!writer->Write(piece)) {
      log::Errorf("Send {} batch #{} to stream: {}, device ID: {}", file.name, number,
                  "the stream is closed", config_.DeviceID);
      break;
    }
    log::Tracef("Sent - batch #{} - size - {}, device ID: {}", number, *n, config_.DeviceID);
  }
  if (Status closed = file.source->Close(); !closed) log::Error(closed.error());
  // An unfinished upload is abandoned.
  call->TryCancel();
  // A writer is left only when a read or a write failed. The cancel keeps Finish from waiting for
  // the server, and the status is dropped because the failure is already logged.
  if (writer) (void)writer->Finish();
}

}  // namespace tarvo::cmdproc
