// A loopback command broker for tests: a real gRPC server of sender.Sender on 127.0.0.1 (a free
// port), plaintext or TLS, standing in for the cloud broker that the installer dials.
//
//   GrpcBroker broker;               // plaintext; GrpcBroker broker(GrpcBroker::Tls{chain, key})
//   dial broker.address()            // "127.0.0.1:PORT"
//   broker.WaitStreams(1, 5s)        // a SenderStream sent its opening message
//   broker.Send(command)             // an SRequest on the latest stream
//   broker.NextAnswer(5s)            // the next SResponse that is neither opening nor ping
//   broker.Break(status), Cancel()   // end the latest stream with a status, or cancel it
//   broker.GoSilent()                // stop answering pings
//   broker.WaitUploads(1, 5s)        // an Upload completed; its pieces are recorded
//
// Every ping ("ping" request id) is counted and answered with a pong (request id "pong") until
// the broker goes silent. A client's half-close ends the stream with OK, as the broker does.
// An upload is answered with the first piece's file name and the number of content bytes, or
// with the status set by FailUploads. Every wait is bounded by its time-out; the destructor
// shuts the server down with a short deadline, cancelling what is still open.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gmod/gmod.pb.h"
#include "sender/sender.grpc.pb.h"

namespace tarvo::testing {

class GrpcBroker {
 public:
  using Duration = std::chrono::milliseconds;

  struct Tls {
    std::string cert_chain_pem;  // leaf first, then intermediates
    std::string key_pem;
  };

  // What the broker saw of one SenderStream.
  struct StreamRecord {
    std::optional<gmod::SResponse> opening;  // the first message
    std::vector<gmod::SResponse> received;   // every message after the opening, in order
    std::size_t pings = 0;
    bool had_deadline = false;
    std::multimap<std::string, std::string> metadata;  // the client's call metadata
    bool half_closed = false;                          // the client ended its side
    bool ended = false;                                // the call is over
  };

  // What the broker saw of one Upload.
  struct UploadRecord {
    std::vector<sender::FileUploadRequest> pieces;
    bool half_closed = false;  // the client finished sending
    bool ended = false;
  };

  GrpcBroker();                  // plaintext
  explicit GrpcBroker(Tls tls);  // TLS with this identity
  ~GrpcBroker();
  GrpcBroker(const GrpcBroker&) = delete;
  GrpcBroker& operator=(const GrpcBroker&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Command stream ---------------------------------------------------------------------------

  // True once `n` streams have sent their opening message.
  bool WaitStreams(std::size_t n, Duration timeout);
  // True once `n` pings arrived, over all streams.
  bool WaitPings(std::size_t n, Duration timeout);
  // True once the latest stream's call is over.
  bool WaitStreamEnded(Duration timeout);
  // Copies of the records of every stream so far, in opening order.
  std::vector<StreamRecord> Streams();
  std::size_t PingCount();

  // Sends `request` on the latest stream; false when there is none or it has ended.
  bool Send(const gmod::SRequest& request);
  // The next received message that is neither an opening nor a ping, in arrival order.
  std::optional<gmod::SResponse> NextAnswer(Duration timeout);
  // Ends the latest stream with `status` (the client's next read fails with it).
  void Break(grpc::Status status = grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                                "broker closed the stream"));
  // Cancels the latest stream's call (the client sees CANCELLED).
  void Cancel();
  // From now on pings get no pong; the streams stay open.
  void GoSilent();

  // Uploads ----------------------------------------------------------------------------------

  // True once `n` uploads were half-closed by their client and answered.
  bool WaitUploads(std::size_t n, Duration timeout);
  // True once `n` uploads are over, however they ended (a cancelled one too).
  bool WaitUploadsEnded(std::size_t n, Duration timeout);
  std::vector<UploadRecord> Uploads();
  // Answers every later upload with `status` instead of a receipt.
  void FailUploads(grpc::Status status);

 private:
  class StreamReactor;
  class UploadReactor;
  class Service;
  struct StreamState;
  struct UploadState;

  void Start(std::shared_ptr<grpc::ServerCredentials> credentials);
  template <typename Pred>
  bool WaitFor(Duration timeout, Pred pred);

  std::mutex mu_;  // guards the records below
  std::condition_variable cv_;
  std::vector<std::shared_ptr<StreamState>> streams_;
  std::vector<std::shared_ptr<UploadState>> uploads_;
  std::size_t pings_ = 0;
  std::size_t answers_taken_ = 0;
  std::vector<gmod::SResponse> answers_;
  bool silent_ = false;
  std::optional<grpc::Status> upload_failure_;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace tarvo::testing
