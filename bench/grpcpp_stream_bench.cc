// The same as stream_bench, on the C++ gRPC library's synchronous API.
#include <grpcpp/grpcpp.h>

#include <string>

#include "grpc/testing/test.grpc.pb.h"
#include "stream_stats.h"

namespace {

using grpc::testing::StreamingInputCallRequest;
using grpc::testing::StreamingInputCallResponse;
using grpc::testing::StreamingOutputCallRequest;
using grpc::testing::StreamingOutputCallResponse;

// The deadline is one point in time for the whole stream, not per message, and has to be set
// before the call starts.
void Deadline(grpc::ClientContext& ctx) {
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
}

// Adds one parameters entry per response wanted, so Ask(3, 1024) asks for three responses of 1024
// bytes. With payload 0 the request's own payload stays unset.
StreamingOutputCallRequest Ask(int count, int size, int payload = 0) {
  StreamingOutputCallRequest req;
  for (int i = 0; i < count; ++i) req.add_response_parameters()->set_size(size);
  if (payload > 0) req.mutable_payload()->set_body(std::string(static_cast<size_t>(payload), 'x'));
  return req;
}

// Read returns false both at the end of the stream and on an error; only the status from Finish
// tells them apart.
long ServerStream(grpc::testing::TestService::Stub& stub, const bench::StreamMode& m) {
  grpc::ClientContext ctx;
  Deadline(ctx);
  auto reader = stub.StreamingOutputCall(&ctx, Ask(m.messages, m.bytes));
  StreamingOutputCallResponse resp;
  long n = 0;
  while (reader->Read(&resp)) ++n;
  return reader->Finish().ok() ? n : -1;
}

// resp is handed over before the first write and filled in by the end of Finish, so it must
// outlive the writer. A false Write means the stream is broken, and Finish then gives the reason.
long ClientStream(grpc::testing::TestService::Stub& stub, const bench::StreamMode& m) {
  grpc::ClientContext ctx;
  Deadline(ctx);
  StreamingInputCallResponse resp;
  auto writer = stub.StreamingInputCall(&ctx, &resp);
  StreamingInputCallRequest req;
  req.mutable_payload()->set_body(std::string(static_cast<size_t>(m.bytes), 'x'));
  long n = 0;
  for (; n < m.messages && writer->Write(req); ++n) {
  }
  writer->WritesDone();
  return writer->Finish().ok() ? n : -1;
}

// One message is in flight at a time: the next Write waits for the echo's Read, so each count is a
// full round trip. The server could end early with an OK status, hence the check of n as well.
long PingPong(grpc::testing::TestService::Stub& stub, const bench::StreamMode& m) {
  grpc::ClientContext ctx;
  Deadline(ctx);
  auto stream = stub.FullDuplexCall(&ctx);
  StreamingOutputCallRequest req = Ask(1, m.bytes, m.bytes);
  StreamingOutputCallResponse resp;
  long n = 0;
  for (; n < m.messages && stream->Write(req) && stream->Read(&resp); ++n) {
  }
  stream->WritesDone();
  return stream->Finish().ok() && n == m.messages ? n : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  bench::StreamMode m = bench::ParseStreamMode(argv[1]);
  if (m.messages == 0) return 2;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(4 << 20);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = grpc::testing::TestService::NewStub(grpc::CreateCustomChannel(
      std::string("127.0.0.1:") + argv[2], grpc::InsecureChannelCredentials(), args));
  {
    // This call makes the connection before RunStream starts its clock, so setup stays out of the
    // figures.
    grpc::ClientContext ctx;
    Deadline(ctx);
    grpc::testing::Empty empty, out;
    if (!stub->EmptyCall(&ctx, empty, &out).ok()) return 1;  // connects
  }
  // "server" and "bulk64" both end in ServerStream; they differ only in m, 20000 messages of 1024
  // bytes against 2000 of 65536.
  return bench::RunStream(m, [&] {
    if (m.name == "client") return ClientStream(*stub, m);
    if (m.name == "pingpong") return PingPong(*stub, m);
    return ServerStream(*stub, m);
  });
}
