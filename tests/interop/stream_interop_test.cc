// Streaming calls against the interop server on the C++ gRPC library, with
// the sizes of the standard interop cases: a server-streaming call and a
// bidirectional ping-pong through call::ClientStream, then each streaming
// kind through the generated typed client.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "grpc/testing/messages.pb.h"
#include "grpc/testing/test_grpc.pb.h"
#include "rpc/call/metadata.h"
#include "rpc/call/stream_call.h"
#include "rpc/channel/channel.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the server
// inherits the test's environment.
extern char** environ;

namespace reedrpc {
namespace {

using grpc::testing::StreamingOutputCallRequest;
using grpc::testing::StreamingOutputCallResponse;

// The interop server, started on a free port and stopped with SIGTERM.
class InteropServer {
 public:
  // Any failure on the way leaves port_ at 0, which SetUp checks before it opens a channel.
  InteropServer() {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, from which the port line is
    // read below.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string path = RP_INTEROP_SERVER;
    char port_arg[] = "--port=0";
    char* argv[] = {path.data(), port_arg, nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end. Otherwise a child that exits without printing would
    // never produce end of file, and the read loop would block.
    close(out[1]);
    // One line once it listens: "listening on PORT".
    std::string line;
    // Reading a byte at a time stops exactly at the newline, and the 100-character cap bounds a
    // line that never ends.
    char c;
    while (line.size() < 100 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (std::sscanf(line.c_str(), "listening on %d", &port_) != 1) port_ = 0;
  }
  ~InteropServer() {
    // The guard matters because kill with pid -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    // Waits for the exit and reaps the child, so no zombie outlives the fixture.
    waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The two tables pair up by index: the request with a 27182-byte payload asks for a 31415-byte
// response.
constexpr int kRequestSizes[] = {27182, 8, 1828, 45904};
constexpr int kResponseSizes[] = {31415, 9, 2653, 58979};

// Builds a request for one response per listed size. With payload 0 the payload field is left
// untouched rather than set to an empty body.
StreamingOutputCallRequest Request(std::initializer_list<int> response_sizes, int payload = 0) {
  StreamingOutputCallRequest req;
  for (int size : response_sizes) {
    grpc::testing::ResponseParameters p;
    p.size = size;
    req.response_parameters.push_back(p);
  }
  if (payload > 0) req.payload.Mutable().body = std::string(static_cast<size_t>(payload), '\0');
  return req;
}

// The body's size when it is all zero bytes; -1 otherwise.
int ZeroBodySize(const StreamingOutputCallResponse& r) {
  // An empty body counts as all zeros and gives 0. Since the expected sizes are all positive, -1
  // can never match one of them.
  std::string_view body = grpc::testing::GetBody(r.GetPayload());
  return body.find_first_not_of('\0') == std::string_view::npos ? static_cast<int>(body.size())
                                                                : -1;
}

// Each test gets a fresh fixture, and so its own server process, channel and deadline. server_ is
// declared before channel_ and is therefore destroyed after it.
class StreamInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server_.port(), 0) << "the interop server did not start";
    auto ch = channel::Channel::Open("127.0.0.1:" + std::to_string(server_.port()),
                                     channel::Security::kPlaintext);
    ASSERT_TRUE(ch.ok());
    channel_ = std::move(ch).value();
  }
  void TearDown() override {
    if (channel_) (void)channel_->Close();
  }
  std::unique_ptr<call::ClientStream> Open(const char* method) {
    auto s = call::ClientStream::Open(*channel_, ctx_, method);
    // The inner conditional keeps error() from being called on a successful result, as the message
    // is evaluated on its own.
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
    return s.ok() ? std::move(s).value() : nullptr;
  }

  InteropServer server_;
  std::unique_ptr<channel::Channel> channel_;
  // The 60 seconds start when the fixture is built and cover all the calls of one test together.
  CallContext ctx_ =
      CallContext::WithDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
};

TEST_F(StreamInteropTest, ServerStreaming) {
  auto stream = Open("/grpc.testing.TestService/StreamingOutputCall");
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->SendLast(
      Request({kResponseSizes[0], kResponseSizes[1], kResponseSizes[2], kResponseSizes[3]})));
  // Comparing whole vectors checks count, order and content at once. The cap of 10 ends the loop
  // on a runaway stream, whose ten sizes then fail against the expected four.
  std::vector<int> sizes;
  StreamingOutputCallResponse r;
  while (stream->Recv(&r) && sizes.size() < 10) sizes.push_back(ZeroBodySize(r));
  EXPECT_EQ(sizes, std::vector<int>(std::begin(kResponseSizes), std::end(kResponseSizes)));
  Status s = stream->Finish();
  EXPECT_TRUE(s.ok()) << s.Text();
}

// The standard ping-pong on one thread, then the same exchange with the
// sending and the receiving on two threads at once.
TEST_F(StreamInteropTest, PingPong) {
  for (bool two_threads : {false, true}) {
    SCOPED_TRACE(two_threads ? "two threads" : "one thread");
    auto stream = Open("/grpc.testing.TestService/FullDuplexCall");
    ASSERT_NE(stream, nullptr);
    std::vector<int> sizes;
    StreamingOutputCallResponse r;
    if (!two_threads) {
      // Lockstep: each response must arrive before the next request is sent.
      for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(stream->Send(Request({kResponseSizes[i]}, kRequestSizes[i])));
        ASSERT_TRUE(stream->Recv(&r));
        sizes.push_back(ZeroBodySize(r));
      }
      stream->CloseSend();
      // After the half-close the stream has to end, so a fifth message would fail here.
      EXPECT_FALSE(stream->Recv(&r));
    } else {
      // EXPECT is used in the thread because a failed ASSERT would return from the lambda before
      // CloseSend, and the receiving loop could then wait for a stream that never ends.
      std::thread sender([&] {
        for (int i = 0; i < 4; ++i) {
          EXPECT_TRUE(stream->Send(Request({kResponseSizes[i]}, kRequestSizes[i])));
        }
        stream->CloseSend();
      });
      while (stream->Recv(&r) && sizes.size() < 10) sizes.push_back(ZeroBodySize(r));
      // The lambda holds the stream by reference, so the thread must be over before Finish and
      // before the stream is destroyed.
      sender.join();
    }
    EXPECT_EQ(sizes, std::vector<int>(std::begin(kResponseSizes), std::end(kResponseSizes)));
    Status s = stream->Finish();
    EXPECT_TRUE(s.ok()) << s.Text();
  }
}

// The typed client's three streaming kinds, with the caller's options on
// the wire (the server echoes the initial metadata entry).
TEST_F(StreamInteropTest, TheTypedClientStreamsEachKind) {
  auto client = grpc::testing::NewTestServiceClient(channel_.get());
  const CallOption echo = WithMetadata("x-grpc-test-echo-initial", "typed");
  const std::vector<int> want(std::begin(kResponseSizes), std::end(kResponseSizes));
  StreamingOutputCallResponse r;

  StreamingOutputCallRequest req =
      Request({kResponseSizes[0], kResponseSizes[1], kResponseSizes[2], kResponseSizes[3]});
  auto out = client->StreamingOutputCall(ctx_, &req, {&echo, 1});
  ASSERT_TRUE(out.ok()) << out.error().text();
  std::vector<int> sizes;
  while ((*out)->Recv(&r) && sizes.size() < 10) sizes.push_back(ZeroBodySize(r));
  EXPECT_EQ(sizes, want);
  const std::string* echoed = FindMetadata((*out)->headers(), "x-grpc-test-echo-initial");
  // The fallback text makes a missing entry a readable failure instead of a null dereference.
  EXPECT_EQ(echoed ? *echoed : "(none)", "typed");
  EXPECT_TRUE((*out)->Finish().ok());

  auto in = client->StreamingInputCall(ctx_);
  ASSERT_TRUE(in.ok()) << in.error().text();
  for (int size : kRequestSizes) {
    grpc::testing::StreamingInputCallRequest piece;
    piece.payload.Mutable().body = std::string(static_cast<size_t>(size), '\0');
    ASSERT_TRUE((*in)->Send(piece));
  }
  (*in)->CloseSend();
  grpc::testing::StreamingInputCallResponse sum;
  ASSERT_TRUE((*in)->Recv(&sum));
  // The server adds up the payload sizes it received: 74922 bytes over the four messages.
  EXPECT_EQ(sum.aggregated_payload_size, 27182 + 8 + 1828 + 45904);
  // A client-streaming call has a single response, so a second Recv must find the end.
  EXPECT_FALSE((*in)->Recv(&sum));
  Status s = (*in)->Finish();
  EXPECT_TRUE(s.ok()) << s.Text();

  auto duplex = client->FullDuplexCall(ctx_);
  ASSERT_TRUE(duplex.ok()) << duplex.error().text();
  // The vector still holds the sizes of the first call.
  sizes.clear();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE((*duplex)->Send(Request({kResponseSizes[i]}, kRequestSizes[i])));
    ASSERT_TRUE((*duplex)->Recv(&r));
    sizes.push_back(ZeroBodySize(r));
  }
  (*duplex)->CloseSend();
  EXPECT_FALSE((*duplex)->Recv(&r));
  EXPECT_EQ(sizes, want);
  s = (*duplex)->Finish();
  EXPECT_TRUE(s.ok()) << s.Text();

  // A method the server does not serve ends with its status in Finish.
  auto half = client->HalfDuplexCall(ctx_);
  // Opening succeeds even though the method is not served; the refusal shows up only as a failed
  // Recv and then as the code from Finish.
  ASSERT_TRUE(half.ok()) << half.error().text();
  (*half)->CloseSend();
  EXPECT_FALSE((*half)->Recv(&r));
  EXPECT_EQ((*half)->Finish().code(), static_cast<uint32_t>(Code::kUnimplemented));
}

}  // namespace
}  // namespace reedrpc
