// The send side of a stream that stays open, as scripts of steps: what the
// peer sends or the call does, then the frames the client would write and
// the streams reported as having send room again.
#include <gtest/gtest.h>

#include <functional>

#include "rpc/base/byte_reader.h"
#include "rpc/http2/frame_encoder.h"
#include "rpc/http2/frame_reader.h"
#include "rpc/transport/connection.h"

namespace reedrpc::transport {
namespace {

using http2::SettingId;

// Frames in short: type letter, stream, ':' payload length, then '!' for
// END_STREAM (DATA, HEADERS) or 'a' for ACK (SETTINGS); a space between.
std::string Summary(const std::string& bytes) {
  http2::FrameReader reader;
  reader.Append(AsBytes(bytes));
  std::optional<http2::Http2Error> error;
  std::string out;
  while (auto f = reader.Take(error)) {
    // The index is the HTTP/2 frame type number: 0 is DATA, 1 HEADERS, 3 RST_STREAM, 4 SETTINGS, 7
    // GOAWAY, 8 WINDOW_UPDATE. PRIORITY (2) and PING (6) share the letter P.
    const char* kLetters = "DHPRSUPGWC";
    char letter = f->header.type < 10 ? kLetters[f->header.type] : '?';
    if (!out.empty()) out += ' ';
    out += letter + std::to_string(f->header.stream_id) + ":" + std::to_string(f->payload.size());
    // Bit 0x1 is END_STREAM on DATA and HEADERS but ACK on SETTINGS, so the letter decides the
    // mark. The ACK bit of a PING is not shown.
    bool flag = f->header.flags & 1;
    if (flag && (letter == 'D' || letter == 'H')) out += '!';
    if (flag && letter == 'S') out += 'a';
  }
  return out;
}

std::string Settings(SettingId id, uint32_t value) {
  std::pair<SettingId, uint32_t> v[] = {{id, value}};
  std::string f;
  http2::AppendSettings(f, v);
  return f;
}
std::string WindowUpdate(uint32_t stream, uint32_t inc) {
  std::string f;
  http2::AppendWindowUpdate(f, stream, inc);
  return f;
}
// With trailers, the status goes into the one header block and END_STREAM is set, so the response
// is complete in a single frame. Without them the stream stays open.
std::string Response(uint32_t stream, bool with_trailers) {
  hpack::HpackEncoder enc;
  std::string block, out;
  std::vector<hpack::EncodeField> fields = {{":status", "200"},
                                            {"content-type", "application/grpc"}};
  if (with_trailers) fields.push_back({"grpc-status", "0"});
  enc.Encode(fields, block);
  http2::AppendHeaders(out, stream, block, with_trailers);
  return out;
}
std::string Reset(uint32_t stream) {
  std::string f;
  http2::AppendRstStream(f, stream, http2::ErrorCode::INTERNAL_ERROR);
  return f;
}

struct Step {
  const char* what;
  std::function<void(Connection&, Effects&)> act;
  std::string out;                  // Summary() of what is written next
  std::vector<uint32_t> send_room;  // as the step reported
  size_t unsent = 0;                // stream 1's bytes left queued
};

// The bytes are captured by value because the step runs later, when the argument is gone. A
// connection error fails the step.
auto Peer(std::string bytes) {
  return [bytes](Connection& c, Effects& fx) {
    ASSERT_FALSE(c.Receive(AsBytes(bytes), fx).has_value());
  };
}
auto Send(size_t n) {
  return [n](Connection& c, Effects& fx) { c.Send(1, std::string(n, 'x'), fx); };
}
auto CloseSend() {
  return [](Connection& c, Effects& fx) { c.CloseSend(1, fx); };
}

// Each call plays its script on a new connection with one open stream, so windows and queued data
// carry over from step to step but not between calls.
void RunSteps(const std::vector<Step>& steps) {
  Connection conn(http2::SettingsFrame{true, {}});
  Effects fx;
  // The helpers and Unsent() name stream 1 outright, so the id is asserted first. The HEADERS are
  // not taken here: they show up in the first step's output, as H1:1.
  ASSERT_EQ(conn.OpenStream({{":method", "POST"}}, fx), 1u);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Fresh effects for each step keep send_room to what this step alone reported.
    Effects step_fx;
    s.act(conn, step_fx);
    Connection::Batch batch;
    // The limit of 16 MiB is far above what a script queues, so only flow control holds data back.
    conn.TakeOutput(1 << 24, batch);
    conn.Written(batch, batch.bytes.size(), step_fx);
    EXPECT_EQ(Summary(batch.bytes), s.out);
    EXPECT_EQ(step_fx.send_room, s.send_room);
    EXPECT_EQ(conn.Unsent(1), s.unsent);
  }
}

// Both windows start at 65535, which is 3 * 16384 + 16383, and run out together. Of 70000 bytes
// 4465 stay, and 100 more make 4565. DATA needs room in both windows: the stream's 4000 lets
// nothing out until the connection's opens too, then 565 are left for the last update.
TEST(ConnectionSendTest, WindowsExhaustedAndReopened) {
  RunSteps({
      {"a window's worth leaves in frames of the largest size",
       Send(70000),
       "H1:1 D1:16384 D1:16384 D1:16384 D1:16383",
       {},
       70000 - 65535},
      {"more waits behind it", Send(100), "", {}, 4565},
      {"the stream's window alone is not enough", Peer(WindowUpdate(1, 4000)), "", {}, 4565},
      {"the connection's opens it: room reported, 4000 leave",
       Peer(WindowUpdate(0, 1 << 20)),
       "D1:4000",
       {1},
       565},
      {"the rest once the stream's opens again", Peer(WindowUpdate(1, 1000)), "D1:565", {1}, 0},
      {"half-close: an empty DATA with END_STREAM", CloseSend(), "D1:0!", {}, 0},
      {"again: nothing", CloseSend(), "", {}, 0},
      {"Send after the half-close queues nothing", Send(10), "", {}, 0},
  });
}

// A new initial window shifts the stream's window by the difference. After 1000 bytes it is 64535,
// and 500 - 65535 takes it to -500. The update of 600 leaves room for 100. Going from 500 to 2000
// adds 1500, so the waiting 900 leave and 600 remain for the next Send. That DATA precedes the
// SETTINGS ACK because TakeOutput serves blocked data before the queue.
TEST(ConnectionSendTest, InitialWindowChangesAdjustOpenStreams) {
  RunSteps({
      {"1000 bytes leave", Send(1000), "H1:1 D1:1000", {}, 0},
      {"a smaller initial window makes the stream's negative: -500",
       Peer(Settings(SettingId::INITIAL_WINDOW_SIZE, 500)),
       "S0:0a",
       {},
       0},
      {"nothing leaves below zero", Send(1000), "", {}, 1000},
      {"an update to +100", Peer(WindowUpdate(1, 600)), "D1:100", {1}, 900},
      {"a larger initial window while data waits",
       Peer(Settings(SettingId::INITIAL_WINDOW_SIZE, 2000)),
       "D1:900 S0:0a",
       {1},
       0},
      {"END_STREAM rides on the last frame of blocked data", Send(5000), "D1:600", {}, 4400},
      {"", CloseSend(), "", {}, 4400},
      {"", Peer(WindowUpdate(1, 10000)), "D1:4400!", {1}, 0},
  });
}

// R1:4 shows only that a reset with its four-byte error code went out, not which code it was. A
// reset from the peer is not answered with another.
TEST(ConnectionSendTest, ThePeerEndingTheStreamStopsTheSender) {
  const struct {
    const char* what;
    std::string end;
    std::string out;
  } kCases[] = {
      {"trailers while data waits: RST_STREAM NO_ERROR, the data dropped", Response(1, true),
       "R1:4"},
      {"RST_STREAM in the middle: nothing more", Reset(1), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    RunSteps({
        {"a window's worth, the rest waits",
         Send(65535 + 10),
         "H1:1 D1:16384 D1:16384 D1:16384 D1:16383",
         {},
         10},
        {"the peer ends the stream", Peer(c.end), c.out, {}, 0},
        {"an open window sends nothing",
         Peer(WindowUpdate(0, 100) + WindowUpdate(1, 100)),
         "",
         {},
         0},
        {"Send and CloseSend queue nothing",
         [](Connection& conn, Effects& fx) {
           EXPECT_FALSE(conn.CanSend(1));
           conn.Send(1, "abc", fx);
           conn.CloseSend(1, fx);
         },
         "",
         {},
         0},
    });
  }
}

// GOAWAY while streams send, some at or below its last stream id and one
// above: those below go on sending and half-close; the one above fails
// unprocessed, its waiting data dropped, and sends nothing more.
TEST(ConnectionSendTest, GoAwayWithStreamsAboveAndBelowTheLastId) {
  Connection conn(http2::SettingsFrame{true, {}});
  Effects fx;
  // Three streams of 30000 bytes ask for 90000, more than the connection window but less than each
  // stream's own. Streams 1 and 3 send everything, stream 5 gets the remaining 5535 and keeps
  // 24465 waiting.
  for (int i = 0; i < 3; ++i) conn.OpenStream({{":method", "POST"}}, fx);  // 1, 3, 5
  for (uint32_t id : {1u, 3u, 5u}) conn.Send(id, std::string(30000, 'x'), fx);
  Connection::Batch first;
  conn.TakeOutput(1 << 24, first);  // the connection window lets 65535 bytes out
  conn.Written(first, first.bytes.size(), fx);
  EXPECT_EQ(Summary(first.bytes), "H1:1 H3:1 H5:1 D1:16384 D1:13616 D3:16384 D3:13616 D5:5535");
  std::string goaway;
  // The last stream id is 3, so only stream 5 lies above it. Its HEADERS are already written, so
  // it fails for its id and not for being unsent.
  http2::AppendGoAway(goaway, 3, http2::ErrorCode::NO_ERROR, "");
  Effects gfx;
  ASSERT_FALSE(conn.Receive(AsBytes(goaway), gfx).has_value());
  bool gone = false;
  auto e = conn.TakeEvent(5, gone);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, StreamEvent::Kind::kError);
  EXPECT_TRUE(e->unprocessed);
  EXPECT_FALSE(conn.CanSend(5));
  EXPECT_EQ(conn.Unsent(5), 0u);
  // CanSend() holds although the connection window is used up: it tells whether the stream still
  // takes data, not whether the data can leave now.
  EXPECT_TRUE(conn.CanSend(1) && conn.CanSend(3));
  for (uint32_t id : {1u, 3u}) {
    conn.Send(id, "more", gfx);
    conn.CloseSend(id, gfx);
  }
  conn.Send(5, "more", gfx);
  // The connection window was at zero, so what was queued above could not leave before this
  // update.
  ASSERT_FALSE(conn.Receive(AsBytes(WindowUpdate(0, 1 << 20)), gfx).has_value());
  Connection::Batch rest;
  conn.TakeOutput(1 << 24, rest);
  // END_STREAM rides on the four bytes of each message. No RST_STREAM names stream 5, since
  // OnGoAway fails it without an error code to send.
  EXPECT_EQ(Summary(rest.bytes), "D1:4! D3:4!");
}

// A window that the peer's updates would push past 2^31-1 is a flow-control
// error: the stream's fails the stream, the connection's the connection.
TEST(ConnectionSendTest, WindowOverflow) {
  Connection conn(http2::SettingsFrame{true, {}});
  Effects fx;
  uint32_t id = conn.OpenStream({{":method", "POST"}}, fx);
  // The increment is the largest a WINDOW_UPDATE can carry. Added to the initial 65535 it passes
  // the limit, yet Receive returns no error, as only the stream fails.
  ASSERT_FALSE(conn.Receive(AsBytes(WindowUpdate(id, 0x7fffffff)), fx).has_value());
  EXPECT_FALSE(conn.CanSend(id));
  Connection::Batch batch;
  conn.TakeOutput(1 << 20, batch);
  // The HEADERS still go first, because a reset may not name a stream the peer has not seen
  // opened.
  EXPECT_EQ(Summary(batch.bytes), "H1:1 R1:4");
  // No DATA has left, so the connection window is still 65535 and the same increment overflows it.
  // This time the error comes back from Receive and ends the connection.
  auto fatal = conn.Receive(AsBytes(WindowUpdate(0, 0x7fffffff)), fx);
  ASSERT_TRUE(fatal.has_value());
  EXPECT_EQ(fatal->code, http2::ErrorCode::FLOW_CONTROL_ERROR);
}

}  // namespace
}  // namespace reedrpc::transport
