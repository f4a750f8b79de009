/*
 * Tests the framing layer from both ends: bytes built by the encoder or written out in hex go
 * through the header parser, the decoder, the header block sequencer and the stream reader, and
 * encoder output is compared with exact bytes. Two helpers carry most cases, Frame to build one
 * frame and Parse to decode it. Decoded frames hold spans into the input string, so a test must
 * keep that string alive while it looks at them. The last test also runs a Python script on the
 * encoder's output and needs RP_BINARY_DIR to be writable.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

using namespace std::string_literals;

#include "rpc/base/byte_reader.h"
#include "rpc/http2/frame_decoder.h"
#include "rpc/http2/frame_encoder.h"
#include "rpc/http2/frame_reader.h"
#include "testing/test_util.h"

namespace reedrpc::http2 {
namespace {

using reedrpc::testing::Hex;
using reedrpc::testing::RunCommand;
using reedrpc::testing::Unhex;

// This function hides the type of the same name inside the test namespace, which is why the tests
// write http2::Frame for the variant. Type and flags are raw numbers so that invalid and unknown
// frames can be built too.
std::string Frame(uint8_t type, uint8_t fl, uint32_t stream, std::string_view payload) {
  std::string out;
  AppendFrame(out, type, fl, stream, payload);
  return out;
}

// Needs at least the 9 header bytes. The result's spans point into `bytes`, so callers that read
// payloads keep the frame in a named string; a temporary is enough only where the spans are not
// read later.
std::variant<http2::Frame, Http2Error> Parse(const std::string& bytes) {
  auto b = reinterpret_cast<const uint8_t*>(bytes.data());
  FrameHeader h = ParseFrameHeader(std::span<const uint8_t, 9>(b, 9));
  return DecodeFrame(h, std::span<const uint8_t>(b + 9, bytes.size() - 9));
}

TEST(FrameHeaderTest, ParsesAndDropsReservedBit) {
  // The fields are length 004000, type 01, flags 05 and stream 80000003, whose top bit is the
  // reserved one and must not show up in stream_id.
  std::string raw = Unhex(
      "00400001"
      "05"
      "80000003");
  FrameHeader h = ParseFrameHeader(
      std::span<const uint8_t, 9>(reinterpret_cast<const uint8_t*>(raw.data()), 9));
  EXPECT_EQ(h.length, 0x4000u);
  EXPECT_EQ(h.type, 1);
  EXPECT_EQ(h.flags, 5);
  EXPECT_EQ(h.stream_id, 3u);
  // 16384 is the largest length accepted, so the check is tried on the limit and one above it.
  EXPECT_FALSE(CheckFrameLength(h).has_value());
  h.length = 16385;
  ASSERT_TRUE(CheckFrameLength(h).has_value());
  EXPECT_EQ(CheckFrameLength(h)->code, ErrorCode::FRAME_SIZE_ERROR);
}

TEST(FrameDecoderTest, InvalidFramesGiveTheRightError) {
  const std::string settings_bad_len(5, '\0');
  // `fatal` tells a connection error from a stream error. A zero WINDOW_UPDATE increment shows the
  // difference: it is fatal on stream 0 but ends only stream 3. The values sit just outside the
  // limits, such as MAX_FRAME_SIZE 0x3fff, one below 16384. The literal "\x05" stands apart from
  // "abc" because a hex escape would swallow the letters a, b and c as digits.
  const struct {
    const char* what;
    std::string frame;
    ErrorCode code;
    bool fatal;
  } kCases[] = {
      {"DATA on stream 0", Frame(0, 0, 0, "x"), ErrorCode::PROTOCOL_ERROR, true},
      {"DATA padding too long",
       Frame(0, flags::PADDED, 1,
             "\x05"
             "abc"),
       ErrorCode::PROTOCOL_ERROR, true},
      {"DATA padded but empty", Frame(0, flags::PADDED, 1, ""), ErrorCode::FRAME_SIZE_ERROR, true},
      {"HEADERS on stream 0", Frame(1, 0, 0, ""), ErrorCode::PROTOCOL_ERROR, true},
      {"HEADERS priority cut", Frame(1, flags::PRIORITY, 1, "abc"), ErrorCode::PROTOCOL_ERROR,
       true},
      {"PRIORITY on stream 0", Frame(2, 0, 0, Unhex("0000000110")), ErrorCode::PROTOCOL_ERROR,
       true},
      {"PRIORITY wrong size", Frame(2, 0, 1, "abcd"), ErrorCode::FRAME_SIZE_ERROR, false},
      {"RST_STREAM on stream 0", Frame(3, 0, 0, Unhex("00000008")), ErrorCode::PROTOCOL_ERROR,
       true},
      {"RST_STREAM wrong size", Frame(3, 0, 1, "abc"), ErrorCode::FRAME_SIZE_ERROR, true},
      {"SETTINGS on a stream", Frame(4, 0, 1, ""), ErrorCode::PROTOCOL_ERROR, true},
      {"SETTINGS ACK with payload", Frame(4, flags::ACK, 0, Unhex("000100000000")),
       ErrorCode::FRAME_SIZE_ERROR, true},
      {"SETTINGS not multiple of 6", Frame(4, 0, 0, settings_bad_len), ErrorCode::FRAME_SIZE_ERROR,
       true},
      {"ENABLE_PUSH 2", Frame(4, 0, 0, Unhex("000200000002")), ErrorCode::PROTOCOL_ERROR, true},
      {"INITIAL_WINDOW_SIZE 2^31", Frame(4, 0, 0, Unhex("000480000000")),
       ErrorCode::FLOW_CONTROL_ERROR, true},
      {"MAX_FRAME_SIZE too small", Frame(4, 0, 0, Unhex("000500003fff")), ErrorCode::PROTOCOL_ERROR,
       true},
      {"MAX_FRAME_SIZE too large", Frame(4, 0, 0, Unhex("000501000000")), ErrorCode::PROTOCOL_ERROR,
       true},
      {"PUSH_PROMISE on stream 0", Frame(5, 0, 0, Unhex("00000002")), ErrorCode::PROTOCOL_ERROR,
       true},
      {"PING on a stream", Frame(6, 0, 1, "12345678"), ErrorCode::PROTOCOL_ERROR, true},
      {"PING wrong size", Frame(6, 0, 0, "1234567"), ErrorCode::FRAME_SIZE_ERROR, true},
      {"GOAWAY on a stream", Frame(7, 0, 1, "12345678"), ErrorCode::PROTOCOL_ERROR, true},
      {"GOAWAY too short", Frame(7, 0, 0, "1234567"), ErrorCode::FRAME_SIZE_ERROR, true},
      {"WINDOW_UPDATE wrong size", Frame(8, 0, 0, "123"), ErrorCode::FRAME_SIZE_ERROR, true},
      {"WINDOW_UPDATE zero on 0", Frame(8, 0, 0, Unhex("00000000")), ErrorCode::PROTOCOL_ERROR,
       true},
      {"WINDOW_UPDATE zero on stream", Frame(8, 0, 3, Unhex("80000000")), ErrorCode::PROTOCOL_ERROR,
       false},
      {"CONTINUATION on stream 0", Frame(9, 0, 0, ""), ErrorCode::PROTOCOL_ERROR, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto r = Parse(c.frame);
    // Must be an ASSERT: std::get on the wrong alternative would throw, and the trace above names
    // the failing row.
    ASSERT_TRUE(std::holds_alternative<Http2Error>(r));
    EXPECT_EQ(std::get<Http2Error>(r).code, c.code);
    EXPECT_EQ(std::get<Http2Error>(r).IsFatal(), c.fatal);
  }
}

TEST(Http2ErrorTest, TextSaysWhatTheErrorEnds) {
  Http2Error fatal = std::get<Http2Error>(Parse(Frame(6, 0, 0, "1234567")));
  EXPECT_TRUE(fatal.IsFatal());
  EXPECT_EQ(fatal.text(), "connection error: FRAME_SIZE_ERROR: PING of the wrong size");
  // 80000000 has only the reserved bit set, so the increment left after masking is zero. The
  // stream is not 0, so the error stays with the stream.
  Http2Error stream = std::get<Http2Error>(Parse(Frame(8, 0, 3, Unhex("80000000"))));
  EXPECT_EQ(stream.stream_id, 3u);
  EXPECT_EQ(stream.text(),
            "stream error: stream 3: PROTOCOL_ERROR: WINDOW_UPDATE with zero increment");
}

TEST(FrameDecoderTest, ValidFramesOfEveryType) {
  // The s suffix keeps the two zero bytes at the end, which a plain C string would lose. The
  // payload is a pad length of 2, "hi" and 2 bytes of padding: 5 bytes count for flow control, 2
  // are data.
  const std::string data_raw = Frame(0, flags::PADDED | flags::END_STREAM, 1, "\x02hi\0\0"s);
  auto data = Parse(data_raw);
  auto& d = std::get<DataFrame>(std::get<http2::Frame>(data));
  EXPECT_EQ(AsText(d.data), "hi");
  EXPECT_EQ(d.flow_length, 5u);
  EXPECT_TRUE(d.end_stream);

  // 80000005 is the exclusive bit plus dependency 5, 10 is the weight byte, and the remaining 82
  // is the header fragment.
  const std::string headers_raw = Frame(1, flags::PRIORITY | flags::END_HEADERS, 3,
                                        Unhex("8000000510"
                                              "82"));

  auto headers = Parse(headers_raw);
  auto& h = std::get<HeadersFrame>(std::get<http2::Frame>(headers));
  ASSERT_TRUE(h.priority.has_value());
  EXPECT_TRUE(h.priority->exclusive);
  EXPECT_EQ(h.priority->dependency, 5u);
  EXPECT_EQ(h.priority->weight, 0x10);
  EXPECT_EQ(Hex(AsText(h.fragment)), "82");
  EXPECT_TRUE(h.end_headers);

  // Two entries of 6 bytes: setting 3 with value 0x64, which is 100, and setting 0xff, which has
  // no name in SettingId.
  const std::string settings_raw = Frame(4, 0, 0,
                                         Unhex("000300000064"
                                               "00ff00000001"));

  auto settings = Parse(settings_raw);
  auto& s = std::get<SettingsFrame>(std::get<http2::Frame>(settings));
  ASSERT_EQ(s.values.size(), 2u);  // unknown setting 0xff kept for the caller to ignore
  EXPECT_EQ(s.values[0], (std::pair<uint16_t, uint32_t>{3, 100}));

  // The last stream identifier is sent with its reserved bit set and must read as 3. After the two
  // 32-bit fields, the rest is debug data.
  const std::string goaway_raw = Frame(7, 0, 0,
                                       Unhex("80000003"
                                             "0000000b") +
                                           "too_many_pings");

  auto goaway = Parse(goaway_raw);
  auto& g = std::get<GoAwayFrame>(std::get<http2::Frame>(goaway));
  EXPECT_EQ(g.last_stream_id, 3u);
  EXPECT_EQ(g.error_code, 11u);
  EXPECT_EQ(AsText(g.debug_data), "too_many_pings");

  // A type outside FrameType must decode to an UnknownFrame and not to an error, even with every
  // flag set, since HTTP/2 lets peers send extension frames.
  const std::string unknown_raw = Frame(0xfa, 0xff, 7, "whatever");

  auto unknown = Parse(unknown_raw);
  EXPECT_EQ(std::get<UnknownFrame>(std::get<http2::Frame>(unknown)).type, 0xfa);

  EXPECT_EQ(FrameKindName(std::get<http2::Frame>(goaway)), "*http2.GoAwayFrame");
  EXPECT_EQ(FrameKindName(std::get<http2::Frame>(data)), "*http2.DataFrame");
}

TEST(HeaderBlockSequencerTest, HandsOnEachFragmentAndRefusesInterleaving) {
  HeaderBlockSequencer a;
  std::optional<HeaderBlockSequencer::Fragment> frag;
  // The HEADERS frame lacks END_HEADERS, so it opens a block. Its five priority bytes are
  // dependency 1 and weight 0x10, and dependency 1 is the frame's own stream. Only c2 closes the
  // block.
  std::string h = Frame(1, flags::END_STREAM | flags::PRIORITY, 1, Unhex("0000000110") + "ab"),
              c1 = Frame(9, 0, 1, "cd"), c2 = Frame(9, flags::END_HEADERS, 1, "ef");
  std::string joined;
  int index = 0;
  for (const auto* f : {&h, &c1, &c2}) {
    // The decoded frame is a temporary, but the fragment's bytes lie in h, c1 or c2, so they can
    // still be read below.
    ASSERT_FALSE(a.Accept(std::get<http2::Frame>(Parse(*f)), frag).has_value());
    ASSERT_TRUE(frag.has_value());
    EXPECT_EQ(frag->stream_id, 1u);
    EXPECT_EQ(frag->first, index == 0);
    EXPECT_EQ(frag->last, index == 2);
    EXPECT_TRUE(frag->end_stream);         // carried from the HEADERS frame
    EXPECT_TRUE(frag->depends_on_itself);  // its priority names stream 1
    joined += AsText(frag->bytes);
    ++index;
  }
  EXPECT_EQ(joined, "abcdef");
  // END_HEADERS on c2 must have closed the block, or the next HEADERS frame would be refused.
  EXPECT_FALSE(a.in_block());

  // A CONTINUATION without HEADERS, one on another stream, another frame in between.
  EXPECT_TRUE(HeaderBlockSequencer().Accept(std::get<http2::Frame>(Parse(c2)), frag).has_value());
  // Each case gets a new sequencer with a block open on stream 1. A CONTINUATION for stream 3 and
  // a PING, both valid frames by themselves, must each end the connection.
  for (std::string between : {Frame(9, flags::END_HEADERS, 3, "x"), Frame(6, 0, 0, "12345678")}) {
    HeaderBlockSequencer b;
    ASSERT_FALSE(b.Accept(std::get<http2::Frame>(Parse(h)), frag).has_value());
    auto e = b.Accept(std::get<http2::Frame>(Parse(between)), frag);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->code, ErrorCode::PROTOCOL_ERROR);
    EXPECT_TRUE(e->IsFatal());
  }
}

TEST(FrameReaderTest, WholeFramesWhateverThePiecesAndTooLongFramesRefused) {
  // A PING, a DATA frame with END_STREAM and an empty SETTINGS ACK: 17 + 12 + 9 = 38 bytes.
  std::string stream = Frame(6, 0, 0, "12345678") + Frame(0, 1, 1, "abc") + Frame(4, 1, 0, "");
  // The sizes cut inside headers and payloads; 9 delivers the first header exactly and no payload
  // with it, and 100 delivers all three frames at once.
  for (size_t piece : {1, 2, 5, 9, 100}) {
    SCOPED_TRACE(piece);
    FrameReader reader;
    std::vector<std::pair<uint8_t, std::string>> got;
    std::optional<Http2Error> error;
    for (size_t at = 0; at < stream.size(); at += piece) {
      // After each piece, frames are taken until none is whole, as one piece can complete several.
      // The payload is copied into `got` at once, because its span is valid only until the next
      // Append or Take.
      reader.Append(AsBytes(stream).subspan(at, std::min(piece, stream.size() - at)));
      while (auto f = reader.Take(error)) got.emplace_back(f->header.type, AsText(f->payload));
      ASSERT_FALSE(error.has_value());
    }
    EXPECT_EQ(got,
              (std::vector<std::pair<uint8_t, std::string>>{{6, "12345678"}, {0, "abc"}, {4, ""}}));
    EXPECT_EQ(reader.buffered(), 0u);
  }
  FrameReader reader;
  std::string big;
  // Only the header is appended. An error, and not a wait for 16385 more bytes, shows that the
  // length is checked before the payload arrives.
  AppendFrameHeader(big, 16385, FrameType::DATA, 0, 1);
  reader.Append(AsBytes(big));  // refused on its header alone
  std::optional<Http2Error> error;
  EXPECT_FALSE(reader.Take(error).has_value());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, ErrorCode::FRAME_SIZE_ERROR);
}

TEST(FrameEncoderTest, SplitsHeadersAndDataAtTheFrameLimit) {
  std::string block(40000, 'h');
  std::string out;
  AppendHeaders(out, 1, block, false);
  // HEADERS 16384, CONTINUATION 16384, CONTINUATION 7232 with END_HEADERS.
  ASSERT_EQ(out.size(), 40000u + 27);
  // Length 004000, type 01, flags 00, stream 1: END_HEADERS must be missing while more of the
  // block follows.
  EXPECT_EQ(Hex(out.substr(0, 9)), "004000010000000001");
  EXPECT_EQ(Hex(out.substr(9 + 16384, 9)), "004000090000000001");
  // The third header lies behind two headers (18 bytes) and two full payloads (32768). 001c40 is
  // 7232, and flags 04 is END_HEADERS.
  EXPECT_EQ(Hex(out.substr(18 + 32768, 9)), "001c40090400000001");

  std::string data;
  // One byte over the limit gives a full frame without END_STREAM, then a frame of one byte that
  // carries it.
  AppendData(data, 3, std::string(16385, 'd'), true);
  EXPECT_EQ(Hex(data.substr(0, 9)), "004000000000000003");
  EXPECT_EQ(Hex(data.substr(9 + 16384, 9)), "000001000100000003");
  std::string empty;
  AppendData(empty, 5, "", true);
  EXPECT_EQ(Hex(empty), "000000000100000005");
}

TEST(ErrorCodeNameTest, RfcNamesAndUnknown) {
  EXPECT_EQ(ErrorCodeName(0), "NO_ERROR");
  EXPECT_EQ(ErrorCodeName(7), "REFUSED_STREAM");
  EXPECT_EQ(ErrorCodeName(8), "CANCEL");
  EXPECT_EQ(ErrorCodeName(13), "HTTP_1_1_REQUIRED");
  // 14 is the first code past the names, so this guards the table's upper bound.
  EXPECT_EQ(ErrorCodeName(14), "unknown error code 0xe");
  EXPECT_EQ(ErrorCodeName(0xdeadbeef), "unknown error code 0xdeadbeef");
}

// What we serialize, parsed by python3-hyperframe, an independent peer, and
// by our own decoder (round trip).
TEST(FrameEncoderTest, HyperframeAndOurDecoderReadWhatWeSend) {
  // The zero-length cut makes `out` start empty, without the preface, since the loop below reads a
  // frame header at offset 0.
  std::string out(kClientPreface.substr(0, 0));
  std::pair<SettingId, uint32_t> values[] = {{SettingId::INITIAL_WINDOW_SIZE, 1 << 20}};
  AppendSettings(out, {});
  AppendSettings(out, values);
  AppendSettingsAck(out);
  AppendPing(out, false, {1, 2, 3, 4, 5, 6, 7, 8});
  AppendPing(out, true, {8, 7, 6, 5, 4, 3, 2, 1});
  AppendWindowUpdate(out, 0, 16383);
  AppendRstStream(out, 3, ErrorCode::CANCEL);
  AppendGoAway(out, 3, ErrorCode::NO_ERROR, "client transport shutdown");
  AppendHeaders(out, 1, "\x83\x86", false);
  // The explicit length of 10 is needed because the literal starts with zero bytes and would
  // otherwise give an empty string.
  AppendData(out, 1, std::string("\0\0\0\0\x05\x0a\x03pig", 10), true);

  std::string path = std::string(RP_BINARY_DIR) + "/frames.hex";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(path) << Hex(out);
  std::string parsed = RunCommand(std::string("/usr/bin/python3 ") + RP_SOURCE_DIR +
                                  "/testing/py/frames.py < " + path);
  // One line per frame, in the order of the calls above: kind, stream, flags and content, with a
  // dash for none. 4=1048576 is INITIAL_WINDOW_SIZE with 1 << 20.
  EXPECT_EQ(parsed,
            "SettingsFrame 0 - -\n"
            "SettingsFrame 0 - 4=1048576\n"
            "SettingsFrame 0 ACK -\n"
            "PingFrame 0 - 0102030405060708\n"
            "PingFrame 0 ACK 0807060504030201\n"
            "WindowUpdateFrame 0 - 16383\n"
            "RstStreamFrame 3 - 8\n"
            "GoAwayFrame 0 - 3:0:client transport shutdown\n"
            "HeadersFrame 1 END_HEADERS 8386\n"
            "DataFrame 1 END_STREAM 00000000050a03706967\n");

  // Each header's length leads to the next header, so a wrong length would throw off everything
  // after it. Every call above fits in one frame, hence 10 frames for 10 calls.
  size_t pos = 0, frames = 0;
  while (pos < out.size()) {
    auto b = reinterpret_cast<const uint8_t*>(out.data() + pos);
    FrameHeader h = ParseFrameHeader(std::span<const uint8_t, 9>(b, 9));
    auto r = DecodeFrame(h, std::span<const uint8_t>(b + 9, h.length));
    EXPECT_TRUE(std::holds_alternative<http2::Frame>(r)) << "frame " << frames;
    pos += 9 + h.length;
    ++frames;
  }
  EXPECT_EQ(frames, 10u);
}

}  // namespace
}  // namespace reedrpc::http2
