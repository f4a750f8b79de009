// Channels over TLS to servers that misbehave: a session broken in the
// middle of a response, records cut into single bytes, a server that never
// answers the ClientHello, one that speaks no TLS or selects no ALPN, and
// floods. Each call ends with its reason and in time, a broken connection
// is not used again, and memory stays bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/reedparlor/v1/gamemanager.pb.h"
#include "rpc/channel/channel.h"
#include "rpc/tls/credentials.h"
#include "rpc/tls/errors.h"
#include "rpc/tls/tls_test_server.h"
#include "testing/in_child.h"
#include "testing/scripted_peer.h"
#include "testing/test_util.h"

namespace reedrpc::tls {
namespace {

using channel::Channel;
using channel::ConnectivityState;
using reedrpc::testing::PeerConnection;
using reedrpc::testing::PeerRequest;
using reedrpc::testing::ScriptedPeer;
using Breach = testing::FrontOptions::Breach;
using Clock = std::chrono::steady_clock;

std::unique_ptr<Channel> OpenTls(int port) {
  Credentials creds;
  creds.root_certs_file = testing::CertPath("ca.pem");
  creds.server_name_override = "reed.test";
  auto security = MakeSecurity(creds);
  EXPECT_TRUE(security.ok());
  if (!security.ok()) return nullptr;
  auto ch = Channel::Open("127.0.0.1:" + std::to_string(port), *security);
  EXPECT_TRUE(ch.ok());
  return ch.ok() ? std::move(*ch) : nullptr;
}

struct Outcome {
  Code code = Code::kOk;
  std::string text;
  std::string id;  // the response's, when the call succeeded
};

Outcome Call(Channel& ch, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  gamemanagerpb::CreateGameRequest req;
  req.kind = "pig";
  gamemanagerpb::CreateGameResponse resp;
  auto ctx = CallContext::WithDeadline(Clock::now() + timeout);
  auto err = ch.Invoke(ctx, "/reedparlor.v1.GameManager/CreateGame", &req, &resp, {});
  if (!err) return {Code::kOk, "", resp.id};
  if (!err->status()) return {Code::kUnknown, err->text(), ""};
  return {static_cast<Code>(err->status()->code()), err->status()->description(), ""};
}

// Answers every call with the id "abc".
void AnswerAbc(PeerConnection& c, const PeerRequest& r) {
  c.SendResponse(r.stream_id, std::string("\x0a\x03"
                                          "abc",
                                          5));
}

// What fail-fast calls read after a failed handshake: the reason within
// the quoted description, its own quotes escaped.
std::string HandshakeFailed(int port, std::string_view reason) {
  std::string quoted;
  for (char c : reason) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  return "connection error: desc = \"transport: authentication handshake failed: tls handshake "
         "with 127.0.0.1:" +
         std::to_string(port) + ": " + quoted + "\"";
}

TEST(TlsChannelTest, ASessionBrokenInAResponseFailsTheCallAndItsConnectionIsNotReused) {
  struct Case {
    Breach breach;
    std::string_view reason;
  };
  for (const Case& c : {Case{Breach::kCloseNotifyInData, kCloseNotify},
                        Case{Breach::kTruncateInData, kTruncatedRecord}}) {
    SCOPED_TRACE(std::string(c.reason));
    ScriptedPeer backend(AnswerAbc);
    testing::TlsFront front(backend.port(), {c.breach, 1});
    auto ch = OpenTls(front.port());
    ASSERT_TRUE(ch);
    const auto start = Clock::now();
    Outcome broken = Call(*ch);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(broken.code, Code::kUnavailable);
    EXPECT_EQ(broken.text, "error reading from server: tls session with 127.0.0.1:" +
                               std::to_string(front.port()) + ": " + std::string(c.reason));
    // The next call gets a connection of its own, which the front leaves whole.
    Outcome next = Call(*ch);
    EXPECT_EQ(next.code, Code::kOk) << next.text;
    EXPECT_EQ(next.id, "abc");
    EXPECT_EQ(front.accepted(), 2);
    (void)ch->Close();
  }
}

TEST(TlsChannelTest, RecordsSplitAtEveryByteMakeWholeCalls) {
  ScriptedPeer backend(AnswerAbc, {.ack_pings = true});
  testing::TlsFront front(backend.port(), {Breach::kSplitBytes, 1});
  auto ch = OpenTls(front.port());
  ASSERT_TRUE(ch);
  for (int i = 0; i < 3; ++i) {
    Outcome o = Call(*ch);
    EXPECT_EQ(o.code, Code::kOk) << o.text;
    EXPECT_EQ(o.id, "abc");
  }
  EXPECT_EQ(front.accepted(), 1);
  (void)ch->Close();
}

// Fail-fast calls get the attempt's text, and the channel is in TRANSIENT_FAILURE.
TEST(TlsChannelTest, AServerThatSpeaksNoTlsOrNoH2FailsTheAttempt) {
  struct Case {
    testing::ServerOptions server;
    std::string_view reason;
  };
  testing::ServerOptions not_tls;
  not_tls.speak = testing::ServerOptions::Speak::kBytes;
  not_tls.bytes = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
  testing::ServerOptions no_alpn;
  no_alpn.alpn = testing::ServerOptions::Alpn::kNone;
  for (const Case& c : {Case{not_tls, kNotTls}, Case{no_alpn, kNoAlpn}}) {
    SCOPED_TRACE(std::string(c.reason));
    testing::TestServer server(c.server);
    auto ch = OpenTls(server.port());
    ASSERT_TRUE(ch);
    Outcome o = Call(*ch);
    EXPECT_EQ(o.code, Code::kUnavailable);
    EXPECT_EQ(o.text, HandshakeFailed(server.port(), c.reason));
    EXPECT_EQ(ch->state(), ConnectivityState::TRANSIENT_FAILURE);
    (void)ch->Close();
  }
}

// The call's deadline ends the call; the connect timeout (20 s) ends the
// attempt, which then counts as failed.
TEST(TlsChannelTest, AServerThatNeverAnswersTheHelloIsEndedByTheDeadlineAndTheConnectTimeout) {
  testing::ServerOptions silent;
  silent.speak = testing::ServerOptions::Speak::kSilent;
  silent.silent_ms = 60000;
  testing::TestServer server(silent);
  auto ch = OpenTls(server.port());
  ASSERT_TRUE(ch);
  const auto start = Clock::now();
  Outcome early = Call(*ch, std::chrono::milliseconds(300));
  EXPECT_EQ(early.code, Code::kDeadlineExceeded);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(ch->state(), ConnectivityState::CONNECTING);
  for (int i = 0; i < 400 && ch->state() == ConnectivityState::CONNECTING; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(19));
  EXPECT_EQ(ch->state(), ConnectivityState::TRANSIENT_FAILURE);
  Outcome late = Call(*ch);
  EXPECT_EQ(late.code, Code::kUnavailable);
  EXPECT_EQ(late.text, HandshakeFailed(server.port(), "context deadline exceeded"));
  (void)ch->Close();
  EXPECT_EQ(server.Outcome().rfind("silent, read ", 0), 0u);
}

// A PING flood from a server that reads nothing back, and a stream that
// ignores the windows, each over TLS: the client stops reading once its
// answers wait, the stream fails, and memory stays bounded.
TEST(TlsChannelTest, FloodsOverTlsHoldMemoryBounded) {
  testing::CertPath("ca.pem");  // made here, not in the children
  struct Flood {
    Code code;
    size_t flooded;
    long peak_growth;
  };
  auto flood = [](bool pings) {
    // An honest call first, so that the code it runs is resident before
    // the measure starts.
    auto warm = [] {
      ScriptedPeer backend(AnswerAbc);
      testing::TlsFront front(backend.port(), {});
      auto ch = OpenTls(front.port());
      if (ch) (void)Call(*ch);
      return 0;
    };
    return reedrpc::testing::InChild<Flood>(warm, [&](int) {
      Flood r{};
      ScriptedPeer backend([pings](PeerConnection& c, const PeerRequest& req) {
        if (pings) return AnswerAbc(c, req);
        c.SendHeaders(req.stream_id, PeerConnection::OkHeaders(), false);
        std::string frame = PeerConnection::Framed(std::string(16384 - 5, 'f'));
        for (int i = 0; i < 4096; ++i) c.SendData(req.stream_id, frame, false);
      });
      {
        testing::TlsFront front(backend.port(), {pings ? Breach::kPingFlood : Breach::kNone, 1});
        auto ch = OpenTls(front.port());
        if (!ch) return r;
        r.code = Call(*ch, std::chrono::seconds(3)).code;
        (void)ch->Close();
        r.flooded = front.flooded();
      }
      return r;
    });
  };
  Flood pings = flood(true);
  EXPECT_EQ(pings.code, Code::kDeadlineExceeded);
  EXPECT_GT(pings.flooded, 0u);
  EXPECT_LT(pings.flooded, size_t{256} << 20);  // the client stopped reading
  Flood stream = flood(false);
  EXPECT_EQ(stream.code, Code::kInternal);
  if (reedrpc::testing::kSanitized) return;
  EXPECT_LT(pings.peak_growth, 4 << 20);
  EXPECT_LT(stream.peak_growth, 4 << 20);
}

}  // namespace
}  // namespace reedrpc::tls
