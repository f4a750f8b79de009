// Message framing alone, and the grant a large message gets through the
// connection core, whatever the frames and reads look like.
#include "rpc/call/message_framer.h"

#include <gtest/gtest.h>

#include <deque>

#include "rpc/base/byte_reader.h"
#include "rpc/base/wait.h"
#include "rpc/call/response_reader.h"
#include "rpc/http2/frame_encoder.h"
#include "rpc/http2/frame_reader.h"
#include "rpc/transport/connection.h"

namespace reedrpc::call {
namespace {

std::string Framed(std::string_view message) {
  uint32_t n = static_cast<uint32_t>(message.size());
  std::string out{'\0', static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + std::string(message);
}

// Every way of cutting two messages into two pieces: the prefix counts only
// when looked at, the message's bytes as they come, nothing twice and
// nothing of the second message before its own prefix is looked at.
TEST(MessageFramerTest, CountsBytesInTheOrderTheCallReadsThem) {
  const std::string wire = Framed("hello") + Framed("xy");
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string buf = "left from before";
    MessageFramer f(buf);
    std::vector<std::string> messages;
    size_t counted = 0, counted_before_first_announce = 0;
    bool announced_once = false;
    for (std::string_view piece :
         {std::string_view(wire).substr(0, cut), std::string_view(wire).substr(cut)}) {
      counted += f.Append(piece);
      for (;;) {
        if (auto p = f.PendingPrefix()) {
          EXPECT_EQ(p->flag, 0);
          EXPECT_EQ(f.MessageBytesHere(), std::min<size_t>(p->length, buf.size() - 5));
          if (!announced_once) counted_before_first_announce = counted;
          announced_once = true;
          counted += f.PrefixUncounted();
          counted += f.Announce();
        }
        auto m = f.Message();
        if (!m) break;
        messages.emplace_back(m->body);
        f.Next();
      }
    }
    EXPECT_EQ(counted_before_first_announce, 0u);  // nothing counts before the first prefix
    EXPECT_EQ(messages, (std::vector<std::string>{"hello", "xy"}));
    EXPECT_EQ(counted, wire.size());
    EXPECT_FALSE(f.Partial());
  }
  std::string buf;
  MessageFramer cut_short(buf);
  cut_short.Append(std::string_view("\0\0\0", 3));
  EXPECT_FALSE(cut_short.PendingPrefix());
  EXPECT_TRUE(cut_short.Partial());
}

// A message whose wire form is the bytes it is given.
class BytesMessage final : public proto::Message {
 public:
  explicit BytesMessage(std::string bytes) : bytes_(std::move(bytes)) {}
  std::optional<proto::ProtoError> EncodeTo(std::string& out) const override {
    out += bytes_;
    return std::nullopt;
  }
  std::optional<proto::ProtoError> DecodeFrom(std::span<const uint8_t>) override {
    return std::nullopt;
  }
  void Reset() override {}

 private:
  std::string bytes_;
};

// What FrameRequest writes, MessageFramer reads back: lengths that need
// each of the prefix's length bytes, and an absent message.
TEST(MessageFramerTest, ReadsBackTheFramedRequest) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{300}, size_t{70000}, size_t{16777217}}) {
    SCOPED_TRACE(size);
    BytesMessage request(std::string(size, 'm'));
    auto framed = FrameRequest(&request);
    ASSERT_TRUE(framed.ok());
    EXPECT_EQ(framed->size(), kPrefixSize + size);
    EXPECT_EQ(*framed, Framed(std::string(size, 'm')));
    std::string buf;
    MessageFramer f(buf);
    f.Append(*framed);
    auto prefix = f.PendingPrefix();
    ASSERT_TRUE(prefix.has_value());
    EXPECT_EQ(prefix->flag, 0);
    EXPECT_EQ(prefix->length, size);
    f.Announce();
    ASSERT_TRUE(f.Message().has_value());
    EXPECT_EQ(f.Message()->body.size(), size);
  }
  auto absent = FrameRequest(nullptr);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, std::string(kPrefixSize, '\0'));
}

// A call's stream on the bare connection core: the bytes the service sent
// are fed in the given pieces whenever the call finds no event, and every
// stream WINDOW_UPDATE the client would write is recorded in order.
class CoreStream final : public transport::CallStream {
 public:
  CoreStream(std::deque<std::string> pieces) : conn_(http2::SettingsFrame{false, {}}) {
    transport::Effects fx;
    id_ = conn_.OpenStream({{":method", "POST"}}, fx);
    conn_.SendLast(id_, std::string(5, '\0'), fx);
    pieces_ = std::move(pieces);
    Drain();
  }
  WaitOutcome Next(const CallContext&, transport::StreamEvent& out) override {
    for (;;) {
      bool gone = false;
      if (auto e = conn_.TakeEvent(id_, gone)) {
        out = std::move(*e);
        return WaitOutcome::kReady;
      }
      if (gone || pieces_.empty()) return WaitOutcome::kDeadline;
      transport::Effects fx;
      EXPECT_FALSE(conn_.Receive(AsBytes(pieces_.front()), fx).has_value());
      pieces_.pop_front();
      Drain();
    }
  }
  void Consumed(size_t n) override {
    transport::Effects fx;
    conn_.Consumed(id_, n, fx);
    Drain();
  }
  void BeforeMessage(size_t prefix_bytes, size_t n, size_t have) override {
    transport::Effects fx;
    conn_.BeforeMessage(id_, prefix_bytes, n, have, fx);
    Drain();
  }
  void Finish(std::optional<http2::ErrorCode> reset, bool even_if_ended) override {
    transport::Effects fx;
    conn_.RemoveStream(id_, reset, even_if_ended, fx);
  }
  uint32_t id() const { return id_; }
  std::vector<uint32_t> updates;  // stream WINDOW_UPDATE increments

 private:
  void Drain() {
    transport::Connection::Batch batch;
    conn_.TakeOutput(1 << 24, batch);
    http2::FrameReader reader;
    reader.Append(AsBytes(batch.bytes));
    std::optional<http2::Http2Error> error;
    while (auto f = reader.Take(error)) {
      if (f->header.type == static_cast<uint8_t>(http2::FrameType::WINDOW_UPDATE) &&
          f->header.stream_id == id_) {
        auto p = f->payload;
        updates.push_back((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
                          p[3]);
      }
    }
  }
  transport::Connection conn_;
  uint32_t id_;
  std::deque<std::string> pieces_;
};

// The service sends what the fresh 65,535-byte window allows of a message
// too large for it, in frames of 16,384 bytes; the client reads it cut in
// two anywhere (one read, or two; the prefix split or not). The first
// stream WINDOW_UPDATE is the grant of the whole message, decided before
// any of its bytes count as read. Two sizes: one far beyond the window, and
// one that fits the window but not what is left of it once the first frame
// has come (the grant would never come if that frame's bytes counted first).
TEST(ResponseFlowTest, ALargeMessageIsGrantedBeforeItsBytesCount) {
  for (uint32_t size : {300000u, 65531u}) {
    SCOPED_TRACE(size);
    // CreateGameResponse{id: "aaa..."}: field 1, its length, the text.
    std::string body = "\x0a";
    uint32_t text = size - 4;  // a three-byte length varint for either size
    body += static_cast<char>(0x80 | (text & 0x7f));
    body += static_cast<char>(0x80 | ((text >> 7) & 0x7f));
    body += static_cast<char>(text >> 14);
    body += std::string(text, 'a');
    ASSERT_EQ(body.size(), size);
    std::string message = Framed(body);
    hpack::HpackEncoder enc;
    std::string headers_block, trailers_block, head, first, rest;
    enc.Encode(
        std::vector<hpack::EncodeField>{{":status", "200"}, {"content-type", "application/grpc"}},
        headers_block);
    enc.Encode(std::vector<hpack::EncodeField>{{"grpc-status", "0"}}, trailers_block);
    http2::AppendHeaders(head, 1, headers_block, false);
    // What the window lets the service send first, then the rest.
    size_t allowed = std::min<size_t>(message.size(), 65535);
    auto frames = [](std::string& out, std::string_view bytes) {
      for (size_t at = 0; at < bytes.size(); at += 16384) {
        http2::AppendData(out, 1, bytes.substr(at, 16384), false);
      }
    };
    frames(first, std::string_view(message).substr(0, allowed));
    frames(rest, std::string_view(message).substr(allowed));
    http2::AppendHeaders(rest, 1, trailers_block, true);
    for (size_t cut : {size_t{0}, size_t{9}, size_t{11}, size_t{14}, size_t{15}, size_t{100},
                       size_t{16393}, size_t{16402}, size_t{40000}, first.size()}) {
      SCOPED_TRACE(cut);
      if (cut > first.size()) continue;
      std::deque<std::string> pieces = {head + first.substr(0, cut), first.substr(cut), rest};
      CoreStream stream(pieces);
      auto error = ReadResponse(stream, CallContext(), nullptr);
      EXPECT_FALSE(error.has_value()) << error->text();
      ASSERT_FALSE(stream.updates.empty());
      EXPECT_EQ(stream.updates[0], size);
    }
  }
}

}  // namespace
}  // namespace reedrpc::call
