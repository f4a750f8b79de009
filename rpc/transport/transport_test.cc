// One transport over a socket pair, with the test playing the service frame
// by frame, and a stream whose events are read only when the test says so.
#include "rpc/transport/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "rpc/base/byte_reader.h"
#include "rpc/base/wait.h"
#include "rpc/http2/frame_decoder.h"
#include "rpc/http2/frame_encoder.h"

namespace reedrpc::transport {
namespace {

// Reads the first four bytes as a big-endian number, the wire order of HTTP/2, and ignores the
// rest: 00 00 3f ff gives 16383. The string must hold at least four bytes. The casts come before
// the shifts so that a high first byte does not overflow a signed int.
uint32_t U32Of(const std::string& s) {
  auto b = AsBytes(s);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Holds both ends of one connection: the transport works on one socket, and the test writes and
// reads raw frames on peer_. Tests that loop over cases call TearDown and SetUp by hand, so each
// case has its own connection and its first stream is again number 1.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer_ = sv[1];
    // The first socket goes to the transport with the handshake, so TearDown closes just peer_.
    Handshake h{Fd(sv[0]), http2::SettingsFrame{false, {}}, "", "unix pair"};
    transport_ = *Transport::Start(std::move(h), nullptr);
  }
  void TearDown() override {
    // The stream goes before its transport, and the peer's socket stays open until Close has
    // returned. transport_ is still null when the first SetUp stopped at its socketpair check,
    // since gtest runs TearDown even then.
    stream_.reset();
    if (transport_) transport_->Close();
    close(peer_);
  }

  std::unique_ptr<Stream> Open() {
    auto opened = transport_->OpenStream(CallContext(), [](std::optional<uint32_t>) {
      return Result<hpack::HeaderList>(hpack::HeaderList{{":method", "POST"}, {":path", "/x"}});
    });
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function has one to return. After a failure the caller gets a null stream.
    EXPECT_TRUE(opened.stream != nullptr);
    return std::move(opened.stream);
  }

  // A fresh connection with one stream open, the peer's `bytes`, and the
  // stream's first event.
  StreamEvent OnFreshStream(const std::string& bytes) {
    TearDown();
    SetUp();
    // The stream is opened before the bytes go out, because frames naming stream 1 mean something
    // else to a client that has not opened it.
    stream_ = Open();
    PeerSend(bytes);
    StreamEvent e;
    EXPECT_EQ(stream_->Next(CallContext(), e), WaitOutcome::kReady);
    return e;
  }

  void PeerSend(const std::string& bytes) {
    // A short write counts as a failure. The socket normally blocks, so a payload larger than its
    // buffers returns only as the client reads; such a payload needs a thread of its own.
    ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }

  // Reads frames from the client until one of `type` on `stream` arrives.
  std::optional<std::pair<http2::FrameHeader, std::string>> PeerExpect(http2::FrameType type,
                                                                       uint32_t stream) {
    // Frames that do not match are consumed and dropped, so a test must ask for frames in the
    // order the client sends them. The cap ends the search when the client keeps sending other
    // frames.
    for (int i = 0; i < 1000; ++i) {
      // The first test guards the second: Header() may be called only with nine bytes at hand. A
      // WINDOW_UPDATE, with its 4-byte payload, needs 13 bytes in all.
      while (in_.size() < 9 || in_.size() < 9 + Header().length) {
        char buf[65536];
        ssize_t n = read(peer_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        in_.append(buf, n);
      }
      http2::FrameHeader h = Header();
      std::string payload = in_.substr(9, h.length);
      // One read can bring several frames, or part of one; what follows this frame stays in in_
      // for the next call.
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
  // HPACK state belongs to one connection, so the tests that rebuild the connection write their
  // header blocks by hand instead of using this encoder.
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
  // The payload of RST_STREAM is a four-byte big-endian code; the codes compared here fit in the
  // last byte.
  EXPECT_EQ(AsBytes(rst->second)[3], static_cast<uint8_t>(http2::ErrorCode::FLOW_CONTROL_ERROR));
  StreamEvent e;
  ASSERT_EQ(stream_->Next(CallContext(), e), WaitOutcome::kReady);
  EXPECT_EQ(e.kind, StreamEvent::Kind::kHeaders);
  // Data taken before the overrun may still be delivered ahead of the error, in any number of
  // pieces or none.
  do {
    ASSERT_EQ(stream_->Next(CallContext(), e), WaitOutcome::kReady);
  } while (e.kind == StreamEvent::Kind::kData);
  ASSERT_EQ(e.kind, StreamEvent::Kind::kError);
  EXPECT_EQ(e.status.code(), 13u);
  // The number is the stream's total, not the size of the frame that crossed the limit: a single
  // frame of that size would have ended the connection instead.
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
  // No ACK flag: this PING is the client's own question. The test never answers it, so it stays
  // outstanding for the rest of the test.
  EXPECT_EQ(ping->first.flags, 0);
  EXPECT_EQ(ping->second,
            std::string(Transport::kMeasuringPing.begin(), Transport::kMeasuringPing.end()));
  // With the PING outstanding, only a quarter of the window brings an update.
  std::string more;
  // A quarter of 65,535 is 16,383 in whole bytes. 16,000 bytes stay below it and 383 more reach it
  // exactly, so one update returns both. An update after the first frame alone would carry 16,000
  // and fail the check below.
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
  // One byte over the 16,384 that HTTP/2 allows in a frame by default.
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
  // A GOAWAY payload starts with the last stream id and the error code, four bytes each; the text
  // comes after them.
  EXPECT_EQ(goaway->second.substr(8), "client transport shutdown");
  EXPECT_FALSE(transport_->Usable());
}

TEST_F(TransportTest, UsedUpStreamIdsDrainTheConnection) {
  // Stream ids have 31 bits, so this is the largest one, and no higher id is left for the next
  // stream.
  transport_->SetNextStreamIdForTest(0x7fffffff);
  stream_ = Open();  // the last id there is
  EXPECT_EQ(stream_->id(), 0x7fffffffu);
  auto next = transport_->OpenStream(CallContext(), [](std::optional<uint32_t>) {
    return Result<hpack::HeaderList>(hpack::HeaderList{{":method", "POST"}});
  });
  EXPECT_TRUE(next.retry);
  EXPECT_EQ(next.stream, nullptr);
  EXPECT_FALSE(transport_->Usable());
  EXPECT_FALSE(transport_->Closing());  // the open stream may still finish
  stream_->Finish(std::nullopt);
  EXPECT_TRUE(transport_->Closing());  // drained: closes without a GOAWAY of ours
}

// HPACK by hand, so a test controls the block byte for byte: a literal
// field with a new name, without indexing (0x00) or with it (0x40).
std::string HpackInt(uint8_t high, uint64_t v) {  // 7-bit prefix
  // A value below 127 fits in the prefix. From 127 on, the prefix is all ones and the remainder
  // follows in groups of seven bits, lowest first: 16000 leaves 15873, which gives 7f 81 7c.
  // Exactly 127 gives 7f 00.
  if (v < 127) return std::string(1, static_cast<char>(high | v));
  std::string out(1, static_cast<char>(high | 127));
  for (v -= 127; v >= 128; v >>= 7) out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
  out.push_back(static_cast<char>(v));
  return out;
}
std::string Field(std::string_view name, std::string_view value, uint8_t kind = 0x00) {
  // The index bits of the first byte are zero, which means the name is spelled out. The zero
  // passed to HpackInt leaves the Huffman bit clear, so both strings go raw. Field("x-k", "v",
  // 0x40) is seven bytes: 40 03 x-k 01 v.
  return std::string(1, static_cast<char>(kind)) + HpackInt(0, name.size()) + std::string(name) +
         HpackInt(0, value.size()) + std::string(value);
}
// Neither field enters the dynamic table, so sending this block leaves the positions of earlier
// entries unchanged.
const std::string kOkBlock = "\x88" + Field("content-type", "application/grpc");  // :status 200

// HEADERS without END_HEADERS, then `block` in CONTINUATION frames of at
// most `piece` bytes, then `empties` empty CONTINUATION frames, the last
// one ending the block.
std::string HeaderFrames(uint32_t stream, const std::string& block, size_t piece, int empties = 0) {
  std::string out;
  size_t first = std::min(piece, block.size());
  // HEADERS carries no END_HEADERS even when the whole block fits in it. With `empties` at 0 such
  // a block stays open, which suits a case that fails on the stream number alone. 40,000 bytes in
  // pieces of 16,384 become HEADERS with 16,384, then CONTINUATIONs with 16,384 and 7,232, the
  // last one ending the block.
  http2::AppendFrameHeader(out, first, http2::FrameType::HEADERS, 0, stream);
  out += block.substr(0, first);
  for (size_t at = first; at < block.size(); at += piece) {
    size_t n = std::min(piece, block.size() - at);
    // When empty frames follow, the end flag is left to the last of them.
    bool last = at + n == block.size() && empties == 0;
    http2::AppendFrameHeader(out, n, http2::FrameType::CONTINUATION,
                             last ? http2::flags::END_HEADERS : 0, stream);
    out += block.substr(at, n);
  }
  for (int i = 0; i < empties; ++i) {
    http2::AppendFrameHeader(out, 0, http2::FrameType::CONTINUATION,
                             i + 1 == empties ? http2::flags::END_HEADERS : 0, stream);
  }
  return out;
}

uint32_t ErrorCodeOf(const std::string& rst_payload) { return U32Of(rst_payload); }

// The client must refuse an oversized list without losing its place in the block: the rest is
// still read, and table changes still count, or later streams would decode wrongly. The bomb is
// about 16 MiB on the wire but would expand to some 67 GB of headers.
TEST_F(TransportTest, HeaderBlocksOfAnySizeFailOnlyTheirStream) {
  // Incompressible values, 17 MiB encoded over a thousand frames.
  std::string incompressible;
  uint32_t x = 1;
  std::string value(16000, ' ');
  for (int i = 0; i < 1100; ++i) {
    // A fixed seed and wrapping unsigned arithmetic give the same printable characters on every
    // run.
    for (char& c : value) c = static_cast<char>('!' + (x = x * 1103515245 + 12345) % 90);
    incompressible += Field("x-v" + std::to_string(i), value);
  }
  // A 4,000-byte table entry, then 16 MiB of one-byte references to it.
  std::string bomb = Field("x-bomb", std::string(4000, 'b'), 0x40) +
                     std::string(16 * 1024 * 1024, static_cast<char>(0xbe));
  // Past the limit early, then ten thousand empty CONTINUATION frames.
  std::string early;
  for (int i = 0; i < 1100; ++i) early += Field("x-e", std::string(16000, 'e'));
  const struct {
    const char* what;
    std::string frames;
    bool bomb_entry;  // the block left an entry in the dynamic table
  } kCases[] = {
      {"incompressible, many frames", HeaderFrames(1, incompressible, 16384), false},
      {"bomb of references", HeaderFrames(1, bomb, 16384), true},
      {"limit passed, then empty frames", HeaderFrames(1, early, 16384, 10000), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    stream_ = Open();
    // The frames far exceed what the socket can hold, so they are written from a second thread
    // while this one waits in Next.
    std::thread sender([&] { PeerSend(c.frames); });
    StreamEvent e;
    ASSERT_EQ(stream_->Next(CallContext(), e), WaitOutcome::kReady);
    ASSERT_EQ(e.kind, StreamEvent::Kind::kError);
    EXPECT_EQ(e.status.code(), 13u);
    EXPECT_EQ(e.status.description(), "peer header list size exceeded limit");
    auto rst = PeerExpect(http2::FrameType::RST_STREAM, 1);
    // The sender finishes only when the socket has taken its last bytes, so the client has to go
    // on reading a block it has already refused.
    sender.join();
    ASSERT_TRUE(rst.has_value());
    EXPECT_EQ(ErrorCodeOf(rst->second), static_cast<uint32_t>(http2::ErrorCode::FRAME_SIZE_ERROR));
    stream_->Finish(std::nullopt);

    // The connection goes on, its HPACK state in step with the service's.
    ASSERT_TRUE(transport_->Usable());
    stream_ = Open();
    // 0xbe refers to index 62, the first place after the 61 static entries and so the newest
    // dynamic one. The entry counts 6 + 4,000 + 32 = 4,038 bytes, which fits HTTP/2's default
    // table of 4,096. It resolves only if the client decoded the start of the refused block.
    std::string block = kOkBlock + (c.bomb_entry ? "\xbe" : "");
    std::string frames;
    http2::AppendHeaders(frames, stream_->id(), block, false);
    PeerSend(frames);
    ASSERT_EQ(stream_->Next(CallContext(), e), WaitOutcome::kReady);
    ASSERT_EQ(e.kind, StreamEvent::Kind::kHeaders) << e.status.description();
    hpack::HeaderList want = {{":status", "200"}, {"content-type", "application/grpc"}};
    if (c.bomb_entry) want.push_back({"x-bomb", std::string(4000, 'b')});
    EXPECT_EQ(e.headers, want);
  }
}

TEST_F(TransportTest, StreamErrorsFailTheStreamAndResetItWithProtocolError) {
  std::string self_dependent;  // its block adds ("x-k", "v") to the table
  std::string block = Field("x-k", "v", 0x40);
  // The PRIORITY flag puts five bytes before the block: four for the stream depended on, here 1,
  // the stream itself, and one for the weight.
  http2::AppendFrameHeader(self_dependent, 5 + block.size(), http2::FrameType::HEADERS,
                           http2::flags::PRIORITY | http2::flags::END_HEADERS, 1);
  // The length is given because the bytes begin with zeros, where a plain C string would end.
  self_dependent += std::string("\x00\x00\x00\x01\x10", 5) + block;
  std::string priority_short;
  // A PRIORITY payload must be five bytes long; this one has four.
  http2::AppendFrameHeader(priority_short, 4, http2::FrameType::PRIORITY, 0, 1);
  priority_short += std::string(4, '\0');
  std::string zero_update;
  http2::AppendFrameHeader(zero_update, 4, http2::FrameType::WINDOW_UPDATE, 0, 1);
  zero_update += std::string(4, '\0');
  const struct {
    const char* what;
    std::string frame;
    const char* description;
    bool table_entry;
  } kCases[] = {
      {"HEADERS depending on itself", self_dependent, "stream depends on itself", true},
      {"PRIORITY of the wrong size (FRAME_SIZE_ERROR)", priority_short,
       "PRIORITY of the wrong size", false},
      {"WINDOW_UPDATE of zero", zero_update, "WINDOW_UPDATE with zero increment", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    StreamEvent e = OnFreshStream(c.frame);
    ASSERT_EQ(e.kind, StreamEvent::Kind::kError);
    EXPECT_EQ(e.status.code(), 13u);  // the reset table: both codes give Internal
    EXPECT_EQ(e.status.description(), c.description);
    auto rst = PeerExpect(http2::FrameType::RST_STREAM, 1);
    ASSERT_TRUE(rst.has_value());
    // The wrong-size PRIORITY is reset with PROTOCOL_ERROR too, not with the code named in its
    // label.
    EXPECT_EQ(ErrorCodeOf(rst->second), static_cast<uint32_t>(http2::ErrorCode::PROTOCOL_ERROR));
    stream_->Finish(std::nullopt);
    ASSERT_TRUE(transport_->Usable());
    stream_ = Open();
    std::string next;
    http2::AppendHeaders(next, stream_->id(), kOkBlock + (c.table_entry ? "\xbe" : ""), false);
    PeerSend(next);
    ASSERT_EQ(stream_->Next(CallContext(), e), WaitOutcome::kReady);
    ASSERT_EQ(e.kind, StreamEvent::Kind::kHeaders) << e.status.description();
    // kOkBlock gives two headers; the third is x-k, taken from the table entry that the refused
    // HEADERS added. Had its block been skipped, the reference would point at nothing.
    EXPECT_EQ(e.headers.size(), c.table_entry ? 3u : 2u);
  }
}

// The same kinds of frames that fail one stream above end the connection here. Only stream 1 is
// open: 5, 7 and 9 are client numbers not yet reached, and 2 and 4 are even, which a client never
// uses.
TEST_F(TransportTest, FramesOnStreamsNeverOpenedEndTheConnectionWithoutAReset) {
  auto frame = [](http2::FrameType type, uint32_t stream, std::string payload) {
    std::string f;
    http2::AppendFrameHeader(f, payload.size(), type, 0, stream);
    return f + payload;
  };
  const struct {
    const char* what;
    std::string frame;
    uint32_t stream;
    const char* description;
  } kCases[] = {
      {"WINDOW_UPDATE", frame(http2::FrameType::WINDOW_UPDATE, 5, std::string("\0\0\0\x01", 4)), 5,
       "connection error: PROTOCOL_ERROR: WINDOW_UPDATE on a stream the client never opened"},
      {"zero WINDOW_UPDATE", frame(http2::FrameType::WINDOW_UPDATE, 7, std::string(4, '\0')), 7,
       "connection error: PROTOCOL_ERROR: WINDOW_UPDATE with zero increment on a stream the "
       "client never opened"},
      {"RST_STREAM", frame(http2::FrameType::RST_STREAM, 9, std::string("\0\0\0\x08", 4)), 9,
       "connection error: PROTOCOL_ERROR: RST_STREAM on a stream the client never opened"},
      {"PRIORITY of the wrong size", frame(http2::FrameType::PRIORITY, 2, std::string(3, '\0')), 2,
       "connection error: PROTOCOL_ERROR: PRIORITY of the wrong size on a stream the client "
       "never opened"},
      {"HEADERS on an even stream", HeaderFrames(4, kOkBlock, 16384), 4,
       "connection error: PROTOCOL_ERROR: HEADERS on a stream the client never opened"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    StreamEvent e = OnFreshStream(c.frame);
    ASSERT_EQ(e.kind, StreamEvent::Kind::kError);
    EXPECT_EQ(e.status.code(), 14u);
    EXPECT_EQ(e.status.description(), std::string("error reading from server: ") + c.description);
    // The search reads on until the client closes its socket, so the absence of a reset is checked
    // over everything it sent.
    EXPECT_FALSE(PeerExpect(http2::FrameType::RST_STREAM, c.stream).has_value());
  }
}

TEST_F(TransportTest, OwnAnswersAreBoundedWhileThePeerDoesNotRead) {
  std::string ping, settings, zero_update;
  http2::AppendPing(ping, false, {1, 2, 3, 4, 5, 6, 7, 8});
  http2::AppendSettings(settings, {});
  // On a stream the client opened and has finished: each asks for a reset.
  http2::AppendFrameHeader(zero_update, 4, http2::FrameType::WINDOW_UPDATE, 0, 1);
  zero_update += std::string(4, '\0');
  const struct {
    const char* what;
    std::string frame;
  } kCases[] = {{"PING", ping}, {"SETTINGS", settings}, {"resets", zero_update}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // Stream 1 is opened and finished first, so the zero WINDOW_UPDATE meets a known, ended stream
    // and asks for a reset rather than ending the connection.
    Open()->Finish(std::nullopt);
    std::string burst;
    while (burst.size() < 64 * 1024) burst += c.frame;
    // Flood without reading: the client stops reading once its answers
    // reach their bound, so the peer's writes stall long before 64 MiB.
    int flags = fcntl(peer_, F_GETFL);
    // Without blocking, a full socket shows as a failed write that can be counted; a blocking
    // write would hang here.
    fcntl(peer_, F_SETFL, flags | O_NONBLOCK);
    size_t sent = 0, at = 0;  // `burst` holds whole frames: wrapping keeps them whole
    // Fifty failed writes in a row, about half a second, count as a stall. Any progress starts the
    // count again, so a slow client is not mistaken for one that has stopped reading.
    for (int stalls = 0; sent < (64u << 20) && stalls < 50;) {
      ssize_t n = write(peer_, burst.data() + at, burst.size() - at);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        // A write may stop inside a frame, and the next goes on from that byte. The PING burst is
        // 3,856 frames of 17 bytes, 65,552 in all: after a write of 65,000 the next sends the last
        // 552, and then `at` is 0 again.
        at = (at + static_cast<size_t>(n)) % burst.size();
        stalls = 0;
      } else {
        ++stalls;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // Blocking is restored for the drain thread, whose read would otherwise fail as soon as the
    // socket was empty and end its loop early.
    fcntl(peer_, F_SETFL, flags);
    EXPECT_LT(sent, 16u << 20);
    EXPECT_TRUE(transport_->Usable());
    // Once the peer reads again, the client catches up and closes as usual.
    std::thread drain([&] {
      char buf[65536];
      while (read(peer_, buf, sizeof buf) > 0) {
      }
    });
    // Close runs while the drain thread empties the socket, which makes room for the answers still
    // queued. The thread ends when the client's side closes, and is joined before the next
    // TearDown closes peer_.
    transport_->Close();
    drain.join();
  }
}

}  // namespace
}  // namespace reedrpc::transport
