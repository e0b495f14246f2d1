// The command channel's wire contract: the generated descriptors, and a loopback round trip
// between the test broker and a minimal client, over plaintext and TLS.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "gmod/gmod.pb.h"
#include "lib/microservice/server/test_certs.h"
#include "lib/microservice/transport/grpc/payload.h"
#include "sender/sender.grpc.pb.h"
#include "sender/sender.pb.h"
#include "testutil/grpc_broker.h"

namespace tarvo::grpcx {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::util::MessageDifferencer;
using tarvo::testing::GrpcBroker;
using namespace std::chrono_literals;

// Fixes the file names, packages and syntax recorded in the generated descriptors. The package
// matters on the wire as well, since it is part of every gRPC method path.
TEST(GrpcWireContract, Files) {
  const auto* gmod_file = gmod::SRequest::descriptor()->file();
  EXPECT_EQ(gmod_file->name(), "gmod/gmod.proto");
  EXPECT_EQ(gmod_file->package(), "gmod");
  EXPECT_EQ(gmod_file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  // Asserted before dependency(0) is read, and exact, so that a new import shows up here.
  ASSERT_EQ(gmod_file->dependency_count(), 1);
  EXPECT_EQ(gmod_file->dependency(0)->name(), "google/protobuf/struct.proto");

  const auto* sender_file = sender::FileUploadRequest::descriptor()->file();
  EXPECT_EQ(sender_file->name(), "sender/sender.proto");
  EXPECT_EQ(sender_file->package(), "sender");
  EXPECT_EQ(sender_file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(sender_file->dependency_count(), 1);
  EXPECT_EQ(sender_file->dependency(0)->name(), "gmod/gmod.proto");
}

// Compares each message field with a hand-written table. The number and type decide the binary
// encoding and json_name the JSON mapping, so a change in any of them breaks peers built from the
// earlier contract.
TEST(GrpcWireContract, Fields) {
  using T = FieldDescriptor::Type;
  struct Case {
    const Descriptor* message;
    const char* field;
    int number;
    const char* json_name;
    T type;
    const char* type_name;  // message or enum; "" for scalars
  };
  // The default JSON name drops underscores and capitalises the letter after them: file_name
  // becomes fileName, while clientCode and posID have none and stay as they are.
  const Case cases[] = {
      {gmod::Info::descriptor(), "clientCode", 1, "clientCode", T::TYPE_STRING, ""},
      {gmod::Info::descriptor(), "posID", 2, "posID", T::TYPE_STRING, ""},
      {gmod::Info::descriptor(), "deviceID", 3, "deviceID", T::TYPE_STRING, ""},
      {gmod::SRequest::descriptor(), "requestID", 1, "requestID", T::TYPE_STRING, ""},
      {gmod::SRequest::descriptor(), "client", 2, "client", T::TYPE_MESSAGE, "gmod.Info"},
      {gmod::SRequest::descriptor(), "func", 3, "func", T::TYPE_ENUM, "gmod.Func"},
      {gmod::SRequest::descriptor(), "service", 4, "service", T::TYPE_STRING, ""},
      {gmod::SRequest::descriptor(), "version", 5, "version", T::TYPE_STRING, ""},
      {gmod::SRequest::descriptor(), "payload", 6, "payload", T::TYPE_MESSAGE,
       "google.protobuf.Struct"},
      {gmod::SRequest::descriptor(), "waitResponse", 7, "waitResponse", T::TYPE_BOOL, ""},
      {gmod::SRequest::descriptor(), "transfer", 8, "transfer", T::TYPE_ENUM, "gmod.Transfer"},
      {gmod::SResponse::descriptor(), "requestID", 1, "requestID", T::TYPE_STRING, ""},
      {gmod::SResponse::descriptor(), "client", 2, "client", T::TYPE_MESSAGE, "gmod.Info"},
      {gmod::SResponse::descriptor(), "status", 3, "status", T::TYPE_ENUM, "gmod.Status"},
      {gmod::SResponse::descriptor(), "message", 4, "message", T::TYPE_STRING, ""},
      {gmod::SResponse::descriptor(), "payload", 5, "payload", T::TYPE_MESSAGE,
       "google.protobuf.Struct"},
      {gmod::Request::descriptor(), "client", 1, "client", T::TYPE_MESSAGE, "gmod.Info"},
      {gmod::Request::descriptor(), "service", 2, "service", T::TYPE_STRING, ""},
      {gmod::Request::descriptor(), "version", 3, "version", T::TYPE_STRING, ""},
      {gmod::Request::descriptor(), "payload", 4, "payload", T::TYPE_MESSAGE,
       "google.protobuf.Struct"},
      {gmod::Request::descriptor(), "waitResponse", 5, "waitResponse", T::TYPE_BOOL, ""},
      {gmod::Response::descriptor(), "status", 1, "status", T::TYPE_ENUM, "gmod.Status"},
      {gmod::Response::descriptor(), "message", 2, "message", T::TYPE_STRING, ""},
      {gmod::Response::descriptor(), "payload", 3, "payload", T::TYPE_MESSAGE,
       "google.protobuf.Struct"},
      {sender::FileUploadRequest::descriptor(), "requestID", 1, "requestID", T::TYPE_STRING, ""},
      {sender::FileUploadRequest::descriptor(), "file_name", 2, "fileName", T::TYPE_STRING, ""},
      {sender::FileUploadRequest::descriptor(), "content_type", 3, "contentType", T::TYPE_STRING,
       ""},
      {sender::FileUploadRequest::descriptor(), "chunk", 4, "chunk", T::TYPE_BYTES, ""},
      {sender::FileUploadResponse::descriptor(), "file_name", 1, "fileName", T::TYPE_STRING, ""},
      {sender::FileUploadResponse::descriptor(), "size", 2, "size", T::TYPE_UINT32, ""},
  };
  // Counts the table rows per message, so the loop at the end can compare them with the real
  // number of fields.
  std::map<const Descriptor*, int> counted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message->full_name() + "." + c.field);
    ++counted[c.message];
    const FieldDescriptor* f = c.message->FindFieldByName(c.field);
    // Stops the test at an unknown name, because f is dereferenced from here on.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
    EXPECT_EQ(f->json_name(), c.json_name);
    EXPECT_EQ(f->type(), c.type);
    EXPECT_FALSE(f->is_repeated());
    // Plain proto3 fields: no explicit presence for scalars.
    if (c.type == T::TYPE_MESSAGE) {
      // Message fields always track presence in proto3, so only the type is compared for them.
      EXPECT_EQ(f->message_type()->full_name(), c.type_name);
    } else {
      // Would fail if a scalar or enum were declared optional, since an unset value could then be
      // told from a default one.
      EXPECT_FALSE(f->has_presence());
    }
    if (c.type == T::TYPE_ENUM) {
      EXPECT_EQ(f->enum_type()->full_name(), c.type_name);
    }
  }
  // No field beyond the table.
  for (const auto& [message, n] : counted) {
    SCOPED_TRACE(message->full_name());
    // SRequest, for example, has 8 rows, so a ninth field in the schema fails here until a row is
    // added for it.
    EXPECT_EQ(message->field_count(), n);
  }
  EXPECT_EQ(gmod::SRequest::descriptor()->full_name(), "gmod.SRequest");
  EXPECT_EQ(sender::FileUploadResponse::descriptor()->full_name(), "sender.FileUploadResponse");
}

// Enums travel as their numbers, so a renumbered value would be read as another one by an older
// peer. The table works like the one for the fields: each name must have its number, and the
// counts must match.
TEST(GrpcWireContract, Enums) {
  struct Case {
    const google::protobuf::EnumDescriptor* type;
    const char* name;
    int number;
  };
  const Case cases[] = {
      {gmod::Status_descriptor(), "StatusUnknown", 0},
      {gmod::Status_descriptor(), "StatusSuccessful", 1},
      {gmod::Status_descriptor(), "StatusDeclined", 2},
      {gmod::Func_descriptor(), "FuncUnknown", 0},
      {gmod::Func_descriptor(), "FuncInstall", 1},
      {gmod::Func_descriptor(), "FuncUpdate", 2},
      {gmod::Func_descriptor(), "FuncRemove", 3},
      {gmod::Func_descriptor(), "FuncStart", 4},
      {gmod::Func_descriptor(), "FuncStop", 5},
      {gmod::Func_descriptor(), "FuncCfgLoad", 6},
      {gmod::Func_descriptor(), "FuncCfgSave", 7},
      {gmod::Func_descriptor(), "FuncSrvInfo", 8},
      {gmod::Func_descriptor(), "FuncVersionsList", 9},
      {gmod::Func_descriptor(), "FuncMakeHttpRequest", 10},
      {gmod::Func_descriptor(), "FuncDataTransfer", 11},
      {gmod::Transfer_descriptor(), "TransferUnknown", 0},
      {gmod::Transfer_descriptor(), "TransferScreenshot", 1},
  };
  std::map<const google::protobuf::EnumDescriptor*, int> counted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++counted[c.type];
    const auto* v = c.type->FindValueByName(c.name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->number(), c.number);
  }
  for (const auto& [type, n] : counted) {
    SCOPED_TRACE(type->full_name());
    // Func has 12 rows, 0 to 11, so a new value without a row makes the counts differ.
    EXPECT_EQ(type->value_count(), n);
  }
  EXPECT_EQ(gmod::Func_descriptor()->full_name(), "gmod.Func");
}

// Looks the service up by name in the descriptor and pins its two methods with their types and
// streaming directions.
TEST(GrpcWireContract, Service) {
  const auto* service =
      sender::FileUploadRequest::descriptor()->file()->FindServiceByName("Sender");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "sender.Sender");
  ASSERT_EQ(service->method_count(), 2);
  // gRPC addresses a method as /package.Service/Method, and this builds that path from the
  // descriptor names.
  auto path = [&](const google::protobuf::MethodDescriptor* m) {
    return "/" + service->full_name() + "/" + m->name();
  };

  const auto* stream = service->FindMethodByName("SenderStream");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(path(stream), "/sender.Sender/SenderStream");
  // The direction is the reverse of what the names suggest: the client opens the stream and sends
  // SResponse messages, while the broker sends SRequest commands back on it.
  EXPECT_EQ(stream->input_type()->full_name(), "gmod.SResponse");
  EXPECT_EQ(stream->output_type()->full_name(), "gmod.SRequest");
  EXPECT_TRUE(stream->client_streaming());
  EXPECT_TRUE(stream->server_streaming());

  const auto* upload = service->FindMethodByName("Upload");
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(path(upload), "/sender.Sender/Upload");
  EXPECT_EQ(upload->input_type()->full_name(), "sender.FileUploadRequest");
  EXPECT_EQ(upload->output_type()->full_name(), "sender.FileUploadResponse");
  EXPECT_TRUE(upload->client_streaming());
  // Only the client streams here: many pieces go up and a single receipt comes back.
  EXPECT_FALSE(upload->server_streaming());
}

// Loopback ------------------------------------------------------------------------------------

gmod::Info Workstation() {
  // posID is left unset. The generated C++ accessors are in lower case, so clientCode is set
  // through set_clientcode.
  gmod::Info info;
  info.set_clientcode("C-1001");
  info.set_deviceid("host-7f3a");
  return info;
}

// Every call of the test client is bounded.
void Bound(grpc::ClientContext& ctx) { ctx.set_deadline(std::chrono::system_clock::now() + 10s); }

// Runs every test twice, with false for plaintext and true for TLS, each time against a new
// broker, so the broker's counts start from zero in each test. Members are destroyed in reverse
// order: the stub and the channel go before the broker.
class GrpcLoopbackTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      broker_ = std::make_unique<GrpcBroker>(GrpcBroker::Tls{pki_.ChainPem(), pki_.leaf.key_pem});
      grpc::SslCredentialsOptions options;
      // The client trusts only the root; the broker presents the chain that leads to it, along
      // with the key of its leaf certificate.
      options.pem_root_certs = pki_.root.cert_pem;
      channel_ = grpc::CreateChannel(broker_->address(), grpc::SslCredentials(options));
    } else {
      broker_ = std::make_unique<GrpcBroker>();
      channel_ = grpc::CreateChannel(broker_->address(), grpc::InsecureChannelCredentials());
    }
    // Creating a channel does not connect yet, so a connection or handshake problem appears in the
    // first call and not in SetUp.
    stub_ = sender::Sender::NewStub(channel_);
  }

  // Opens SenderStream and sends the opening message.
  std::unique_ptr<grpc::ClientReaderWriter<gmod::SResponse, gmod::SRequest>> Open(
      grpc::ClientContext& ctx) {
    // The stream keeps using ctx, so the caller has to own a context that outlives the returned
    // stream.
    auto stream = stub_->SenderStream(&ctx);
    gmod::SResponse opening;
    *opening.mutable_client() = Workstation();
    // An ASSERT macro returns without a value and would not compile in a function that returns the
    // stream, hence EXPECT.
    EXPECT_TRUE(stream->Write(opening));
    return stream;
  }

  httpserver::testing::TestPki pki_;
  std::unique_ptr<GrpcBroker> broker_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<sender::Sender::Stub> stub_;
};

// The lambda turns the parameter into the test name's suffix, so a failure reads as Tls or
// Plaintext instead of an index.
INSTANTIATE_TEST_SUITE_P(Transport, GrpcLoopbackTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plaintext"; });

// Takes one stream through its whole life: opening, command and answer, ping, silence, break. The
// steps build on each other, because the broker's counts add up over the stream and received is
// reused for each read.
TEST_P(GrpcLoopbackTest, CommandStreamRoundTrip) {
  grpc::ClientContext ctx;
  Bound(ctx);
  auto stream = Open(ctx);
  // A successful Write does not mean the broker has handled the message, so the test waits before
  // it looks at the broker's record.
  ASSERT_TRUE(broker_->WaitStreams(1, 5s));

  // The opening message carries the workstation and nothing else.
  auto streams = broker_->Streams();
  ASSERT_EQ(streams.size(), 1u);
  // Checked before the opening message is dereferenced below.
  ASSERT_TRUE(streams[0].opening);
  gmod::SResponse want_opening;
  *want_opening.mutable_client() = Workstation();
  EXPECT_TRUE(MessageDifferencer::Equals(*streams[0].opening, want_opening))
      << streams[0].opening->DebugString();
  // Presence tells a payload that was never set from one that is set but empty.
  EXPECT_FALSE(streams[0].opening->has_payload());

  // A command arrives as sent; its answer reaches the broker as sent.
  gmod::SRequest command;
  command.set_requestid("req-1");
  *command.mutable_client() = Workstation();
  command.set_func(gmod::FuncCfgSave);
  command.set_service("cash-desk");
  command.set_version("1.2.3");
  auto payload = RecordToStruct(gojson::Json::parse(R"({"port":8080,"name":"<&>"})"));
  ASSERT_TRUE(payload);
  *command.mutable_payload() = *payload;
  // Every field except transfer now has a non-default value, so the comparison after the read
  // would notice one that got lost.
  command.set_waitresponse(true);
  ASSERT_TRUE(broker_->Send(command));
  gmod::SRequest received;
  ASSERT_TRUE(stream->Read(&received));
  EXPECT_TRUE(MessageDifferencer::Equals(received, command)) << received.DebugString();
  // The payload is rendered from what arrived: 8080 crossed the wire as a double and is still
  // written without a fraction, and "name" sorts before "port".
  auto text = CfgSaveText(received.payload());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n    \"name\": \"\\u003c\\u0026\\u003e\",\n    \"port\": 8080\n}\n");

  gmod::SResponse answer;
  // The answer takes its request id and client from the received command, which ties it to that
  // command.
  answer.set_requestid(received.requestid());
  *answer.mutable_client() = received.client();
  answer.set_status(gmod::StatusSuccessful);
  answer.set_message("Service cash-desk, configuration saved successfully");
  ASSERT_TRUE(stream->Write(answer));
  auto got = broker_->NextAnswer(5s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(MessageDifferencer::Equals(*got, answer)) << got->DebugString();

  // A ping is counted and answered with a pong.
  gmod::SResponse ping;
  ping.set_requestid("ping");
  ASSERT_TRUE(stream->Write(ping));
  // The count covers the whole stream, so the silent phase below waits for 2 and not for 1 again.
  ASSERT_TRUE(broker_->WaitPings(1, 5s));
  ASSERT_TRUE(stream->Read(&received));
  EXPECT_EQ(received.requestid(), "pong");

  // A silent broker counts pings and answers none: the next message is the next command.
  broker_->GoSilent();
  ASSERT_TRUE(stream->Write(ping));
  // Waiting here puts the ping before the command. If the broker still answered it, a pong would
  // be read first and the check for "req-2" would fail.
  ASSERT_TRUE(broker_->WaitPings(2, 5s));
  gmod::SRequest second;
  second.set_requestid("req-2");
  second.set_func(gmod::FuncSrvInfo);
  ASSERT_TRUE(broker_->Send(second));
  ASSERT_TRUE(stream->Read(&received));
  EXPECT_EQ(received.requestid(), "req-2");
  // The only real answer was taken above, so nothing may be left; the zero time-out looks without
  // waiting.
  EXPECT_FALSE(broker_->NextAnswer(0ms)) << "pings are no answers";

  // Breaking the stream ends the client's reads with the broker's status.
  broker_->Break(grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker restarts"));
  // Read returns false once the stream is over; the reason is then available from Finish.
  EXPECT_FALSE(stream->Read(&received));
  grpc::Status status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "broker restarts");
  // The client can see the end before the broker has recorded it, so this wait precedes the checks
  // on ended streams.
  ASSERT_TRUE(broker_->WaitStreamEnded(5s));
  EXPECT_FALSE(broker_->Send(second)) << "the stream is over";

  // Taken anew, because the first list dates from before the commands and pings.
  streams = broker_->Streams();
  ASSERT_EQ(streams.size(), 1u);
  // Both pings count although only the first one got a pong.
  EXPECT_EQ(streams[0].pings, 2u);
  EXPECT_EQ(streams[0].received.size(), 3u);  // answer, ping, ping
  // The client never called WritesDone, and the break came from the broker, so no half-close was
  // seen.
  EXPECT_FALSE(streams[0].half_closed);
  EXPECT_TRUE(streams[0].ended);
  // The deadline set by Bound() is visible to the broker.
  EXPECT_TRUE(streams[0].had_deadline);
}

// A stream may end by the client's half-close or by its cancellation, and the broker must tell the
// two apart. In between, the test shows that a new stream can follow a finished one.
TEST_P(GrpcLoopbackTest, HalfCloseEndsStreamAndANewOneOpens) {
  {
    // A ClientContext serves one call only, so the first stream has its own in an inner scope.
    grpc::ClientContext ctx;
    Bound(ctx);
    auto stream = Open(ctx);
    ASSERT_TRUE(broker_->WaitStreams(1, 5s));
    // Half-close: the client will write no more but can still read. The broker reacts by ending
    // the call with an OK status.
    ASSERT_TRUE(stream->WritesDone());
    gmod::SRequest received;
    EXPECT_FALSE(stream->Read(&received));
    EXPECT_TRUE(stream->Finish().ok());
    // The first stream must be over on the broker's side before the second one opens.
    ASSERT_TRUE(broker_->WaitStreamEnded(5s));
  }
  grpc::ClientContext ctx;
  Bound(ctx);
  auto stream = Open(ctx);
  // The wait counts all streams opened so far, so the second one needs 2.
  ASSERT_TRUE(broker_->WaitStreams(2, 5s));
  gmod::SRequest command;
  command.set_requestid("req-3");
  ASSERT_TRUE(broker_->Send(command)) << "commands go to the latest stream";
  gmod::SRequest received;
  ASSERT_TRUE(stream->Read(&received));
  EXPECT_EQ(received.requestid(), "req-3");
  // Cancelling drops the call without a half-close, which is the difference the last checks look
  // for.
  ctx.TryCancel();
  EXPECT_FALSE(stream->Read(&received));
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(broker_->WaitStreamEnded(5s));

  auto streams = broker_->Streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_TRUE(streams[0].half_closed);
  EXPECT_FALSE(streams[1].half_closed);
  EXPECT_TRUE(streams[1].ended);
}

// Pairs the final status with the receipt; the receipt has meaning only when the status is OK.
struct UploadOutcome {
  grpc::Status status;
  sender::FileUploadResponse receipt;
};

// Sends one upload from start to finish, a message per chunk, and leaves the judgement of the
// status to the caller, so that refused uploads can use it too.
UploadOutcome UploadPieces(sender::Sender::Stub& stub, const std::vector<std::string>& chunks) {
  grpc::ClientContext ctx;
  Bound(ctx);
  UploadOutcome out;
  // The receipt is filled in by the time Finish returns, so out has to exist before the writer and
  // stay in place until then.
  auto writer = stub.Upload(&ctx, &out.receipt);
  // One message is reused for all pieces: set_chunk replaces the previous chunk, while the id,
  // name and type are repeated in each piece.
  sender::FileUploadRequest piece;
  piece.set_requestid("req-9");
  piece.set_file_name("screen.png");
  piece.set_content_type("image/png");
  // Without this write an empty list would send no message at all, and the broker would never
  // learn the file's name.
  if (chunks.empty()) {
    EXPECT_TRUE(writer->Write(piece));  // the single piece of an empty file: no chunk
  }
  for (const auto& c : chunks) {
    piece.set_chunk(c);
    EXPECT_TRUE(writer->Write(piece));
  }
  // Finish waits for the broker's verdict, and the broker needs the half-close to know that the
  // last piece has come.
  EXPECT_TRUE(writer->WritesDone());
  out.status = writer->Finish();
  return out;
}

// The first case gives 2048 + 10 = 2058 bytes in two pieces. Its second chunk holds a zero byte,
// so its length is passed explicitly; without it the string would stop after "tail".
TEST_P(GrpcLoopbackTest, UploadPieceByPiece) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::uint32_t size;
  };
  const Case cases[] = {
      {"two pieces", {std::string(2048, 'a'), std::string("tail\0bytes", 10)}, 2048 + 10},
      {"empty file", {}, 0},
  };
  // The broker keeps the uploads of earlier cases, so the expected total grows by one per case: 1,
  // then 2.
  std::size_t done = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = UploadPieces(*stub_, c.chunks);
    ASSERT_TRUE(out.status.ok()) << out.status.error_message();
    EXPECT_EQ(out.receipt.file_name(), "screen.png");
    EXPECT_EQ(out.receipt.size(), c.size);
    ASSERT_TRUE(broker_->WaitUploads(++done, 5s));
    auto uploads = broker_->Uploads();
    ASSERT_EQ(uploads.size(), done);
    const auto& pieces = uploads.back().pieces;
    // Two chunks give two pieces, and an empty file still gives max(0, 1) = 1.
    ASSERT_EQ(pieces.size(), std::max<std::size_t>(c.chunks.size(), 1));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(pieces[i].requestid(), "req-9");
      EXPECT_EQ(pieces[i].file_name(), "screen.png");
      EXPECT_EQ(pieces[i].content_type(), "image/png");
      // The short-circuit keeps c.chunks[0] from being read for the empty file, whose one piece
      // has no chunk.
      EXPECT_EQ(pieces[i].chunk(), c.chunks.empty() ? "" : c.chunks[i]);
    }
    EXPECT_TRUE(uploads.back().half_closed);
  }
}

// The broker's status must reach the client unchanged, both code and message. The refused upload
// still counts as one and keeps the piece that was sent.
TEST_P(GrpcLoopbackTest, UploadRefused) {
  broker_->FailUploads(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "no room"));
  auto out = UploadPieces(*stub_, {"abc"});
  EXPECT_EQ(out.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(out.status.error_message(), "no room");
  ASSERT_TRUE(broker_->WaitUploads(1, 5s));
  EXPECT_EQ(broker_->Uploads()[0].pieces.size(), 1u);
}

// Covers the two ways in which the broker side ends calls the client has left open: an explicit
// Cancel(), and its own destruction.
TEST_P(GrpcLoopbackTest, CancelAndShutdownEndOpenCalls) {
  grpc::ClientContext ctx;
  Bound(ctx);
  auto stream = Open(ctx);
  ASSERT_TRUE(broker_->WaitStreams(1, 5s));
  broker_->Cancel();
  gmod::SRequest received;
  EXPECT_FALSE(stream->Read(&received));
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(broker_->WaitStreamEnded(5s));
  // The cancelled client never finished its writes, so the broker must not record a half-close.
  EXPECT_FALSE(broker_->Streams()[0].half_closed);

  // A stream and an upload still open when the broker goes are ended by it.
  grpc::ClientContext stream_ctx;
  Bound(stream_ctx);
  auto open_stream = Open(stream_ctx);
  // The cancelled stream is still counted, so the new one is the second.
  ASSERT_TRUE(broker_->WaitStreams(2, 5s));
  grpc::ClientContext upload_ctx;
  Bound(upload_ctx);
  sender::FileUploadResponse receipt;
  auto writer = stub_->Upload(&upload_ctx, &receipt);
  sender::FileUploadRequest piece;
  piece.set_chunk("first");
  ASSERT_TRUE(writer->Write(piece));
  // Destroys the broker while both calls are open. Everything after this line looks only at the
  // client's side, because broker_ is now null.
  broker_.reset();
  EXPECT_FALSE(open_stream->Read(&received));
  // Only failure is required here, not a particular code, for the stream and the upload alike.
  EXPECT_FALSE(open_stream->Finish().ok());
  EXPECT_FALSE(writer->Finish().ok());
}

// An upload that is cancelled must not look like a complete one, even though a piece had already
// been written.
TEST_P(GrpcLoopbackTest, CancelledUploadEndsWithoutHalfClose) {
  grpc::ClientContext ctx;
  Bound(ctx);
  sender::FileUploadResponse receipt;
  auto writer = stub_->Upload(&ctx, &receipt);
  sender::FileUploadRequest piece;
  piece.set_chunk("part");
  ASSERT_TRUE(writer->Write(piece));
  ctx.TryCancel();
  EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // Waits for the end of the upload first; only then does the zero time-out below prove something.
  // The upload has ended, yet WaitUploads does not count it, while Uploads() still lists it.
  ASSERT_TRUE(broker_->WaitUploadsEnded(1, 5s));
  EXPECT_FALSE(broker_->WaitUploads(1, 0ms));
  EXPECT_FALSE(broker_->Uploads()[0].half_closed);
}

// The method paths on the wire are the contract's, not only the generated stub's.
TEST_P(GrpcLoopbackTest, MethodPathsOnTheWire) {
  // A broker that knew the methods under other paths would answer UNIMPLEMENTED and fail the
  // Finish checks below.
  grpc::ClientContext ctx;
  Bound(ctx);
  // The path is a literal and the call is built by hand from gRPC's internal factories, so stub_
  // and its generated paths play no part. These internals are not a public interface and can
  // change with the gRPC release.
  grpc::internal::RpcMethod stream_method("/sender.Sender/SenderStream",
                                          grpc::internal::RpcMethod::BIDI_STREAMING, channel_);
  std::unique_ptr<grpc::ClientReaderWriter<gmod::SResponse, gmod::SRequest>> stream(
      grpc::internal::ClientReaderWriterFactory<gmod::SResponse, gmod::SRequest>::Create(
          channel_.get(), stream_method, &ctx));
  gmod::SResponse opening;
  *opening.mutable_client() = Workstation();
  ASSERT_TRUE(stream->Write(opening));
  ASSERT_TRUE(broker_->WaitStreams(1, 5s));
  ASSERT_TRUE(stream->WritesDone());
  EXPECT_TRUE(stream->Finish().ok());

  // The second call needs a context of its own, as the first one is used up.
  grpc::ClientContext upload_ctx;
  Bound(upload_ctx);
  sender::FileUploadResponse receipt;
  grpc::internal::RpcMethod upload_method("/sender.Sender/Upload",
                                          grpc::internal::RpcMethod::CLIENT_STREAMING, channel_);
  std::unique_ptr<grpc::ClientWriter<sender::FileUploadRequest>> writer(
      grpc::internal::ClientWriterFactory<sender::FileUploadRequest>::Create(
          channel_.get(), upload_method, &upload_ctx, &receipt));
  sender::FileUploadRequest piece;
  piece.set_file_name("a.txt");
  piece.set_chunk("xyz");
  ASSERT_TRUE(writer->Write(piece));
  ASSERT_TRUE(writer->WritesDone());
  ASSERT_TRUE(writer->Finish().ok());
  EXPECT_EQ(receipt.file_name(), "a.txt");
  // The size in the receipt counts the bytes of all chunks, here the 3 of "xyz".
  EXPECT_EQ(receipt.size(), 3u);
}

// A client that trusts another authority does not get through.
TEST(GrpcLoopbackTls, UntrustedBrokerIsRefused) {
  httpserver::testing::TestPki pki;
  // A second, unrelated authority: its root is the only one the client trusts, so the broker's
  // chain cannot be verified.
  httpserver::testing::TestPki other;
  GrpcBroker broker(GrpcBroker::Tls{pki.ChainPem(), pki.leaf.key_pem});
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = other.root.cert_pem;
  auto stub =
      sender::Sender::NewStub(grpc::CreateChannel(broker.address(), grpc::SslCredentials(options)));
  grpc::ClientContext ctx;
  // A limit in case the handshake failure is not reported; running into it would give
  // DEADLINE_EXCEEDED instead of the expected code.
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  auto stream = stub->SenderStream(&ctx);
  gmod::SResponse opening;
  *opening.mutable_client() = Workstation();
  // The result is ignored, because it depends on whether the handshake has already failed by then.
  stream->Write(opening);
  gmod::SRequest received;
  EXPECT_FALSE(stream->Read(&received));
  // A call that does not wait for readiness fails with UNAVAILABLE when no connection can be made.
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  // The refusal happens during the handshake, so the broker never sees a call.
  EXPECT_TRUE(broker.Streams().empty());
}

}  // namespace
}  // namespace tarvo::grpcx
