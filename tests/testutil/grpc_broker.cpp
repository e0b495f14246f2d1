/*
 * Records what clients send to an in-process gRPC server and lets the test thread act on the
 * latest stream. Service makes a shared state for each call, lists it in the broker and hands it
 * to a reactor that gRPC drives. Reactors update records under mu_ and then notify cv_, on which
 * the waiting methods sleep. Send, Break and Cancel copy the latest state under mu_, release it,
 * then take that stream's ops. Code holding mu_ must not take ops: a reaction run inline under ops
 * takes mu_ itself.
 */
#include "testutil/grpc_broker.h"

#include <atomic>
#include <deque>
#include <stdexcept>
#include <utility>

namespace tarvo::testing {

// One stream's record and the handle to its reactor. `ops` serialises the reactor's
// operations (a write and Finish must not run in parallel); it is recursive because gRPC may
// run a reaction on the thread that started the operation.
struct GrpcBroker::StreamState {
  StreamRecord record;  // under the broker's mutex
  std::recursive_mutex ops;
  StreamReactor* reactor = nullptr;  // under `ops`; null once the call is over
};

struct GrpcBroker::UploadState {
  UploadRecord record;  // under the broker's mutex
};

class GrpcBroker::StreamReactor : public grpc::ServerBidiReactor<gmod::SResponse, gmod::SRequest> {
 public:
  StreamReactor(GrpcBroker* broker, std::shared_ptr<StreamState> state,
                grpc::CallbackServerContext* context)
      : broker_(broker), state_(std::move(state)), context_(context) {
    {
      std::lock_guard lk(broker_->mu_);
      // A call without a deadline reports the largest time point.
      state_->record.had_deadline =
          context->deadline() != std::chrono::system_clock::time_point::max();
      for (const auto& [k, v] : context->client_metadata()) {
        // The keys and values are views without a terminating zero, so the sizes are passed; a key
        // may occur more than once.
        state_->record.metadata.emplace(std::string(k.data(), k.size()),
                                        std::string(v.data(), v.size()));
      }
    }
    std::lock_guard ops(state_->ops);
    state_->reactor = this;
    StartRead(&in_);
  }

  // Queues `request`; false once the stream is finishing. Called under `ops`.
  bool Enqueue(gmod::SRequest request) {
    if (finishing_) return false;
    out_.push_back(std::move(request));
    // Only one write may be under way. With A being written, B just waits in the queue and
    // OnWriteDone starts it. The pointer stays valid because push_back on a deque does not move
    // its elements.
    if (out_.size() == 1) StartWrite(&out_.front());
    return true;
  }

  // Finishes with `status`, after the write under way. Called under `ops`.
  void End(grpc::Status status) {
    if (finishing_) return;
    finishing_ = true;
    final_ = std::move(status);
    // With messages still queued, OnWriteDone calls DoFinish after the last one, so they go out
    // before the status.
    if (out_.empty()) DoFinish();
  }

  // Cancels the call, as a broker that drops the connection does. Called under `ops`.
  void Cancel() { context_->TryCancel(); }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The client's half-close, unless the broker was ending the call; a cancellation is
      // known for sure only when the call is over.
      std::lock_guard ops(state_->ops);
      // Must be read before End, which sets finishing_ itself.
      read_ended_ = !finishing_;
      End(grpc::Status::OK);
      return;
    }
    bool pong = false;
    {
      std::lock_guard lk(broker_->mu_);
      auto& rec = state_->record;
      // The first message is the opening whatever its request id, so it counts neither as a ping
      // nor as an answer.
      if (!rec.opening) {
        rec.opening = in_;
      } else {
        rec.received.push_back(in_);
        if (in_.requestid() == "ping") {
          ++rec.pings;
          ++broker_->pings_;
          pong = !broker_->silent_;
        } else {
          broker_->answers_.push_back(in_);
        }
      }
    }
    broker_->cv_.notify_all();
    std::lock_guard ops(state_->ops);
    if (pong) {
      gmod::SRequest p;
      p.set_requestid("pong");
      // The pong is dropped if the stream is already finishing.
      Enqueue(std::move(p));
    }
    // in_ is reused, so the next read starts after the message was copied into the record; this
    // also keeps messages in order. Reading goes on while queued writes drain, but not after
    // Finish.
    if (!finished_) StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard ops(state_->ops);
    // The front is the message whose write just ended, whether it succeeded or not.
    out_.pop_front();
    if (!ok) {
      // The call is going away; nothing more can be written.
      out_.clear();
      finishing_ = true;
      DoFinish();
      return;
    }
    if (!out_.empty()) {
      StartWrite(&out_.front());
    } else if (finishing_) {
      DoFinish();
    }
  }

  void OnCancel() override { cancelled_ = true; }

  void OnDone() override {
    bool half_closed = false;
    {
      std::lock_guard ops(state_->ops);
      // Cleared under `ops` before the delete, so a Send, Break or Cancel that gets the lock later
      // finds null instead of a dead reactor. The state itself lives on in the broker's list.
      state_->reactor = nullptr;
      half_closed = read_ended_ && !cancelled_;
    }
    {
      std::lock_guard lk(broker_->mu_);
      state_->record.half_closed = half_closed;
      state_->record.ended = true;
    }
    broker_->cv_.notify_all();
    delete this;
  }

 private:
  // A call may be finished once. The flag also tells OnReadDone to start no further read. Called
  // under `ops`.
  void DoFinish() {
    if (finished_) return;
    finished_ = true;
    Finish(final_);
  }

  GrpcBroker* broker_;
  std::shared_ptr<StreamState> state_;
  grpc::CallbackServerContext* context_;
  gmod::SResponse in_;
  std::deque<gmod::SRequest> out_;  // out_.front() is being written
  bool finishing_ = false;
  bool finished_ = false;
  bool read_ended_ = false;  // the last read failed while the broker was not ending the call
  std::atomic<bool> cancelled_ = false;
  grpc::Status final_;
};

// Needs no `ops` lock: one read is outstanding at a time, and Finish follows the read that failed.
class GrpcBroker::UploadReactor : public grpc::ServerReadReactor<sender::FileUploadRequest> {
 public:
  UploadReactor(GrpcBroker* broker, std::shared_ptr<UploadState> state,
                sender::FileUploadResponse* response)
      : broker_(broker), state_(std::move(state)), response_(response) {
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      {
        std::lock_guard lk(broker_->mu_);
        state_->record.pieces.push_back(in_);
      }
      broker_->cv_.notify_all();
      StartRead(&in_);
      return;
    }
    std::optional<grpc::Status> failure;
    {
      std::lock_guard lk(broker_->mu_);
      const auto& pieces = state_->record.pieces;
      std::uint32_t size = 0;
      // Chunks of 3 and 5 bytes give 8. The sum is 32 bits wide and wraps at 4 GiB. Without pieces
      // it is 0 and the file name stays unset.
      for (const auto& p : pieces) size += static_cast<std::uint32_t>(p.chunk().size());
      if (!pieces.empty()) response_->set_file_name(pieces.front().file_name());
      response_->set_size(size);
      // Looked up when reading ends, so a status set while the pieces were still arriving applies
      // too.
      failure = broker_->upload_failure_;
    }
    Finish(failure ? *failure : grpc::Status::OK);
  }

  void OnCancel() override { cancelled_ = true; }

  void OnDone() override {
    {
      std::lock_guard lk(broker_->mu_);
      // A cancelled upload never half-closed: its last read failed with the call.
      state_->record.half_closed = !cancelled_;
      state_->record.ended = true;
    }
    broker_->cv_.notify_all();
    delete this;
  }

 private:
  GrpcBroker* broker_;
  std::shared_ptr<UploadState> state_;
  sender::FileUploadResponse* response_;
  sender::FileUploadRequest in_;
  std::atomic<bool> cancelled_ = false;
};

class GrpcBroker::Service : public sender::Sender::CallbackService {
 public:
  explicit Service(GrpcBroker* broker) : broker_(broker) {}

  grpc::ServerBidiReactor<gmod::SResponse, gmod::SRequest>* SenderStream(
      grpc::CallbackServerContext* context) override {
    auto state = std::make_shared<StreamState>();
    {
      std::lock_guard lk(broker_->mu_);
      // Listed before the reactor exists; until its constructor sets the pointer, Send on this
      // stream returns false.
      broker_->streams_.push_back(state);
    }
    return new StreamReactor(broker_, std::move(state), context);
  }

  grpc::ServerReadReactor<sender::FileUploadRequest>* Upload(
      grpc::CallbackServerContext* context, sender::FileUploadResponse* response) override {
    auto state = std::make_shared<UploadState>();
    {
      std::lock_guard lk(broker_->mu_);
      broker_->uploads_.push_back(state);
    }
    return new UploadReactor(broker_, std::move(state), response);
  }

 private:
  GrpcBroker* broker_;
};

GrpcBroker::GrpcBroker() { Start(grpc::InsecureServerCredentials()); }

GrpcBroker::GrpcBroker(Tls tls) {
  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({tls.key_pem, tls.cert_chain_pem});
  Start(grpc::SslServerCredentials(options));
}

void GrpcBroker::Start(std::shared_ptr<grpc::ServerCredentials> credentials) {
  service_ = std::make_unique<Service>(this);
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port, which BuildAndStart stores in port_.
  builder.AddListeningPort("127.0.0.1:0", std::move(credentials), &port_);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("the test broker could not listen");
}

GrpcBroker::~GrpcBroker() {
  // A command stream never ends by itself: what is still open a moment later is cancelled,
  // and its reactor finishes on that.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  // Reactors use the broker's mutex and lists through a plain pointer, so the server has to stop
  // before those members are destroyed.
  server_->Wait();
}

// `pred` runs with mu_ held and so must not lock it again. It is tested before the first sleep and
// once more at the time-out, whose result is returned.
template <typename Pred>
bool GrpcBroker::WaitFor(Duration timeout, Pred pred) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, pred);
}

bool GrpcBroker::WaitStreams(std::size_t n, Duration timeout) {
  return WaitFor(timeout, [&] {
    std::size_t opened = 0;
    // Streams that have ended still count, so `n` is a total since the start.
    for (const auto& s : streams_) opened += s->record.opening ? 1 : 0;
    return opened >= n;
  });
}

bool GrpcBroker::WaitPings(std::size_t n, Duration timeout) {
  return WaitFor(timeout, [&] { return pings_ >= n; });
}

bool GrpcBroker::WaitStreamEnded(Duration timeout) {
  // The latest stream is looked up at each check: if the client reconnects meanwhile, the wait
  // moves to the new stream.
  return WaitFor(timeout, [&] { return !streams_.empty() && streams_.back()->record.ended; });
}

std::vector<GrpcBroker::StreamRecord> GrpcBroker::Streams() {
  std::lock_guard lk(mu_);
  std::vector<StreamRecord> out;
  for (const auto& s : streams_) out.push_back(s->record);
  return out;
}

std::size_t GrpcBroker::PingCount() {
  std::lock_guard lk(mu_);
  return pings_;
}

bool GrpcBroker::Send(const gmod::SRequest& request) {
  std::shared_ptr<StreamState> latest;
  {
    std::lock_guard lk(mu_);
    if (streams_.empty()) return false;
    latest = streams_.back();
  }
  std::lock_guard ops(latest->ops);
  // True means queued, not yet delivered.
  return latest->reactor && latest->reactor->Enqueue(request);
}

std::optional<gmod::SResponse> GrpcBroker::NextAnswer(Duration timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return answers_.size() > answers_taken_; })) {
    return std::nullopt;
  }
  // Answers stay in the list and the index moves on: with two received and one taken, this returns
  // answers_[1] and the index becomes 2. Answers of all streams share this list.
  return answers_[answers_taken_++];
}

void GrpcBroker::Break(grpc::Status status) {
  std::shared_ptr<StreamState> latest;
  {
    std::lock_guard lk(mu_);
    if (streams_.empty()) return;
    latest = streams_.back();
  }
  std::lock_guard ops(latest->ops);
  if (latest->reactor) latest->reactor->End(std::move(status));
}

void GrpcBroker::Cancel() {
  std::shared_ptr<StreamState> latest;
  {
    std::lock_guard lk(mu_);
    if (streams_.empty()) return;
    latest = streams_.back();
  }
  std::lock_guard ops(latest->ops);
  // Sets no finishing flag: the pending read then fails, and OnReadDone finishes the call.
  if (latest->reactor) latest->reactor->Cancel();
}

void GrpcBroker::GoSilent() {
  std::lock_guard lk(mu_);
  silent_ = true;
}

bool GrpcBroker::WaitUploads(std::size_t n, Duration timeout) {
  return WaitFor(timeout, [&] {
    std::size_t done = 0;
    // An upload answered with a failure status counts as well. With three uploads, one of them
    // cancelled, waiting for 3 times out here but succeeds in WaitUploadsEnded.
    for (const auto& u : uploads_) done += u->record.ended && u->record.half_closed ? 1 : 0;
    return done >= n;
  });
}

bool GrpcBroker::WaitUploadsEnded(std::size_t n, Duration timeout) {
  return WaitFor(timeout, [&] {
    std::size_t done = 0;
    for (const auto& u : uploads_) done += u->record.ended ? 1 : 0;
    return done >= n;
  });
}

std::vector<GrpcBroker::UploadRecord> GrpcBroker::Uploads() {
  std::lock_guard lk(mu_);
  std::vector<UploadRecord> out;
  for (const auto& u : uploads_) out.push_back(u->record);
  return out;
}

void GrpcBroker::FailUploads(grpc::Status status) {
  std::lock_guard lk(mu_);
  upload_failure_ = std::move(status);
}

}  // namespace tarvo::testing
