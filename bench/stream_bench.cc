// Streaming calls with reedrpc against the interop server (on the C++ gRPC
// library): server and client streams of 1 KiB messages, a ping-pong of
// tiny ones, and a server stream of 64 KiB messages. bench/stream_run.py
// runs it beside grpcpp_stream_bench.
#include <string>

#include "grpc/testing/test_grpc.pb.h"
#include "rpc/channel/channel.h"
#include "stream_stats.h"

namespace {

using grpc::testing::StreamingInputCallRequest;
using grpc::testing::StreamingInputCallResponse;
using grpc::testing::StreamingOutputCallRequest;
using grpc::testing::StreamingOutputCallResponse;

// Every call gets a fresh context whose 120 seconds start when this runs. The steady clock keeps a
// change of the system time from moving the deadline.
reedrpc::CallContext Deadline() {
  return reedrpc::CallContext::WithDeadline(std::chrono::steady_clock::now() +
                                            std::chrono::seconds(120));
}

// A request that asks for `count` responses of `size` bytes, carrying
// `payload` bytes itself.
StreamingOutputCallRequest Ask(int count, int size, int payload = 0) {
  StreamingOutputCallRequest req;
  grpc::testing::ResponseParameters p;
  p.size = size;
  // One copy of p per response wanted: a count of 3 and a size of 1024 give three entries of 1024.
  req.response_parameters.assign(static_cast<size_t>(count), p);
  if (payload > 0) req.payload.Mutable().body = std::string(static_cast<size_t>(payload), 'x');
  return req;
}

// Returns -1 if the stream can't be opened. Recv is false at the end and on failure alike, so
// Finish decides whether the count stands.
long ServerStream(grpc::testing::TestServiceClient& c, const bench::StreamMode& m) {
  StreamingOutputCallRequest req = Ask(m.messages, m.bytes);
  auto s = c.StreamingOutputCall(Deadline(), &req);
  if (!s.ok()) return -1;
  StreamingOutputCallResponse resp;
  long n = 0;
  while ((*s)->Recv(&resp)) ++n;
  return (*s)->Finish().ok() ? n : -1;
}

// CloseSend must come before Recv: the server answers once it knows the input has ended, so
// waiting first could hang until the deadline. Success needs both the single response and an OK
// status.
long ClientStream(grpc::testing::TestServiceClient& c, const bench::StreamMode& m) {
  auto s = c.StreamingInputCall(Deadline());
  if (!s.ok()) return -1;
  StreamingInputCallRequest req;
  req.payload.Mutable().body = std::string(static_cast<size_t>(m.bytes), 'x');
  long n = 0;
  for (; n < m.messages && (*s)->Send(req); ++n) {
  }
  (*s)->CloseSend();
  StreamingInputCallResponse resp;
  bool got = (*s)->Recv(&resp);
  return (*s)->Finish().ok() && got ? n : -1;
}

// Sends the next message only after the last answer is in, so the time per message is a round
// trip. A stream that ends early counts as failed even with an OK status.
long PingPong(grpc::testing::TestServiceClient& c, const bench::StreamMode& m) {
  auto s = c.FullDuplexCall(Deadline());
  if (!s.ok()) return -1;
  StreamingOutputCallRequest req = Ask(1, m.bytes, m.bytes);
  StreamingOutputCallResponse resp;
  long n = 0;
  for (; n < m.messages && (*s)->Send(req) && (*s)->Recv(&resp); ++n) {
  }
  (*s)->CloseSend();
  return (*s)->Finish().ok() && n == m.messages ? n : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  bench::StreamMode m = bench::ParseStreamMode(argv[1]);
  // ParseStreamMode gives zero messages for a name it doesn't know, so this rejects a bad mode
  // before anything connects.
  if (m.messages == 0) return 2;
  auto ch = reedrpc::channel::Channel::Open(std::string("127.0.0.1:") + argv[2],
                                            reedrpc::channel::Security::kPlaintext);
  if (!ch.ok()) return 1;
  // The client is made from a plain pointer to the channel that ch owns, so ch has to stay alive
  // while the client is used.
  auto client = grpc::testing::NewTestServiceClient(ch->get());
  grpc::testing::Empty empty;
  // Connecting here keeps the connection's setup out of the time RunStream measures.
  if (!client->EmptyCall(Deadline(), &empty).ok()) return 1;  // connects
  int rc = bench::RunStream(m, [&] {
    if (m.name == "client") return ClientStream(*client, m);
    if (m.name == "pingpong") return PingPong(*client, m);
    return ServerStream(*client, m);
  });
  (void)(*ch)->Close();
  // The result is held in rc so that the channel can be closed after the stream and before
  // returning.
  return rc;
}
