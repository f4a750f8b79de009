// A stream that stays open for sending, over a socket pair with the test as
// the service: Send waits for window room that the peer's WINDOW_UPDATEs
// make, and returns at once when the stream ends, the deadline passes or the
// call is cancelled, while another thread reads the stream's events.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "rpc/base/byte_reader.h"
#include "rpc/base/wait.h"
#include "rpc/http2/frame_decoder.h"
#include "rpc/http2/frame_encoder.h"
#include "rpc/transport/transport.h"

namespace reedrpc::transport {
namespace {

using SendOutcome = Stream::SendOutcome;

class StreamSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer_ = sv[1];
    Handshake h{Fd(sv[0]), http2::SettingsFrame{false, {}}, "", "unix pair"};
    transport_ = *Transport::Start(std::move(h), nullptr);
    auto opened = transport_->OpenStream(CallContext(), [](std::optional<uint32_t>) {
      return Result<hpack::HeaderList>(hpack::HeaderList{{":method", "POST"}, {":path", "/x"}});
    });
    ASSERT_TRUE(opened.stream != nullptr);
    stream_ = std::move(opened.stream);
  }
  void TearDown() override {
    stream_.reset();
    transport_->Close();
    close(peer_);
  }

  void PeerSend(const std::string& bytes) {
    ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void PeerOpensWindows(uint32_t inc) {
    std::string f;
    http2::AppendWindowUpdate(f, 0, inc);
    http2::AppendWindowUpdate(f, 1, inc);
    PeerSend(f);
  }
  // Reads the client's frames until `n` bytes of DATA on stream 1 have come
  // (or a DATA frame with END_STREAM when `until_end`); false when the
  // socket ends first. Counts what came in data_ and end_.
  bool PeerReads(size_t n, bool until_end = false) {
    for (int frames = 0; frames < 100000; ++frames) {
      if (data_ >= n && (!until_end || end_)) return true;
      http2::FrameHeader h;
      std::string payload;
      if (!ReadFrame(h, payload)) return false;
      if (h.type == static_cast<uint8_t>(http2::FrameType::DATA) && h.stream_id == 1) {
        EXPECT_LE(payload.size(), http2::kMaxFramePayload);
        EXPECT_FALSE(end_) << "DATA after END_STREAM";
        data_ += payload.size();
        end_ = end_ || (h.flags & 1);
      }
    }
    return false;
  }
  bool ReadFrame(http2::FrameHeader& h, std::string& payload) {
    auto header = [&] {
      return http2::ParseFrameHeader(
          std::span<const uint8_t, 9>(reinterpret_cast<const uint8_t*>(in_.data()), 9));
    };
    while (in_.size() < 9 || in_.size() < 9 + header().length) {
      char buf[65536];
      ssize_t got = read(peer_, buf, sizeof buf);
      if (got <= 0) return false;
      in_.append(buf, got);
    }
    h = header();
    payload = in_.substr(9, h.length);
    in_.erase(0, 9 + h.length);
    return true;
  }
  std::string Response(bool trailers) {
    std::string block, out;
    hpack::HeaderList list = {{":status", "200"}, {"content-type", "application/grpc"}};
    if (trailers) list.push_back({"grpc-status", "0"});
    encoder_.Encode(list, block);
    http2::AppendHeaders(out, 1, block, trailers);
    return out;
  }

  int peer_ = -1;
  std::string in_;
  size_t data_ = 0;
  bool end_ = false;
  std::shared_ptr<Transport> transport_;
  std::unique_ptr<Stream> stream_;
  hpack::HpackEncoder encoder_;
};

// More than a window: the first window's worth leaves, Send waits while the
// rest is above the bound, and returns once the peer's updates let it out.
TEST_F(StreamSendTest, SendWaitsForWindowRoomAndHalfClosesAfter) {
  constexpr size_t kBytes = 65535 + 200000;
  auto sent = std::async(std::launch::async,
                         [&] { return stream_->Send(CallContext(), std::string(kBytes, 'x')); });
  ASSERT_TRUE(PeerReads(65535));
  EXPECT_EQ(data_, 65535u);  // the windows hold the rest back
  ASSERT_NE(sent.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  PeerOpensWindows(1 << 20);
  EXPECT_EQ(sent.get(), SendOutcome::kSent);
  stream_->CloseSend();
  stream_->CloseSend();  // once is enough
  ASSERT_TRUE(PeerReads(kBytes, true));
  EXPECT_EQ(data_, kBytes);
  EXPECT_TRUE(end_);
  // After the half-close nothing more is sent.
  EXPECT_EQ(stream_->Send(CallContext(), "more"), SendOutcome::kEnded);
}

// A sender blocked on a closed window returns at once when its call is
// cancelled or its deadline passes; the peer then sees RST_STREAM CANCEL
// when the call gives the stream up.
TEST_F(StreamSendTest, ABlockedSendReturnsOnCancelAndDeadline) {
  const struct {
    const char* what;
    bool cancel;
    SendOutcome outcome;
  } kCases[] = {{"cancelled", true, SendOutcome::kCanceled},
                {"deadline", false, SendOutcome::kDeadline}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    data_ = 0;
    in_.clear();
    CallContext ctx = c.cancel ? CallContext()
                               : CallContext::WithDeadline(std::chrono::steady_clock::now() +
                                                           std::chrono::milliseconds(300));
    auto sent = std::async(std::launch::async,
                           [&] { return stream_->Send(ctx, std::string(65535 + 100000, 'x')); });
    ASSERT_TRUE(PeerReads(65535));
    if (c.cancel) ctx.Cancel();
    EXPECT_EQ(sent.get(), c.outcome);
    stream_->Finish(http2::ErrorCode::CANCEL);
    http2::FrameHeader h;
    std::string payload;
    bool reset = false;
    for (int i = 0; i < 100 && !reset && ReadFrame(h, payload); ++i) {
      reset = h.type == static_cast<uint8_t>(http2::FrameType::RST_STREAM) && h.stream_id == 1 &&
              AsBytes(payload)[3] == static_cast<uint8_t>(http2::ErrorCode::CANCEL);
    }
    EXPECT_TRUE(reset);
  }
}

// One thread blocked in Send (reading the socket for its window) while
// another waits in Next: the peer's response reaches the reader, and the
// stream's end reaches the sender, which returns kEnded.
TEST_F(StreamSendTest, TheEndReachesABlockedSenderAndTheReaderBesideIt) {
  auto sent = std::async(std::launch::async, [&] {
    return stream_->Send(CallContext(), std::string(65535 + 100000, 'x'));
  });
  ASSERT_TRUE(PeerReads(65535));
  auto next = [&] {
    return std::async(std::launch::async, [&] {
      StreamEvent e;
      EXPECT_EQ(stream_->Next(CallContext(), e), WaitOutcome::kReady);
      return e;
    });
  };
  auto first = next();
  PeerSend(Response(false));
  StreamEvent headers = first.get();
  EXPECT_EQ(headers.kind, StreamEvent::Kind::kHeaders);
  EXPECT_FALSE(headers.end_stream);
  // Headers alone do not end the stream: the sender still waits.
  ASSERT_NE(sent.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto second = next();
  PeerSend(Response(true));
  StreamEvent trailers = second.get();
  EXPECT_EQ(trailers.kind, StreamEvent::Kind::kHeaders);
  EXPECT_TRUE(trailers.end_stream);
  EXPECT_EQ(sent.get(), SendOutcome::kEnded);
  // What waited is dropped: the stream is reset with NO_ERROR, and an open
  // window lets nothing more out.
  PeerOpensWindows(1 << 20);
  stream_->Finish(std::nullopt);
  EXPECT_EQ(stream_->Send(CallContext(), "late"), SendOutcome::kEnded);
  transport_->Close();
  EXPECT_FALSE(PeerReads(65535 + 1));
  EXPECT_EQ(data_, 65535u);
}

}  // namespace
}  // namespace reedrpc::transport
