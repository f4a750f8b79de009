// The connection core as tables of frames in and frames out: no socket, no
// threads. The fixture plays the service with PeerSends() and reads what the
// client would write with Written().
#include "rpc/transport/connection.h"

#include <gtest/gtest.h>

#include "rpc/base/byte_reader.h"
#include "rpc/http2/frame_encoder.h"
#include "rpc/http2/frame_reader.h"
#include "rpc/transport/flow_control.h"

namespace reedrpc::transport {
namespace {

using http2::ErrorCode;
using http2::FrameType;

struct Out {
  uint8_t type;
  uint8_t flags;
  uint32_t stream;
  std::string payload;
};

std::string Frame(FrameType type, uint8_t flags, uint32_t stream, std::string payload = "") {
  std::string f;
  http2::AppendFrameHeader(f, payload.size(), type, flags, stream);
  return f + payload;
}
std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

class ConnectionTest : public ::testing::Test {
 protected:
  explicit ConnectionTest(http2::SettingsFrame first = {false, {}}) : conn_(first) {}

  // The service's bytes; the text of the connection error they cause, if
  // any (its kind in last_error_).
  std::optional<std::string> PeerSends(const std::string& bytes) {
    Effects fx;
    last_error_ = conn_.Receive(AsBytes(bytes), fx);
    for (uint32_t id : fx.woken) woken_.push_back(id);
    if (!last_error_) return std::nullopt;
    return last_error_->text();
  }
  // Everything the client would write now, as frames; counted as written
  // up to `written` bytes (all by default).
  std::vector<Out> Written(size_t written = SIZE_MAX) {
    std::vector<Out> out;
    Connection::Batch batch;
    conn_.TakeOutput(1 << 24, batch);
    Effects fx;
    conn_.Written(batch, std::min(written, batch.bytes.size()), fx);
    http2::FrameReader reader;
    reader.Append(AsBytes(batch.bytes));
    std::optional<http2::Http2Error> error;
    while (auto f = reader.Take(error)) {
      out.push_back(
          {f->header.type, f->header.flags, f->header.stream_id, std::string(AsText(f->payload))});
    }
    return out;
  }
  uint32_t Open() {
    Effects fx;
    uint32_t id = conn_.OpenStream({{":method", "POST"}, {":path", "/x"}}, fx);
    conn_.SendLast(id, std::string("\0\0\0\0\0", 5), fx);
    return id;
  }
  StreamEvent Event(uint32_t id) {
    bool gone = false;
    auto e = conn_.TakeEvent(id, gone);
    EXPECT_TRUE(e.has_value()) << "no event on stream " << id;
    return e ? *e : StreamEvent{};
  }
  std::string Headers(uint32_t stream, const hpack::HeaderList& list, bool end) {
    std::string block, out;
    std::vector<hpack::EncodeField> fields;
    for (const auto& f : list) fields.push_back({f.name, f.value});
    encoder_.Encode(fields, block);
    http2::AppendHeaders(out, stream, block, end);
    return out;
  }

  Connection conn_;
  hpack::HpackEncoder encoder_;
  std::vector<uint32_t> woken_;
  std::optional<http2::Http2Error> last_error_;
};

TEST_F(ConnectionTest, AnswersOnItsOwn) {
  // The first SETTINGS is acknowledged at once.
  auto first = Written();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].type, 4);
  EXPECT_EQ(first[0].flags, 1);

  std::string ping;
  http2::AppendPing(ping, false, {1, 2, 3, 4, 5, 6, 7, 8});
  std::pair<http2::SettingId, uint32_t> v[] = {{http2::SettingId::MAX_CONCURRENT_STREAMS, 7}};
  std::string settings;
  http2::AppendSettings(settings, v);
  const struct {
    const char* what;
    std::string in;
    std::vector<std::pair<uint8_t, uint8_t>> out;  // type, flags
  } kCases[] = {
      {"PING is answered with its payload", ping, {{6, 1}}},
      {"SETTINGS is applied and acknowledged", settings, {{4, 1}}},
      {"SETTINGS ACK needs nothing", Frame(FrameType::SETTINGS, 1, 0), {}},
      {"PING ACK of another payload is ignored", Frame(FrameType::PING, 1, 0, "xxxxxxxx"), {}},
      {"PRIORITY and unknown types change nothing",
       Frame(FrameType::PRIORITY, 0, 9, std::string(5, '\0')) + Frame(FrameType(0x42), 0, 0, "?"),
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(PeerSends(c.in).has_value());
    std::vector<std::pair<uint8_t, uint8_t>> got;
    for (const auto& f : Written()) got.emplace_back(f.type, f.flags);
    EXPECT_EQ(got, c.out);
  }
  EXPECT_EQ(Written().size(), 0u);
  std::vector<Out> again;
  ASSERT_FALSE(PeerSends(ping).has_value());
  again = Written();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].payload, "\x01\x02\x03\x04\x05\x06\x07\x08");
}

TEST_F(ConnectionTest, AResponseInFramesBecomesTheStreamsEvents) {
  (void)Written();
  uint32_t id = Open();
  auto out = Written();
  ASSERT_EQ(out.size(), 2u);  // HEADERS, then DATA with END_STREAM
  EXPECT_EQ(out[0].type, 1);
  EXPECT_EQ(out[1].type, 0);
  EXPECT_EQ(out[1].flags, 1);

  ASSERT_FALSE(
      PeerSends(Headers(id, {{":status", "200"}, {"content-type", "application/grpc"}}, false))
          .has_value());
  std::string data;
  http2::AppendData(data, id, std::string("\0\0\0\0\x02\x0a\x00", 7), false);
  ASSERT_FALSE(PeerSends(data).has_value());
  // The first DATA: the bytes held are returned, then the measuring PING.
  auto own = Written();
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].type, 8);
  EXPECT_EQ(own[0].stream, 0u);
  EXPECT_EQ(own[0].payload, Be32(7));
  EXPECT_EQ(own[1].type, 6);
  EXPECT_EQ(own[1].payload,
            std::string(Connection::kMeasuringPing.begin(), Connection::kMeasuringPing.end()));
  ASSERT_FALSE(PeerSends(Headers(id, {{"grpc-status", "0"}}, true)).has_value());

  EXPECT_EQ(Event(id).kind, StreamEvent::Kind::kHeaders);
  StreamEvent d = Event(id);
  EXPECT_EQ(d.kind, StreamEvent::Kind::kData);
  EXPECT_EQ(d.data.size(), 7u);
  StreamEvent t = Event(id);
  EXPECT_EQ(t.kind, StreamEvent::Kind::kHeaders);
  EXPECT_TRUE(t.end_stream);
  EXPECT_EQ(t.headers, (hpack::HeaderList{{"grpc-status", "0"}}));
  EXPECT_FALSE(woken_.empty());
}

// Window estimation on a stream of many messages: a new measurement waits
// for a message of the client's, or a window's worth of DATA, after one that
// enlarged nothing; a unary call's next DATA starts one at once.
TEST_F(ConnectionTest, AStreamIsMeasuredAfterEachMessageItSendsOrAWindowOfData) {
  (void)Written();
  const std::string ack =
      Frame(FrameType::PING, 1, 0,
            std::string(Connection::kMeasuringPing.begin(), Connection::kMeasuringPing.end()));
  Effects fx;
  uint32_t id = 0;
  // The measuring PINGs the client writes after the peer's bytes; what
  // arrived is read, so that the stream window stays open.
  auto pings_after = [&](const std::string& bytes) {
    EXPECT_FALSE(PeerSends(bytes).has_value());
    while (conn_.HasEvent(id)) {
      StreamEvent e = Event(id);
      conn_.Consumed(id, e.data.size(), fx);
    }
    int pings = 0;
    for (const auto& f : Written()) pings += f.type == 6 && f.flags == 0;
    return pings;
  };
  auto data = [&](size_t n, int frames = 1) {
    std::string out;
    for (int i = 0; i < frames; ++i) http2::AppendData(out, id, std::string(n, 'x'), false);
    return out;
  };
  auto open = [&](bool streaming) {
    id = conn_.OpenStream({{":method", "POST"}, {":path", "/x"}}, fx, streaming);
    conn_.Send(id, std::string("\0\0\0\0\0", 5), fx);
    (void)Written();
    return Headers(id, {{":status", "200"}, {"content-type", "application/grpc"}}, false);
  };

  std::string headers = open(false);  // a unary call ...
  EXPECT_EQ(pings_after(headers + data(100)), 1);
  EXPECT_EQ(pings_after(ack + data(100)), 1);  // ... is measured on each DATA after an ACK
  EXPECT_EQ(pings_after(ack), 0);
  conn_.RemoveStream(id, ErrorCode::CANCEL, false, fx);
  (void)Written();

  headers = open(true);
  EXPECT_EQ(pings_after(headers + data(100)), 1);
  EXPECT_EQ(pings_after(ack + data(100, 10)), 0);  // small and slow: paced
  conn_.Send(id, std::string("\0\0\0\0\0", 5), fx);
  EXPECT_EQ(pings_after(data(100)), 1);  // the answer to a message
  EXPECT_EQ(pings_after(ack + data(16000, 4)), 0);
  EXPECT_EQ(pings_after(data(1600)), 1);  // a window's worth since the ACK
  // A measurement that enlarges the windows is followed by the next at once.
  EXPECT_EQ(pings_after(data(16000, 3)), 0);
  EXPECT_EQ(pings_after(ack + data(100)), 1);
}

TEST_F(ConnectionTest, GoAwayBeforeTheHeadersLeaveSendsThemNowhere) {
  (void)Written();
  uint32_t sent = Open();
  (void)Written();           // stream 1's HEADERS and DATA are out
  uint32_t queued = Open();  // stream 3's are queued, not yet taken by the writer
  // A graceful GOAWAY: the peer would process every stream it has seen.
  ASSERT_FALSE(PeerSends(Frame(FrameType::GOAWAY, 0, 0, Be32(0x7fffffff) + Be32(0))).has_value());
  EXPECT_FALSE(conn_.usable());
  StreamEvent e = Event(queued);
  EXPECT_EQ(e.kind, StreamEvent::Kind::kError);
  EXPECT_TRUE(e.unprocessed);  // its call goes to a new connection
  EXPECT_EQ(e.status.description(), "the connection is draining");
  for (const auto& f : Written()) EXPECT_NE(f.stream, queued) << "type " << int(f.type);
  bool gone = false;
  EXPECT_FALSE(conn_.TakeEvent(sent, gone).has_value());  // stream 1 may still finish
  EXPECT_FALSE(gone);
}

TEST_F(ConnectionTest, ALostConnectionTellsWhichStreamsThePeerNeverSaw) {
  (void)Written();
  uint32_t out = Open();
  // The writer took stream 3's frames, but only stream 1's reached the socket.
  (void)Written();
  uint32_t half = Open();
  Connection::Batch batch;
  conn_.TakeOutput(1 << 20, batch);
  Effects fx;
  conn_.Written(batch, 3, fx);  // three bytes of stream 3's HEADERS
  uint32_t never = Open();
  conn_.BeginClose(Status(Code::kUnavailable, "error reading from server: EOF"), true, fx);
  const struct {
    uint32_t id;
    bool unprocessed;
  } kCases[] = {{out, false}, {half, true}, {never, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    StreamEvent e = Event(c.id);
    EXPECT_EQ(e.kind, StreamEvent::Kind::kError);
    EXPECT_EQ(e.unprocessed, c.unprocessed);
    EXPECT_EQ(e.status.description(), "error reading from server: EOF");
  }
  auto last = Written();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back().type, 7);  // GOAWAY: highest stream opened, 5
  EXPECT_EQ(last.back().payload.substr(0, 4), Be32(5));
}

// The writer has taken the stream's HEADERS but not yet recorded that they
// reached the socket when the peer's answer on the stream ends the
// connection: the peer has seen the call, so it must not be sent again.
TEST_F(ConnectionTest, AStreamThePeerAnsweredIsProcessedWhateverTheWriterRecorded) {
  (void)Written();
  uint32_t answered = Open();
  Connection::Batch batch;
  conn_.TakeOutput(1 << 20, batch);  // in the writer's hands, not yet sent
  uint32_t silent = Open();
  conn_.TakeOutput(1 << 20, batch);
  // A header block naming an entry beyond both tables.
  auto error = PeerSends(Frame(FrameType::HEADERS, 4, answered, "\xff\x7f"));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "connection error: COMPRESSION_ERROR: invalid header block");
  EXPECT_EQ(last_error_->code, ErrorCode::COMPRESSION_ERROR);
  Effects fx;
  conn_.BeginClose(Status(Code::kUnavailable, "error reading from server: " + *error), false, fx);
  StreamEvent e = Event(answered);
  EXPECT_EQ(e.kind, StreamEvent::Kind::kError);
  EXPECT_FALSE(e.unprocessed);
  EXPECT_TRUE(Event(silent).unprocessed);  // nothing came on it: it may go elsewhere
}

// A peer that ends the stream before our request went out (a zero window
// holds it back): after trailers we reset with NO_ERROR; after DATA with
// END_STREAM, which fails the call, the peer is told nothing. Our DATA is
// dropped either way.
// What the peer does not need waits for the next frames that must go: a
// stream's HEADERS for its request, with whatever is queued behind them.
TEST_F(ConnectionTest, HeadersWaitForTheirRequestAndTakeAnswersAlong) {
  (void)Written();
  Effects fx;
  uint32_t id = conn_.OpenStream({{":method", "POST"}, {":path", "/x"}}, fx);
  std::string ping;
  http2::AppendPing(ping, false, {1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_FALSE(PeerSends(ping).has_value());
  EXPECT_FALSE(conn_.HasOutput());
  EXPECT_FALSE(conn_.HasDueOutput());
  EXPECT_TRUE(Written().empty());
  conn_.SendLast(id, std::string(5, '\0'), fx);
  ASSERT_TRUE(conn_.HasDueOutput());
  std::vector<std::pair<uint8_t, uint32_t>> got;  // type, stream
  for (const auto& f : Written()) got.emplace_back(f.type, f.stream);
  EXPECT_EQ(got, (std::vector<std::pair<uint8_t, uint32_t>>{{1, id}, {6, 0}, {0, id}}));
  // A call that sends nothing yet lets them go.
  uint32_t next = conn_.OpenStream({{":method", "POST"}, {":path", "/x"}}, fx);
  EXPECT_FALSE(conn_.HasDueOutput());
  EXPECT_TRUE(conn_.ReleaseHeaders(next, fx));
  EXPECT_TRUE(conn_.HasDueOutput());
}

// A WINDOW_UPDATE is due when the peer may need its window for what is still
// to come: the grant before a message larger than the window at once; the
// window of a message that has all arrived with the next request, or the
// GOAWAY.
class WindowUpdateTest : public ConnectionTest {
 protected:
  // A response to a new stream: its headers, and the first 16,000 bytes of
  // a message of `message` bytes, which the call then begins to read.
  uint32_t StartResponse(uint32_t message) {
    (void)Written();
    uint32_t id = Open();
    (void)Written();
    std::string first = Headers(id, {{":status", "200"}}, false);
    first += Frame(FrameType::DATA, 0, id,
                   std::string(1, '\0') + Be32(message) + std::string(16000, 'x'));
    EXPECT_FALSE(PeerSends(first).has_value());
    // The measuring PING is due, and takes the window of what came along.
    EXPECT_TRUE(conn_.HasDueOutput());
    (void)Written();
    Effects fx;
    conn_.BeforeMessage(id, 5, message, 16000, fx);
    return id;
  }
  // The rest of a message of 40,000 bytes: a quarter of the window, which
  // waits.
  void FinishMessage(uint32_t id) {
    EXPECT_FALSE(conn_.HasDueOutput());
    EXPECT_FALSE(PeerSends(Frame(FrameType::DATA, 0, id, std::string(16384, 'x')) +
                           Frame(FrameType::DATA, 0, id, std::string(7616, 'x')))
                     .has_value());
    EXPECT_TRUE(conn_.HasOutput());
    EXPECT_FALSE(conn_.HasDueOutput());
  }
};

TEST_F(WindowUpdateTest, TheGrantForALargeMessageGoesAtOnce) {
  uint32_t id = StartResponse(100000);
  ASSERT_TRUE(conn_.HasDueOutput());
  auto w = Written();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].type, 8);
  EXPECT_EQ(w[0].stream, id);
  EXPECT_EQ(w[0].payload, Be32(100000));
}

TEST_F(WindowUpdateTest, TheWindowOfAMessageAllHereGoesWithTheNextRequest) {
  FinishMessage(StartResponse(40000));
  uint32_t next = Open();
  ASSERT_TRUE(conn_.HasDueOutput());
  std::vector<std::pair<uint8_t, uint32_t>> got;  // type, stream
  for (const auto& f : Written()) got.emplace_back(f.type, f.stream);
  EXPECT_EQ(got, (std::vector<std::pair<uint8_t, uint32_t>>{{8, 0}, {1, next}, {0, next}}));
}

TEST_F(WindowUpdateTest, TheWindowOfAMessageAllHereGoesBeforeTheGoAway) {
  FinishMessage(StartResponse(40000));
  Effects fx;
  conn_.BeginClose(Status(Code::kUnavailable, "closing"), true, fx);
  ASSERT_TRUE(conn_.HasDueOutput());
  std::vector<uint8_t> types;
  for (const auto& f : Written()) types.push_back(f.type);
  EXPECT_EQ(types, (std::vector<uint8_t>{8, 7}));
}

TEST(ConnectionEndTest, OnlyTrailersThatEndTheStreamGetResetNoError) {
  std::string empty_end;
  http2::AppendData(empty_end, 1, "", true);
  const struct {
    const char* what;
    bool trailers;
    bool reset;
  } kCases[] = {{"trailers", true, true}, {"DATA with END_STREAM", false, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Connection conn(http2::SettingsFrame{
        false, {{static_cast<uint16_t>(http2::SettingId::INITIAL_WINDOW_SIZE), 0}}});
    Effects fx;
    uint32_t id = conn.OpenStream({{":method", "POST"}}, fx);
    conn.SendLast(id, std::string(5, '\0'), fx);
    hpack::HpackEncoder enc;
    std::string block, in;
    if (c.trailers) {
      enc.Encode(
          std::vector<hpack::EncodeField>{
              {":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "0"}},
          block);
      http2::AppendHeaders(in, id, block, true);
    } else {
      enc.Encode(
          std::vector<hpack::EncodeField>{{":status", "200"}, {"content-type", "application/grpc"}},
          block);
      http2::AppendHeaders(in, id, block, false);
      in += empty_end;
    }
    ASSERT_FALSE(conn.Receive(AsBytes(in), fx).has_value());
    // Even a window that opens now lets none of our DATA out.
    std::string window;
    http2::AppendWindowUpdate(window, id, 100);
    ASSERT_FALSE(conn.Receive(AsBytes(window), fx).has_value());
    Connection::Batch batch;
    conn.TakeOutput(1 << 20, batch);
    http2::FrameReader reader;
    reader.Append(AsBytes(batch.bytes));
    std::optional<http2::Http2Error> error;
    int resets = 0, data = 0;
    while (auto f = reader.Take(error)) {
      if (f->header.type == static_cast<uint8_t>(FrameType::RST_STREAM)) {
        ++resets;
        EXPECT_EQ(AsText(f->payload), Be32(0));  // NO_ERROR
      }
      data += f->header.type == static_cast<uint8_t>(FrameType::DATA);
    }
    EXPECT_EQ(resets, c.reset ? 1 : 0);
    EXPECT_EQ(data, 0);
  }
}

// Each GOAWAY ENHANCE_YOUR_CALM "too_many_pings" counts, however many one
// read brings and whatever follows it.
TEST(ConnectionEndTest, EveryTooManyPingsGoAwayCounts) {
  auto goaway = [](uint32_t code, std::string debug) {
    return Frame(FrameType::GOAWAY, 0, 0, Be32(0) + Be32(code) + debug);
  };
  const std::string calm = goaway(11, "too_many_pings");
  const struct {
    const char* what;
    std::string in;
    int lines;
  } kCases[] = {
      {"one, then a graceful one", calm + goaway(0, ""), 1},
      {"two in one read", calm + calm, 2},
      {"another debug text", goaway(11, "too_many_pings!"), 0},
      {"another code", goaway(2, "too_many_pings"), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Connection conn(http2::SettingsFrame{false, {}});
    Effects fx;
    ASSERT_FALSE(conn.Receive(AsBytes(c.in), fx).has_value());
    EXPECT_EQ(fx.too_many_pings, c.lines);
  }
}

TEST_F(ConnectionTest, StreamLimitFromThePeer) {
  EXPECT_EQ(conn_.CanOpen(), Connection::Admission::kOpen);  // no limit announced: unlimited
  std::pair<http2::SettingId, uint32_t> v[] = {{http2::SettingId::MAX_CONCURRENT_STREAMS, 1}};
  std::string settings;
  http2::AppendSettings(settings, v);
  ASSERT_FALSE(PeerSends(settings).has_value());
  uint32_t id = Open();
  EXPECT_EQ(conn_.CanOpen(), Connection::Admission::kWait);
  Effects fx;
  conn_.RemoveStream(id, ErrorCode::CANCEL, false, fx);
  EXPECT_EQ(conn_.CanOpen(), Connection::Admission::kOpen);
}

TEST_F(ConnectionTest, BytesSplitAnywhereGiveTheSameEvents) {
  // One response, fed whole and then cut at every position.
  hpack::HpackEncoder enc;
  std::string block, response;
  enc.Encode(
      std::vector<hpack::EncodeField>{{":status", "200"}, {"content-type", "application/grpc"}},
      block);
  http2::AppendHeaders(response, 1, block, false);
  http2::AppendData(response, 1, std::string("\0\0\0\0\x01\x08", 6), false);
  std::string trailers;
  enc.Encode(std::vector<hpack::EncodeField>{{"grpc-status", "0"}}, trailers);
  http2::AppendHeaders(response, 1, trailers, true);
  for (size_t cut = 0; cut <= response.size(); ++cut) {
    SCOPED_TRACE(cut);
    Connection c(http2::SettingsFrame{false, {}});
    Effects fx;
    uint32_t id = c.OpenStream({{":method", "POST"}}, fx);
    ASSERT_FALSE(c.Receive(AsBytes(response).first(cut), fx).has_value());
    ASSERT_FALSE(c.Receive(AsBytes(response).subspan(cut), fx).has_value());
    std::vector<StreamEvent::Kind> kinds;
    bool gone = false;
    while (auto e = c.TakeEvent(id, gone)) kinds.push_back(e->kind);
    EXPECT_EQ(kinds,
              (std::vector<StreamEvent::Kind>{StreamEvent::Kind::kHeaders, StreamEvent::Kind::kData,
                                              StreamEvent::Kind::kHeaders}));
    EXPECT_EQ(c.partial_bytes(), 0u);
  }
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
