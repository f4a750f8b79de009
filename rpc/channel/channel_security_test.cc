// The channel with a connection security of the test's own (no TLS here):
// its handshake runs after TCP connects and before the preface, told the
// target's host and the address; every byte then passes through its
// session, the first Unprotect({}) included; requests say :scheme "https".
// A failed handshake is a failed attempt, and Close abandons one that
// never ends.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "api/reedparlor/v1/gamemanager.pb.h"
#include "rpc/base/byte_reader.h"
#include "rpc/channel/channel.h"
#include "rpc/http2/frame_encoder.h"
#include "testing/scripted_peer.h"

namespace reedrpc::channel {
namespace {

using testing::PeerConnection;
using testing::PeerRequest;
using testing::RecordedFrame;
using testing::ScriptedPeer;
using transport::SecureSession;

constexpr std::array<uint8_t, 8> kHeldPing = {'h', 'e', 'l', 'd', 'p', 'i', 'n', 'g'};

// What the sessions saw, for the test to read.
struct SessionLog {
  std::mutex mu;
  std::string protected_bytes;  // every plaintext byte given to Protect, in order
  size_t unprotected = 0;       // bytes given to Unprotect
  int unprotects = 0;
  bool first_was_empty = false;  // the first Unprotect had no bytes
};

// Passes bytes as they are. It holds an empty SETTINGS frame and a PING, as
// if they had come with the end of the handshake: only a first Unprotect({})
// hands them over.
class PassSession final : public SecureSession {
 public:
  explicit PassSession(std::shared_ptr<SessionLog> log) : log_(std::move(log)) {
    http2::AppendSettings(held_, {});
    http2::AppendPing(held_, false, kHeldPing);
  }
  Status Unprotect(std::span<const uint8_t> in, std::string& plain) override {
    std::lock_guard<std::mutex> lock(log_->mu);
    if (log_->unprotects++ == 0 && in.empty()) {
      log_->first_was_empty = true;
      plain += held_;
    }
    log_->unprotected += in.size();
    plain.append(reinterpret_cast<const char*>(in.data()), in.size());
    return Status();
  }
  Status Protect(std::span<const uint8_t> plain, std::string& out) override {
    std::lock_guard<std::mutex> lock(log_->mu);
    log_->protected_bytes.append(reinterpret_cast<const char*>(plain.data()), plain.size());
    out.append(reinterpret_cast<const char*>(plain.data()), plain.size());
    return Status();
  }
  bool HasOutput() const override { return false; }
  Status EndOfInput() override { return Status(); }
  void Close(std::string&) override {}

 private:
  std::shared_ptr<SessionLog> log_;
  std::string held_;
};

class FakeSecurity final : public transport::ConnectionSecurity {
 public:
  enum class Mode {
    kPass,   // a PassSession
    kFail,   // Unavailable, in the words of a refused certificate
    kStall,  // waits for cancel_fd or the deadline
  };
  explicit FakeSecurity(Mode mode) : mode_(mode) {}

  std::string_view scheme() const override { return "https"; }
  Result<std::unique_ptr<SecureSession>> Handshake(int, std::string_view host,
                                                   std::string_view peer_text, SteadyTime deadline,
                                                   int cancel_fd) const override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      hosts_.emplace_back(host);
      peers_.emplace_back(peer_text);
    }
    std::string peer(peer_text);
    switch (mode_) {
      case Mode::kPass:
        return std::unique_ptr<SecureSession>(std::make_unique<PassSession>(log));
      case Mode::kFail:
        return Status(Code::kUnavailable,
                      "fake handshake with " + peer + ": certificate signed by unknown authority");
      case Mode::kStall:
        break;
    }
    pollfd p{cancel_fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) == 1) {
      canceled = true;
      return Status(Code::kCanceled, "fake handshake with " + peer + ": context canceled");
    }
    return Status(Code::kDeadlineExceeded, "fake handshake with " + peer + ": deadline");
  }

  std::vector<std::string> hosts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return hosts_;
  }
  std::vector<std::string> peers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return peers_;
  }

  const std::shared_ptr<SessionLog> log = std::make_shared<SessionLog>();
  mutable std::atomic<bool> canceled{false};

 private:
  Mode mode_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> hosts_, peers_;
};

std::optional<Error> Call(Channel& ch,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  gamemanagerpb::CreateGameRequest req;
  req.kind = "pig";
  gamemanagerpb::CreateGameResponse resp;
  auto ctx = CallContext::WithDeadline(std::chrono::steady_clock::now() + timeout);
  return ch.Invoke(ctx, "/reedparlor.v1.GameManager/CreateGame", &req, &resp, {});
}

std::unique_ptr<Channel> Open(const std::string& target, std::shared_ptr<FakeSecurity> security) {
  auto ch = Channel::Open(target, security);
  EXPECT_TRUE(ch.ok());
  return ch.ok() ? std::move(*ch) : nullptr;
}

TEST(ChannelSecurityTest, EveryByteGoesThroughTheSessionAndTheSchemeIsHttps) {
  ScriptedPeer peer([](PeerConnection& c, const PeerRequest& r) {
    c.SendResponse(r.stream_id, std::string("\x0a\x03"
                                            "abc",
                                            5));
  });
  auto security = std::make_shared<FakeSecurity>(FakeSecurity::Mode::kPass);
  auto ch = Open("localhost:" + std::to_string(peer.port()), security);
  ASSERT_FALSE(Call(*ch).has_value());
  // The held PING was read as the service's: the transport answered it.
  ASSERT_TRUE(peer.WaitFor([](const RecordedFrame& f) {
    return f.type == static_cast<uint8_t>(http2::FrameType::PING) && (f.flags & 1) &&
           f.payload == std::string(kHeldPing.begin(), kHeldPing.end());
  }));
  (void)ch->Close();

  // The handshake is told the target's host and the address that answered
  // (the peer listens on 127.0.0.1 alone, whatever else localhost names).
  ASSERT_EQ(security->hosts(), std::vector<std::string>{"localhost"});
  EXPECT_EQ(security->peers(), std::vector<std::string>{peer.target()});
  {
    std::lock_guard<std::mutex> lock(security->log->mu);
    EXPECT_TRUE(security->log->first_was_empty);
    EXPECT_GT(security->log->unprotected, 0u);
    EXPECT_EQ(security->log->protected_bytes.rfind(std::string(http2::kClientPreface), 0), 0u);
  }
  const std::vector<RecordedFrame> frames = peer.frames();
  const RecordedFrame* headers = nullptr;
  for (const auto& f : frames) {
    if (f.type == static_cast<uint8_t>(http2::FrameType::HEADERS)) headers = &f;
  }
  ASSERT_TRUE(headers);
  ASSERT_GE(headers->headers.size(), 2u);
  EXPECT_EQ(headers->headers[1].name, ":scheme");
  EXPECT_EQ(headers->headers[1].value, "https");
}

TEST(ChannelSecurityTest, AFailedHandshakeIsAFailedAttempt) {
  ScriptedPeer peer([](PeerConnection&, const PeerRequest&) {});
  auto security = std::make_shared<FakeSecurity>(FakeSecurity::Mode::kFail);
  auto ch = Open(peer.target(), security);
  const std::string want =
      "connection error: desc = \"transport: authentication handshake "
      "failed: fake handshake with " +
      peer.target() + ": certificate signed by unknown authority\"";
  // Fail-fast calls get the attempt's text at once, and again while the
  // channel backs off.
  for (int i = 0; i < 2; ++i) {
    auto err = Call(*ch);
    ASSERT_TRUE(err && err->status());
    EXPECT_EQ(err->status()->code(), static_cast<uint32_t>(Code::kUnavailable));
    EXPECT_EQ(err->status()->description(), want);
    EXPECT_EQ(ch->state(), ConnectivityState::TRANSIENT_FAILURE);
  }
  // After the back-off (a second at most, with jitter) the channel tries again.
  for (int i = 0; i < 500 && security->peers().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(security->peers().size(), 2u);
  (void)ch->Close();
  // No HTTP/2 byte was sent: the preface waits for the handshake.
  EXPECT_TRUE(peer.frames().empty());
}

TEST(ChannelSecurityTest, TheCallsDeadlineEndsItAndCloseAbandonsAHandshakeThatNeverEnds) {
  ScriptedPeer peer([](PeerConnection&, const PeerRequest&) {});
  auto security = std::make_shared<FakeSecurity>(FakeSecurity::Mode::kStall);
  auto ch = Open(peer.target(), security);
  auto err = Call(*ch, std::chrono::milliseconds(300));
  ASSERT_TRUE(err && err->status());
  EXPECT_EQ(err->status()->code(), static_cast<uint32_t>(Code::kDeadlineExceeded));
  EXPECT_EQ(ch->state(), ConnectivityState::CONNECTING);
  auto start = std::chrono::steady_clock::now();
  (void)ch->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(security->canceled);
  EXPECT_TRUE(peer.frames().empty());
}

}  // namespace
}  // namespace reedrpc::channel
