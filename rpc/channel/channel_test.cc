// The channel against scripted peers on loopback: states, the frames it sends
// on its own, send and receive flow control, closing.
#include "rpc/channel/channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "api/reedparlor/v1/gamemanager.pb.h"
#include "rpc/base/log.h"
#include "rpc/call/stream_call.h"
#include "rpc/http2/frame_encoder.h"
#include "testing/scripted_peer.h"

namespace reedrpc::channel {
namespace {

using gamemanagerpb::CreateGameRequest;
using gamemanagerpb::CreateGameResponse;
using testing::PeerConnection;
using testing::PeerRequest;
using testing::RecordedFrame;
using testing::ScriptedPeer;

const std::string kAbc(
    "\x0a\x03"
    "abc",
    5);

std::optional<Error> Call(Channel& ch,
                          CallContext ctx = CallContext::WithDeadline(
                              std::chrono::steady_clock::now() + std::chrono::seconds(5)),
                          CreateGameResponse* out = nullptr) {
  CreateGameRequest req;
  req.kind = "pig";
  CreateGameResponse resp;
  return ch.Invoke(ctx, "/reedparlor.v1.GameManager/CreateGame", &req, out ? out : &resp, {});
}

std::unique_ptr<Channel> Open(const std::string& target) {
  auto ch = Channel::Open(target, Security::kPlaintext);
  EXPECT_TRUE(ch.ok());
  return ch.ok() ? std::move(*ch) : nullptr;
}

// A port with nothing listening on it.
uint16_t ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

uint32_t U32(const std::string& s, size_t at) {
  auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool IsType(const RecordedFrame& f, http2::FrameType t) {
  return f.type == static_cast<uint8_t>(t);
}

TEST(ChannelTest, StatesThroughARunAndTheClosingGoAway) {
  ScriptedPeer peer(
      [](PeerConnection& c, const PeerRequest& r) { c.SendResponse(r.stream_id, kAbc); });
  auto ch = Open(peer.target());
  // Connecting from the start; on a loaded machine the worker may even have
  // finished by now.
  ConnectivityState first = ch->state();
  EXPECT_TRUE(first == ConnectivityState::CONNECTING || first == ConnectivityState::READY)
      << static_cast<int>(first);
  EXPECT_EQ(ch->authority(), peer.target());
  ASSERT_FALSE(Call(*ch).has_value());
  EXPECT_EQ(ch->state(), ConnectivityState::READY);
  ASSERT_FALSE(Call(*ch, CallContext()).has_value());
  EXPECT_FALSE(ch->Close().has_value());
  EXPECT_EQ(ch->state(), ConnectivityState::SHUTDOWN);
  EXPECT_TRUE(peer.WaitClosed());
  auto frames = peer.frames();
  ASSERT_FALSE(frames.empty());
  const RecordedFrame& last = frames.back();
  ASSERT_TRUE(IsType(last, http2::FrameType::GOAWAY));
  EXPECT_EQ(U32(last.payload, 0), 3u);
  EXPECT_EQ(U32(last.payload, 4), 0u);
  EXPECT_EQ(last.payload.substr(8), "client transport shutdown");
  EXPECT_EQ(peer.connections(), 1);

  // After close, every call and a second close give Canceled, before the
  // call's own context is looked at.
  CallContext cancelled;
  cancelled.Cancel();
  for (const CallContext& ctx :
       {CallContext::WithDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5)),
        CallContext::WithDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1)),
        cancelled}) {
    auto err = Call(*ch, ctx);
    ASSERT_TRUE(err && err->status());
    EXPECT_EQ(err->text(),
              "rpc error: code = Canceled desc = grpc: the client connection is closing");
  }
  auto again = ch->Close();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->text(),
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
}

TEST(ChannelTest, GoAwayWithoutStreamsNamesTheLargestId) {
  ScriptedPeer peer([](PeerConnection&, const PeerRequest&) {});
  auto ch = Open(peer.target());
  ASSERT_TRUE(
      peer.WaitFor([](const RecordedFrame& f) { return IsType(f, http2::FrameType::SETTINGS); }));
  // Give the handshake a moment to complete, then close with no stream opened.
  for (int i = 0; i < 100 && ch->state() != ConnectivityState::READY; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(ch->state(), ConnectivityState::READY);
  (void)ch->Close();
  ASSERT_TRUE(
      peer.WaitFor([](const RecordedFrame& f) { return IsType(f, http2::FrameType::GOAWAY); }));
  for (const auto& f : peer.frames()) {
    if (IsType(f, http2::FrameType::GOAWAY)) EXPECT_EQ(U32(f.payload, 0), 2147483647u);
  }
}

TEST(ChannelTest, NothingListeningIsATransientFailure) {
  uint16_t port = ClosedPort();
  auto ch = Open("127.0.0.1:" + std::to_string(port));
  auto start = std::chrono::steady_clock::now();
  auto err = Call(*ch);
  ASSERT_TRUE(err && err->status());
  EXPECT_EQ(err->status()->code(), 14u);
  EXPECT_EQ(err->status()->description(),
            "connection error: desc = \"transport: Error while dialing: dial tcp 127.0.0.1:" +
                std::to_string(port) + ": connect: connection refused\"");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(ch->state(), ConnectivityState::TRANSIENT_FAILURE);
  // Fail-fast: a second call fails at once too.
  auto second = Call(*ch);
  ASSERT_TRUE(second && second->status());
  EXPECT_EQ(second->status()->code(), 14u);
  // Closing abandons the back-off wait at once.
  auto close_start = std::chrono::steady_clock::now();
  (void)ch->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - close_start, std::chrono::seconds(1));
}

TEST(ChannelTest, LookupFailureText) {
  auto ch = Open("no-such-host.invalid:50051");
  auto err = Call(*ch);
  ASSERT_TRUE(err && err->status());
  EXPECT_EQ(err->status()->code(), 14u);
  EXPECT_EQ(err->status()->description().rfind("connection error: desc = \"transport: Error while "
                                               "dialing: dial tcp: lookup no-such-host.invalid: ",
                                               0),
            0u)
      << err->status()->description();
}

TEST(ChannelTest, FirstFrameMustBeSettings) {
  std::string ping;
  http2::AppendPing(ping, false, {1, 2, 3, 4, 5, 6, 7, 8});
  ScriptedPeer peer([](PeerConnection&, const PeerRequest&) {}, {{}, ping, false});
  auto ch = Open(peer.target());
  auto err = Call(*ch);
  ASSERT_TRUE(err && err->status());
  EXPECT_EQ(err->status()->code(), 14u);
  EXPECT_EQ(err->status()->description(),
            "connection error: desc = \"initial http2 frame from server is not a settings frame: "
            "*http2.PingFrame\"");
}

TEST(ChannelTest, LostConnectionGoesIdleAndTheNextCallReconnects) {
  ScriptedPeer peer([](PeerConnection& c, const PeerRequest& r) {
    c.SendResponse(r.stream_id, kAbc);
    if (r.connection == 0) c.Close();
  });
  auto ch = Open(peer.target());
  ASSERT_FALSE(Call(*ch).has_value());
  for (int i = 0; i < 200 && ch->state() != ConnectivityState::IDLE; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ch->state(), ConnectivityState::IDLE);  // nothing reconnects on its own
  EXPECT_EQ(peer.connections(), 1);
  ASSERT_FALSE(Call(*ch, CallContext()).has_value());
  EXPECT_EQ(peer.connections(), 2);
  for (const auto& f : peer.frames()) {
    if (f.connection == 1 && IsType(f, http2::FrameType::HEADERS)) EXPECT_EQ(f.stream_id, 1u);
  }
  (void)ch->Close();
}

TEST(ChannelTest, CloseWhileACallWaits) {
  ScriptedPeer peer([](PeerConnection&, const PeerRequest&) {});
  auto ch = Open(peer.target());
  std::optional<Error> err;
  std::thread t([&] { err = Call(*ch, CallContext()); });
  ASSERT_TRUE(
      peer.WaitFor([](const RecordedFrame& f) { return IsType(f, http2::FrameType::DATA); }));
  (void)ch->Close();
  t.join();
  ASSERT_TRUE(err && err->status());
  EXPECT_EQ(err->text(),
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
}

// Close, then delete at once, while many calls are under way: some wait for
// a connection that never becomes ready (the peer says nothing), some read
// a response that never comes. Each call ends with the closing error, and
// none touches the channel after Close has returned (ASan shows a call that
// does).
TEST(ChannelTest, CloseThenDeleteWhileCallsAreUnderWay) {
  const struct {
    const char* what;
    bool mute;
  } kCases[] = {{"waiting for the connection", true}, {"reading", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer::Options opts;
    opts.mute = c.mute;
    ScriptedPeer peer([](PeerConnection&, const PeerRequest&) {}, opts);
    for (int round = 0; round < 10; ++round) {
      auto ch = Open(peer.target());
      constexpr int kCalls = 16;
      std::vector<std::optional<Error>> errors(kCalls);
      std::vector<std::thread> calls;
      Channel* channel = ch.get();
      for (int i = 0; i < kCalls; ++i) {
        calls.emplace_back([&, i] { errors[i] = Call(*channel, CallContext()); });
      }
      // Every call is inside the channel before it closes (a call started
      // on a channel being destroyed is the caller's fault, not this test's).
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (channel->CallsInsideForTest() < kCalls && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      EXPECT_EQ(channel->CallsInsideForTest(), kCalls);
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 * 10));
      (void)ch->Close();
      ch.reset();
      for (auto& t : calls) t.join();
      for (const auto& e : errors) {
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->text(),
                  "rpc error: code = Canceled desc = grpc: the client connection is closing");
      }
    }
  }
}

// Streams may outlive their channel: closing it ends them, with the closing
// error, whether a thread waits on them or not; destroying them afterwards
// touches nothing of the channel (ASan shows a stream that does).
TEST(ChannelTest, StreamsOutliveTheirChannel) {
  ScriptedPeer peer([](PeerConnection&, const PeerRequest&) {});
  for (bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "a thread waits on the stream" : "nobody waits");
    auto ch = Open(peer.target());
    auto stream = ch->OpenStream(CallContext(), "/x.Y/Z", {});
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE(
        peer.WaitFor([](const RecordedFrame& f) { return IsType(f, http2::FrameType::HEADERS); }));
    std::optional<bool> got;
    std::thread reader;
    if (waiting) reader = std::thread([&] { got = (*stream)->Recv(nullptr); });
    (void)ch->Close();
    ch.reset();
    if (waiting) reader.join();
    if (!waiting) got = (*stream)->Recv(nullptr);
    EXPECT_EQ(got, false);
    Status s = (*stream)->Finish();
    EXPECT_EQ(s.code(), 1u);  // Canceled
    EXPECT_EQ(s.description(), "grpc: the client connection is closing");
    stream->reset();
  }
}

// A stream the service will not process (above its GOAWAY's last stream)
// goes to a new connection with the messages sent so far.
TEST(ChannelTest, AStreamADrainingServiceNeverProcessedGoesToANewConnection) {
  std::mutex mu;
  std::vector<std::string> seen;  // the request data each connection got
  ScriptedPeer peer([&](PeerConnection& c, const PeerRequest& r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(r.data);
    }
    if (r.connection == 0) {
      std::string f;
      http2::AppendGoAway(f, 0, http2::ErrorCode::NO_ERROR, "");
      c.Send(f);
    } else {
      c.SendResponse(r.stream_id, kAbc);
    }
  });
  auto ch = Open(peer.target());
  auto stream = ch->OpenStream(
      CallContext::WithDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10)),
      "/x.Y/Z", {});
  ASSERT_TRUE(stream.ok());
  CreateGameRequest req;
  for (const char* kind : {"pig", "go"}) {
    req.kind = kind;
    ASSERT_TRUE((*stream)->Send(req));
  }
  (*stream)->CloseSend();
  CreateGameResponse resp;
  ASSERT_TRUE((*stream)->Recv(&resp));
  EXPECT_EQ(resp.id, "abc");
  EXPECT_TRUE((*stream)->Finish().ok());
  EXPECT_EQ(peer.connections(), 2);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[0].size(), 2u * 5 + 5 + 4);  // both messages, framed
}

TEST(ChannelTest, AnswersPingsAndSettings) {
  std::string first;
  std::pair<http2::SettingId, uint32_t> values[] = {{http2::SettingId::MAX_CONCURRENT_STREAMS, 10}};
  http2::AppendSettings(first, values);
  http2::AppendPing(first, false, {9, 8, 7, 6, 5, 4, 3, 2});
  ScriptedPeer peer(
      [](PeerConnection& c, const PeerRequest& r) { c.SendResponse(r.stream_id, kAbc); },
      {{}, first, false});
  auto ch = Open(peer.target());
  ASSERT_FALSE(Call(*ch).has_value());
  (void)ch->Close();
  // The answers left before the closing GOAWAY; the peer's thread may still
  // be reading them when Close returns.
  ASSERT_TRUE(
      peer.WaitFor([](const RecordedFrame& f) { return IsType(f, http2::FrameType::GOAWAY); }));
  int settings_acks = 0, ping_acks = 0;
  for (const auto& f : peer.frames()) {
    if (IsType(f, http2::FrameType::SETTINGS) && f.flags == http2::flags::ACK) ++settings_acks;
    if (IsType(f, http2::FrameType::PING) && f.flags == http2::flags::ACK) {
      ++ping_acks;
      EXPECT_EQ(f.payload, std::string("\x09\x08\x07\x06\x05\x04\x03\x02", 8));
    }
  }
  EXPECT_EQ(settings_acks, 1);
  EXPECT_EQ(ping_acks, 1);
}

TEST(ChannelTest, RequestDataWaitsForThePeersWindow) {
  ScriptedPeer::Options opts{
      {{http2::SettingId::INITIAL_WINDOW_SIZE, 4}}, std::nullopt, false, true};
  std::thread grant;
  ScriptedPeer* self = nullptr;
  ScriptedPeer peer(
      [&](PeerConnection& c, const PeerRequest& r) {
        grant = std::thread([&c, &self, id = r.stream_id] {
          // Once the first 4 bytes are in, open the window for the rest.
          if (!self->WaitFor(
                  [](const RecordedFrame& f) { return IsType(f, http2::FrameType::DATA); }))
            return;
          std::string wu;
          http2::AppendWindowUpdate(wu, id, 100);
          c.Send(wu);
          self->WaitFor([](const RecordedFrame& f) {
            return IsType(f, http2::FrameType::DATA) && (f.flags & http2::flags::END_STREAM);
          });
          c.SendResponse(id, kAbc);
        });
      },
      opts);
  self = &peer;
  auto ch = Open(peer.target());
  auto err = Call(*ch);
  if (grant.joinable()) grant.join();
  ASSERT_FALSE(err.has_value()) << err->text();
  (void)ch->Close();
  std::vector<std::string> data;
  for (const auto& f : peer.frames()) {
    if (IsType(f, http2::FrameType::DATA)) data.push_back(f.payload);
  }
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0], std::string("\0\0\0\0", 4));
  EXPECT_EQ(data[1], std::string("\x05\x0a\x03pig", 6));
}

TEST(ChannelTest, WindowEstimationGrowsTheWindows) {
  std::string big(60000, 'x');
  std::string msg = "\x0a" + std::string("\xe0\xd4\x03", 3) + big;  // id of 60,000 bytes
  ScriptedPeer::Options opts;
  opts.ack_pings = true;
  ScriptedPeer peer(
      [&](PeerConnection& c, const PeerRequest& r) { c.SendResponse(r.stream_id, msg); }, opts);
  auto ch = Open(peer.target());
  CreateGameResponse resp;
  ASSERT_FALSE(
      Call(*ch,
           CallContext::WithDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5)),
           &resp)
          .has_value());
  EXPECT_EQ(resp.GetId().size(), big.size());
  ASSERT_TRUE(peer.WaitFor([](const RecordedFrame& f) {
    return IsType(f, http2::FrameType::SETTINGS) && f.flags == 0 && f.payload.size() == 6;
  }));
  (void)ch->Close();
  // The connection's increase goes out just before the new stream window.
  auto frames = peer.frames();
  uint32_t window = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    const auto& f = frames[i];
    if (!IsType(f, http2::FrameType::SETTINGS) || f.flags != 0 || f.payload.size() != 6) continue;
    EXPECT_EQ(f.payload.substr(0, 2), std::string("\x00\x04", 2));
    window = U32(f.payload, 2);
    const auto& wu = frames[i - 1];
    ASSERT_TRUE(IsType(wu, http2::FrameType::WINDOW_UPDATE));
    EXPECT_EQ(wu.stream_id, 0u);
    EXPECT_EQ(U32(wu.payload, 0), window - 65535);
    break;
  }
  EXPECT_GT(window, 65535u);
  EXPECT_LE(window, 16777216u);
}

}  // namespace
}  // namespace reedrpc::channel

namespace reedrpc::channel {
namespace {

TEST(ChannelTest, IdleTimeoutClosesWithGoAwayAndTheNextCallReconnects) {
  ScriptedPeer peer(
      [](PeerConnection& c, const PeerRequest& r) { c.SendResponse(r.stream_id, kAbc); });
  ChannelOptions opts;
  opts.idle_timeout = std::chrono::milliseconds(200);
  auto ch = Channel::Open(peer.target(), Security::kPlaintext, opts);
  ASSERT_TRUE(ch.ok());
  ASSERT_FALSE(Call(**ch).has_value());
  // Two quiet checks later the channel is idle and the connection gone.
  for (int i = 0; i < 300 && (*ch)->state() != ConnectivityState::IDLE; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ((*ch)->state(), ConnectivityState::IDLE);
  EXPECT_TRUE(
      peer.WaitFor([](const RecordedFrame& f) { return IsType(f, http2::FrameType::GOAWAY); }));
  ASSERT_FALSE(Call(**ch).has_value());
  EXPECT_EQ(peer.connections(), 2);
  (void)(*ch)->Close();
}

}  // namespace
}  // namespace reedrpc::channel

namespace reedrpc::channel {
namespace {

TEST(ChannelTest, CancelBeforeTheCallAndWhileWaitingForTheConnection) {
  // A peer that accepts and never says anything keeps the channel CONNECTING.
  ScriptedPeer::Options mute;
  mute.mute = true;
  ScriptedPeer peer([](PeerConnection&, const PeerRequest&) {}, mute);
  auto ch = Open(peer.target());
  CallContext early;
  early.Cancel();
  auto err = Call(*ch, early);
  ASSERT_TRUE(err && err->status());
  EXPECT_EQ(err->text(), "rpc error: code = Canceled desc = context canceled");

  CallContext ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  err = Call(*ch, ctx);
  canceller.join();
  ASSERT_TRUE(err && err->status());
  EXPECT_EQ(err->text(),
            "rpc error: code = Canceled desc = context canceled while waiting for connections to "
            "become ready");
  EXPECT_EQ(ch->state(), ConnectivityState::CONNECTING);
  (void)ch->Close();
}

}  // namespace
}  // namespace reedrpc::channel

namespace reedrpc::channel {
namespace {

// The runtime's lines while it lives: every line is let through, stamped
// one second after the one before, and kept here instead of written.
class LogCapture {
 public:
  LogCapture() {
    hooks_.config = log::Config{static_cast<int>(log::Severity::kInfo), 0, false};
    // Midsummer: a second later is a later local time whatever the zone.
    hooks_.now = [this] { return std::time_t{1688169600} + tick_++; };
    hooks_.sink = [this](std::string_view lines) {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t at = 0, end; (end = lines.find('\n', at)) != std::string_view::npos;
           at = end + 1) {
        lines_.emplace_back(lines.substr(at, end - at));
      }
      cv_.notify_all();
    };
    log::SetTestHooks(&hooks_);
  }
  ~LogCapture() { log::SetTestHooks(nullptr); }

  // Waits (at most `timeout`) until `count` written lines contain `text`.
  bool WaitFor(const std::string& text, int count, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return Count(text) >= count; });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

  log::TestHooks hooks_;
  std::atomic<std::time_t> tick_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A loopback listener the test answers by hand.
class RawListener {
 public:
  RawListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawListener() { close(fd_); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next connection, or -1 when none comes within 10 seconds.
  int Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

void SendEmptySettings(int fd) {
  const char settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  EXPECT_EQ(write(fd, settings, sizeof settings), 9);
}

bool WaitForState(Channel& ch, ConnectivityState s) {
  for (int i = 0; i < 1000 && ch.state() != s; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ch.state() == s;
}

// The change to CONNECTING that a call makes is written while the call still
// waits for the attempt, and every line of the run is written in the order of
// its stamp, whichever thread formed it.
TEST(ChannelTest, DiagnosticLinesGoOutAsTheyHappenInTheOrderOfTheirStamps) {
  LogCapture capture;
  RawListener listener;
  auto ch = Open(listener.target());
  int first = listener.Accept();
  ASSERT_GE(first, 0);
  SendEmptySettings(first);
  ASSERT_TRUE(WaitForState(*ch, ConnectivityState::READY));
  close(first);  // lost: the channel goes IDLE until a call asks again
  ASSERT_TRUE(WaitForState(*ch, ConnectivityState::IDLE));

  const std::string connecting = "Channel Connectivity change to CONNECTING";
  ASSERT_TRUE(capture.WaitFor(connecting, 1, std::chrono::seconds(10)));
  std::atomic<bool> returned{false};
  std::optional<Error> err;
  std::thread call([&] {
    err = Call(*ch, CallContext());
    returned = true;
  });
  // The attempt is under way and its peer says nothing: the call waits.
  int second = listener.Accept();
  ASSERT_GE(second, 0);
  EXPECT_TRUE(capture.WaitFor(connecting, 2, std::chrono::seconds(10)))
      << "the call's change to CONNECTING is not out while it waits";
  EXPECT_FALSE(returned.load());
  SendEmptySettings(second);  // READY: the call sends its request, never answered
  EXPECT_TRUE(
      capture.WaitFor("Subchannel Connectivity change to READY", 2, std::chrono::seconds(10)));
  (void)ch->Close();
  call.join();
  close(second);
  ASSERT_TRUE(err.has_value());

  std::vector<std::string> lines = capture.lines();
  ASSERT_GE(lines.size(), 8u);
  for (size_t i = 1; i < lines.size(); ++i) {
    // "YYYY/MM/DD HH:MM:SS": in this form text order is time order.
    EXPECT_LT(lines[i - 1].substr(0, 19), lines[i].substr(0, 19)) << "written out of order:\n"
                                                                  << lines[i - 1] << "\n"
                                                                  << lines[i];
  }
}

}  // namespace
}  // namespace reedrpc::channel
