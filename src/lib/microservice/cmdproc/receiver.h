// The command receiver: keeps one command stream open to the cloud broker, identifies the
// workstation on it, keeps it alive with pings, reopens it whenever it breaks, turns each
// command into a call on a `Commander` and sends the answer back. It knows the protocol and
// nothing of installing services.
//
// Threads: `Start` runs the cycle on the calling thread until its context ends. While a stream
// is open, a ping task of its own runs beside it and is stopped and joined before the stream
// goes. Commands that wait for an answer run on the cycle's thread, one at a time; the others
// run on a bounded group of tasks (`kMaxDetachedCommands` at once; the loop waits for room
// rather than dropping one), all ended and joined with the receiver. Every send on a stream
// takes the stream's lock, so an answer and a ping never interleave.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "gmod/gmod.pb.h"
#include "lib/core/build/settings.h"
#include "lib/core/contracts/context.h"
#include "lib/core/errors/error.h"
#include "lib/core/utils/gojson.h"
#include "sender/sender.grpc.pb.h"

namespace tarvo::cmdproc {

struct Config {
  std::string ClientCode;
  std::string PosID;
  std::string DeviceID;
  std::string Address;  // "host:port" of the broker
  std::string CAPath;   // PEM file of trusted authorities; empty: the system's roots
  bool Secure = false;  // TLS, or plaintext
  std::chrono::milliseconds PingTimeout{0};
  std::chrono::milliseconds ReconnectTimeout{0};
  std::int64_t ChunkSize = 0;  // upload piece size; 0 or negative: 2048
  // Keepalive of the connection: a broker that stops answering at the transport level is
  // detected after `KeepaliveTime` + `KeepaliveTimeout` and the stream is reopened.
  std::chrono::milliseconds KeepaliveTime{std::chrono::minutes(2)};
  std::chrono::milliseconds KeepaliveTimeout{std::chrono::seconds(20)};
  // With `Secure` and no `CAPath`: a PEM file whose authorities are trusted besides the
  // system's roots (grpc++ replaces the system's roots when it is given any, so both go in).
  std::string ExtraCAPath;
  // Dial this address instead of `Address`, checking the certificate for `Address`'s host
  // (the `Resolve` setting); empty: dial `Address`.
  std::string DialAddress;
  // The `Proxy` setting; empty: the environment's variables decide (httpclient::ProxyFor).
  std::string Proxy;
  build::ProxyEnvironment ProxyEnv;
};

// A file to upload: read piece by piece, closed once.
class FileSource {
 public:
  virtual ~FileSource() = default;
  // Up to `out.size()` bytes; 0 at the end.
  virtual Result<std::size_t> Read(std::span<char> out) = 0;
  virtual Status Close() = 0;
};

struct TransferFile {
  std::string name;
  std::string content_type;
  std::unique_ptr<FileSource> source;
};

// The application's command handlers. Calls may come concurrently (commands that do not wait
// for an answer run side by side). `ctx` ends with the receiver.
class Commander {
 public:
  virtual ~Commander() = default;
  virtual Result<std::string> CfgLoad(const Context& ctx, const std::string& service,
                                      const std::string& version) = 0;
  virtual Status CfgSave(const Context& ctx, const std::string& service, const std::string& version,
                         const std::string& config_json) = 0;
  virtual Result<TransferFile> DataTransfer(const Context& ctx, int kind) = 0;
  virtual Status Install(const Context& ctx, const std::string& service,
                         const std::string& version) = 0;
  virtual Result<gojson::Json> MakeHTTPRequest(const Context& ctx, const std::string& service,
                                               const std::string& request_json) = 0;
  virtual Status Remove(const Context& ctx, const std::string& service,
                        const std::string& version) = 0;
  virtual Result<gojson::Json> SrvInfo(const Context& ctx, const std::string& service,
                                       const std::string& version) = 0;
  virtual Status Start(const Context& ctx, const std::string& service,
                       const std::string& version) = 0;
  virtual Status Stop(const Context& ctx, const std::string& service,
                      const std::string& version) = 0;
  virtual Status Update(const Context& ctx, const std::string& service,
                        const std::string& version) = 0;
  virtual Result<gojson::Json> VersionsList(const Context& ctx, const std::string& service,
                                            const std::string& version) = 0;
};

// The status message of a gRPC failure.
std::string GRPCToErrorMsg(const grpc::Status& status);

class CommandReceiver {
 public:
  static constexpr std::int64_t kDefaultChunkSize = 2048;
  static constexpr std::size_t kMaxDetachedCommands = 8;
  // The broker's default receive limit: a larger answer would break the stream.
  static constexpr std::size_t kMaxAnswerBytes = std::size_t(4) << 20;

  // Sets up the channel (it connects lazily) and the workstation's identity. Fails when the CA
  // file cannot be read or holds no certificate ("failed to add server CA's certificate").
  static Result<std::unique_ptr<CommandReceiver>> New(Config config,
                                                      std::shared_ptr<Commander> commander);
  ~CommandReceiver();

  // The receive cycle: open, introduce, ping, serve, reopen; until `ctx` ends.
  void Start(const Context& ctx);

  // The answer to one command (`answering`: the broker waits for it).
  gmod::SResponse handleRequest(const Context& ctx, const gmod::SRequest& request, bool answering);

  const gmod::Info& info() const { return info_; }

 private:
  class Stream;
  enum class StreamEnd { kReadFailed, kSendFailed };
  CommandReceiver(Config config, std::shared_ptr<Commander> commander,
                  std::shared_ptr<grpc::Channel> channel);
  // The request loop; how the stream ended.
  StreamEnd Serve(const Context& ctx, Stream& stream);
  Status dispatch(const Context& ctx, const gmod::SRequest& request, bool answering,
                  gmod::SResponse& answer);
  Status transferProcessor(const Context& ctx, const gmod::SRequest& request);
  void upload(const Context& ctx, const std::string& request_id, TransferFile file,
              const std::shared_ptr<grpc::ClientContext>& call_ctx);
  void RunDetached(const Context& ctx, std::function<void(const Context&)> work);

  Config config_;
  std::shared_ptr<Commander> commander_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<sender::Sender::Stub> stub_;
  gmod::Info info_;
  struct Detached;
  std::unique_ptr<Detached> detached_;  // last: its tasks use the members above
};

}  // namespace tarvo::cmdproc
