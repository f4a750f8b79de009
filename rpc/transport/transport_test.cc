// One transport over a socket pair, with the test playing the service frame
// by frame, and a stream whose events are read only when the test says so.
#include "rpc/transport/transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rpc/base/byte_reader.h"
#include "rpc/http2/frame_decoder.h"
#include "rpc/http2/frame_encoder.h"
#include "rpc/transport/flow_control.h"

namespace reedrpc::transport {
namespace {

uint32_t U32Of(const std::string& s) {
  auto b = AsBytes(s);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer_ = sv[1];
    Handshake h{Fd(sv[0]), http2::SettingsFrame{false, {}}, "", "unix pair"};
    transport_ = Transport::Start(std::move(h), nullptr);
  }
  void TearDown() override {
    stream_.reset();
    if (transport_) transport_->Close();
    close(peer_);
  }

  std::unique_ptr<Stream> Open() {
    auto opened = transport_->OpenStream(CallContext(), [] {
      return Result<hpack::HeaderList>(hpack::HeaderList{{":method", "POST"}, {":path", "/x"}});
    });
    EXPECT_TRUE(opened.stream != nullptr);
    return std::move(opened.stream);
  }

  void PeerSend(const std::string& bytes) {
    ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }

  // Reads frames from the client until one of `type` on `stream` arrives.
  std::optional<std::pair<http2::FrameHeader, std::string>> PeerExpect(http2::FrameType type,
                                                                       uint32_t stream) {
    for (int i = 0; i < 1000; ++i) {
      while (in_.size() < 9 || in_.size() < 9 + Header().length) {
        char buf[65536];
        ssize_t n = read(peer_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        in_.append(buf, n);
      }
      http2::FrameHeader h = Header();
      std::string payload = in_.substr(9, h.length);
      in_.erase(0, 9 + h.length);
      if (h.type == static_cast<uint8_t>(type) && h.stream_id == stream)
        return std::make_pair(h, payload);
    }
    return std::nullopt;
  }
  http2::FrameHeader Header() {
    return http2::ParseFrameHeader(
        std::span<const uint8_t, 9>(reinterpret_cast<const uint8_t*>(in_.data()), 9));
  }

  int peer_ = -1;
  std::string in_;
  std::shared_ptr<Transport> transport_;
  std::unique_ptr<Stream> stream_;
  hpack::HpackEncoder encoder_;
};

TEST_F(TransportTest, DataBeyondTheStreamWindowResetsTheStream) {
  stream_ = Open();
  std::string block, frames;
  encoder_.Encode(hpack::HeaderList{{":status", "200"}}, block);
  http2::AppendHeaders(frames, 1, block, false);
  http2::AppendData(frames, 1, std::string(65536, 'x'), false);  // one byte past 65,535
  PeerSend(frames);
  auto rst = PeerExpect(http2::FrameType::RST_STREAM, 1);
  ASSERT_TRUE(rst.has_value());
  EXPECT_EQ(AsBytes(rst->second)[3], static_cast<uint8_t>(http2::ErrorCode::FLOW_CONTROL_ERROR));
  StreamEvent e;
  ASSERT_EQ(stream_->Next(CallContext(), e), WaitOutcome::kReady);
  EXPECT_EQ(e.kind, StreamEvent::Kind::kHeaders);
  do {
    ASSERT_EQ(stream_->Next(CallContext(), e), WaitOutcome::kReady);
  } while (e.kind == StreamEvent::Kind::kData);
  ASSERT_EQ(e.kind, StreamEvent::Kind::kError);
  EXPECT_EQ(e.status.code(), 13u);
  EXPECT_EQ(e.status.description(), "received 65536-bytes data exceeding the limit 65535 bytes");
}

TEST_F(TransportTest, ConnectionWindowIsReturnedAtAQuarterAndMeasuredOnce) {
  stream_ = Open();
  std::string block, frames;
  encoder_.Encode(hpack::HeaderList{{":status", "200"}}, block);
  http2::AppendHeaders(frames, 1, block, false);
  http2::AppendData(frames, 1, std::string(100, 'x'), false);
  PeerSend(frames);
  // The first DATA: all unacknowledged bytes returned, then the measuring PING.
  auto wu = PeerExpect(http2::FrameType::WINDOW_UPDATE, 0);
  ASSERT_TRUE(wu.has_value());
  EXPECT_EQ(AsBytes(wu->second)[3], 100);
  auto ping = PeerExpect(http2::FrameType::PING, 0);
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->first.flags, 0);
  EXPECT_EQ(ping->second,
            std::string(Transport::kMeasuringPing.begin(), Transport::kMeasuringPing.end()));
  // With the PING outstanding, only a quarter of the window brings an update.
  std::string more;
  http2::AppendData(more, 1, std::string(16000, 'y'), false);
  http2::AppendData(more, 1, std::string(383, 'y'), false);
  PeerSend(more);
  wu = PeerExpect(http2::FrameType::WINDOW_UPDATE, 0);
  ASSERT_TRUE(wu.has_value());
  EXPECT_EQ(U32Of(wu->second), 16383u);
}

TEST_F(TransportTest, FramesTheClientCannotAcceptEndTheConnection) {
  stream_ = Open();
  std::string big;
  http2::AppendFrameHeader(big, 16385, http2::FrameType::DATA, 0, 1);
  big += std::string(16385, 'z');
  PeerSend(big);
  StreamEvent e;
  ASSERT_EQ(stream_->Next(CallContext(), e), WaitOutcome::kReady);
  ASSERT_EQ(e.kind, StreamEvent::Kind::kError);
  EXPECT_EQ(e.status.code(), 14u);
  EXPECT_EQ(e.status.description(),
            "error reading from server: connection error: FRAME_SIZE_ERROR: frame too large");
  // It still says goodbye the usual way.
  auto goaway = PeerExpect(http2::FrameType::GOAWAY, 0);
  ASSERT_TRUE(goaway.has_value());
  EXPECT_EQ(goaway->second.substr(8), "client transport shutdown");
  EXPECT_FALSE(transport_->Usable());
}

TEST_F(TransportTest, UsedUpStreamIdsDrainTheConnection) {
  transport_->SetNextStreamIdForTest(0x7fffffff);
  stream_ = Open();  // the last id there is
  EXPECT_EQ(stream_->id(), 0x7fffffffu);
  auto next = transport_->OpenStream(CallContext(), [] {
    return Result<hpack::HeaderList>(hpack::HeaderList{{":method", "POST"}});
  });
  EXPECT_TRUE(next.retry);
  EXPECT_EQ(next.stream, nullptr);
  EXPECT_FALSE(transport_->Usable());
  EXPECT_FALSE(transport_->Closing());  // the open stream may still finish
  stream_->Finish(std::nullopt);
  EXPECT_TRUE(transport_->Closing());  // drained: closes without a GOAWAY of ours
}

TEST(StreamInflowTest, GrantsForALargeMessageAndReturnsConsumedBytes) {
  StreamInflow f(65535);
  EXPECT_TRUE(f.OnData(65535));
  EXPECT_FALSE(StreamInflow(65535).OnData(65536));
  EXPECT_EQ(f.OnConsumed(10000), 0u);     // below a quarter
  EXPECT_EQ(f.OnConsumed(6383), 16383u);  // a quarter reached
  StreamInflow g(65535);
  EXPECT_TRUE(g.OnData(5));
  EXPECT_EQ(g.BeforeMessage(1000000, 0), 1000000u);  // the window would not let it all come
  EXPECT_TRUE(g.OnData(1000000 - 5));
  EXPECT_EQ(g.BeforeMessage(10, 0), 0u);  // room enough
  StreamInflow h(65535);
  EXPECT_EQ(h.BeforeMessage(0x7fffffff, 0), 0x7fffffffu - 65535);  // capped at 2^31-1 in all
}

}  // namespace
}  // namespace reedrpc::transport
