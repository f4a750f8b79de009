/*
 * Turns raw HTTP/2 frame bytes into typed frames or a protocol error. The nine header bytes are
 * parsed first; the decoder then checks the length, switches on the frame type and reads the
 * payload through a ByteReader. Errors are values, either fatal to the connection or limited to
 * one stream. Decoding a frame keeps no state between calls. The rule that a header block must not
 * be interrupted spans several frames, so a separate sequencer enforces it and must see the
 * decoded frames in wire order.
 */
#include "rpc/http2/frame_decoder.h"

#include "rpc/base/byte_reader.h"

namespace reedrpc::http2 {
namespace {

// Strips padding (6.1, 6.2): the pad length byte and the padding itself.
std::optional<Http2Error> StripPadding(const FrameHeader& h, ByteReader& in,
                                       std::span<const uint8_t>& body, size_t fixed_fields) {
  size_t pad = 0;
  if (h.Has(flags::PADDED)) {
    uint8_t pad_length;
    if (!in.ReadByte(pad_length)) {
      return Http2Error::Fatal(ErrorCode::FRAME_SIZE_ERROR, "frame too short for its padding");
    }
    pad = pad_length;
  }
  // The first test must come first: it keeps the unsigned subtraction in the second from wrapping.
  // With PADDED, a 10-byte payload and a pad length of 4, 9 bytes remain; 5 fixed bytes leave room
  // for exactly 4 of padding, so it passes with nothing after the fixed fields, while a pad length
  // of 5 fails.
  if (in.remaining() < fixed_fields || pad > in.remaining() - fixed_fields) {
    return Http2Error::Fatal(ErrorCode::PROTOCOL_ERROR, "pad length exceeds the frame payload");
  }
  // The body still begins with the fixed fields; the caller cuts them off.
  body = in.rest().first(in.remaining() - pad);
  return std::nullopt;
}

// Ignores the read results, so callers must first make sure that 5 bytes are there. The top bit of
// the first word is a flag, not part of the stream number: 0x80000003 gives dependency 3 with the
// flag set. The weight is kept as the raw wire byte.
Priority ReadPriority(ByteReader& in) {
  uint32_t dep = 0;
  uint8_t weight = 0;
  (void)in.ReadUint32(dep);
  (void)in.ReadByte(weight);
  return {dep & 0x7fffffff, (dep & 0x80000000u) != 0, weight};
}

std::variant<Frame, Http2Error> DecodeData(const FrameHeader& h, ByteReader& in) {
  if (h.stream_id == 0)
    return Http2Error::Fatal(ErrorCode::PROTOCOL_ERROR, "DATA frame on stream 0");
  std::span<const uint8_t> body;
  if (auto e = StripPadding(h, in, body, 0)) return *e;
  // Passes h.length beside the body because HTTP/2 flow control also counts the padding and its
  // length byte, which the body no longer has.
  return DataFrame{h.stream_id, body, h.length, h.Has(flags::END_STREAM)};
}

std::variant<Frame, Http2Error> DecodeHeaders(const FrameHeader& h, ByteReader& in) {
  if (h.stream_id == 0) {
    return Http2Error::Fatal(ErrorCode::PROTOCOL_ERROR, "HEADERS frame on stream 0");
  }
  // The priority fields take 5 bytes. Giving that size to StripPadding guarantees that the read
  // and the subspan(5) below stay in bounds.
  size_t fixed = h.Has(flags::PRIORITY) ? 5 : 0;
  std::span<const uint8_t> body;
  if (auto e = StripPadding(h, in, body, fixed)) return *e;
  HeadersFrame f{h.stream_id, body, h.Has(flags::END_STREAM), h.Has(flags::END_HEADERS), {}};
  if (fixed) {
    ByteReader p(body);
    f.priority = ReadPriority(p);
    f.fragment = body.subspan(5);
    // Only recorded here, not turned into an error, so the fragment still reaches the caller;
    // HPACK state depends on every header block being decoded.
    f.depends_on_itself = f.priority->dependency == h.stream_id;
  }
  return f;
}

std::variant<Frame, Http2Error> DecodeSettings(const FrameHeader& h, ByteReader& in) {
  if (h.stream_id != 0) {
    return Http2Error::Fatal(ErrorCode::PROTOCOL_ERROR, "SETTINGS frame on a stream");
  }
  if (h.Has(flags::ACK)) {
    if (h.length != 0) {
      return Http2Error::Fatal(ErrorCode::FRAME_SIZE_ERROR, "SETTINGS ACK with a payload");
    }
    return SettingsFrame{true, {}};
  }
  // This check lets the loop below ignore its read results: each round takes exactly 2 + 4 bytes,
  // so 12 bytes give two settings. An empty payload passes and gives no values.
  if (h.length % 6 != 0) {
    return Http2Error::Fatal(ErrorCode::FRAME_SIZE_ERROR, "SETTINGS payload not a multiple of 6");
  }
  SettingsFrame f{false, {}};
  while (!in.empty()) {
    uint16_t id = 0;
    uint32_t value = 0;
    (void)in.ReadUint16(id);
    (void)in.ReadUint32(value);
    switch (static_cast<SettingId>(id)) {
      case SettingId::ENABLE_PUSH:
        if (value > 1) return Http2Error::Fatal(ErrorCode::PROTOCOL_ERROR, "invalid ENABLE_PUSH");
        break;
      case SettingId::INITIAL_WINDOW_SIZE:
        if (value > kMaxWindow) {
          return Http2Error::Fatal(ErrorCode::FLOW_CONTROL_ERROR, "invalid INITIAL_WINDOW_SIZE");
        }
        break;
      case SettingId::MAX_FRAME_SIZE:
        // The bounds are 2^14 and 2^24 - 1, the latter being the largest value the 24-bit length
        // field can hold.
        if (value < 16384 || value > 16777215) {
          return Http2Error::Fatal(ErrorCode::PROTOCOL_ERROR, "invalid MAX_FRAME_SIZE");
        }
        break;
      default:
        break;  // unknown settings are ignored (6.5.2)
    }
    // Unknown and repeated ids are appended too, in wire order.
    f.values.emplace_back(id, value);
  }
  return f;
}

std::variant<Frame, Http2Error> DecodeWindowUpdate(const FrameHeader& h, ByteReader& in) {
  if (h.length != 4) {
    return Http2Error::Fatal(ErrorCode::FRAME_SIZE_ERROR, "WINDOW_UPDATE of the wrong size");
  }
  uint32_t v = 0;
  (void)in.ReadUint32(v);
  // The reserved top bit is dropped before the zero test, so 0x80000000 also counts as a zero
  // increment.
  uint32_t inc = v & 0x7fffffff;
  if (inc == 0) {
    // The same fault, on the connection's window or on one stream's.
    constexpr const char* kZero = "WINDOW_UPDATE with zero increment";
    if (h.stream_id == 0) return Http2Error::Fatal(ErrorCode::PROTOCOL_ERROR, kZero);
    return Http2Error::OnStream(h.stream_id, ErrorCode::PROTOCOL_ERROR, kZero);
  }
  return WindowUpdateFrame{h.stream_id, inc};
}

}  // namespace

std::string FrameKindName(const Frame& frame) {
  // Indexed by the variant's index, so the names must stay in the order of Frame's alternatives,
  // and a new alternative needs a name at the same position.
  static constexpr const char* kNames[] = {
      "*http2.DataFrame",         "*http2.HeadersFrame",  "*http2.PriorityFrame",
      "*http2.RSTStreamFrame",    "*http2.SettingsFrame", "*http2.PushPromiseFrame",
      "*http2.PingFrame",         "*http2.GoAwayFrame",   "*http2.WindowUpdateFrame",
      "*http2.ContinuationFrame", "*http2.UnknownFrame"};
  return kNames[frame.index()];
}

// Lengths and stream ids are big-endian: length bytes 00 01 02 give 258. The reserved top bit of
// the stream id is discarded. Nothing is validated here.
FrameHeader ParseFrameHeader(std::span<const uint8_t, kFrameHeaderSize> b) {
  FrameHeader h;
  h.length = (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
  h.type = b[3];
  h.flags = b[4];
  h.stream_id =
      ((uint32_t{b[5]} << 24) | (uint32_t{b[6]} << 16) | (uint32_t{b[7]} << 8) | b[8]) & 0x7fffffff;
  return h;
}

// Needs only the header, so an oversized frame can be refused before its payload has been read.
std::optional<Http2Error> CheckFrameLength(const FrameHeader& header) {
  if (header.length > kMaxFramePayload) {
    return Http2Error::Fatal(ErrorCode::FRAME_SIZE_ERROR, "frame too large");
  }
  return std::nullopt;
}

std::variant<Frame, Http2Error> DecodeFrame(const FrameHeader& h,
                                            std::span<const uint8_t> payload) {
  if (auto e = CheckFrameLength(h)) return *e;
  // The payload must hold at least h.length bytes, since first() requires it; bytes beyond that
  // are not looked at.
  ByteReader in(payload.first(h.length));
  switch (static_cast<FrameType>(h.type)) {
    case FrameType::DATA:
      return DecodeData(h, in);
    case FrameType::HEADERS:
      return DecodeHeaders(h, in);
    case FrameType::PRIORITY:
      if (h.stream_id == 0) {
        return Http2Error::Fatal(ErrorCode::PROTOCOL_ERROR, "PRIORITY frame on stream 0");
      }
      if (h.length != 5) {
        // Unlike the other size errors here, this one fails only the stream, not the connection.
        return Http2Error::OnStream(h.stream_id, ErrorCode::FRAME_SIZE_ERROR,
                                    "PRIORITY of the wrong size");
      }
      return PriorityFrame{h.stream_id, ReadPriority(in)};
    case FrameType::RST_STREAM: {
      if (h.stream_id == 0) {
        return Http2Error::Fatal(ErrorCode::PROTOCOL_ERROR, "RST_STREAM frame on stream 0");
      }
      if (h.length != 4) {
        return Http2Error::Fatal(ErrorCode::FRAME_SIZE_ERROR, "RST_STREAM of the wrong size");
      }
      uint32_t code = 0;
      (void)in.ReadUint32(code);
      return RstStreamFrame{h.stream_id, code};
    }
    case FrameType::SETTINGS:
      return DecodeSettings(h, in);
    case FrameType::PUSH_PROMISE: {
      if (h.stream_id == 0) {
        return Http2Error::Fatal(ErrorCode::PROTOCOL_ERROR, "PUSH_PROMISE frame on stream 0");
      }
      std::span<const uint8_t> body;
      // Reserves 4 bytes for the promised stream id, which makes the unchecked read and subspan(4)
      // below valid.
      if (auto e = StripPadding(h, in, body, 4)) return *e;
      ByteReader p(body);
      uint32_t promised = 0;
      (void)p.ReadUint32(promised);
      return PushPromiseFrame{h.stream_id, promised & 0x7fffffff, body.subspan(4),
                              h.Has(flags::END_HEADERS)};
    }
    case FrameType::PING: {
      if (h.stream_id != 0) return Http2Error::Fatal(ErrorCode::PROTOCOL_ERROR, "PING on a stream");
      if (h.length != 8)
        return Http2Error::Fatal(ErrorCode::FRAME_SIZE_ERROR, "PING of the wrong size");
      PingFrame f{h.Has(flags::ACK), {}};
      std::copy(payload.begin(), payload.begin() + 8, f.data.begin());
      return f;
    }
    case FrameType::GOAWAY: {
      if (h.stream_id != 0)
        return Http2Error::Fatal(ErrorCode::PROTOCOL_ERROR, "GOAWAY on a stream");
      if (h.length < 8) return Http2Error::Fatal(ErrorCode::FRAME_SIZE_ERROR, "GOAWAY too short");
      uint32_t last = 0, code = 0;
      (void)in.ReadUint32(last);
      (void)in.ReadUint32(code);
      // What follows the two fixed words is passed on as it is, and may be empty.
      return GoAwayFrame{last & 0x7fffffff, code, in.rest()};
    }
    case FrameType::WINDOW_UPDATE:
      return DecodeWindowUpdate(h, in);
    case FrameType::CONTINUATION:
      if (h.stream_id == 0) {
        return Http2Error::Fatal(ErrorCode::PROTOCOL_ERROR, "CONTINUATION frame on stream 0");
      }
      return ContinuationFrame{h.stream_id, in.rest(), h.Has(flags::END_HEADERS)};
  }
  // Types without a case above end up here, with their payload dropped, and are not an error.
  return UnknownFrame{h.type, h.stream_id};
}

std::optional<Http2Error> HeaderBlockSequencer::Accept(const Frame& frame,
                                                       std::optional<Fragment>& fragment) {
  // Cleared first, so that after an error or a frame without a header fragment the caller does not
  // see the previous one.
  fragment.reset();
  if (open_) {
    // While a block is open, even a PING or a CONTINUATION of another stream is fatal.
    const auto* c = std::get_if<ContinuationFrame>(&frame);
    if (c == nullptr || c->stream_id != stream_id_) {
      return Http2Error::Fatal(ErrorCode::PROTOCOL_ERROR,
                               "expected CONTINUATION of the open header block");
    }
    open_ = !c->end_headers;
    // CONTINUATION carries neither END_STREAM nor priority, so both values come from the HEADERS
    // frame that opened the block. HEADERS on stream 5 without END_HEADERS, then a CONTINUATION
    // with it, give two fragments: the first marked true in the third field, the second false
    // there and closing the block.
    fragment =
        Fragment{stream_id_, c->fragment, false, c->end_headers, end_stream_, depends_on_itself_};
    return std::nullopt;
  }
  if (std::holds_alternative<ContinuationFrame>(frame)) {
    return Http2Error::Fatal(ErrorCode::PROTOCOL_ERROR, "CONTINUATION without HEADERS");
  }
  if (const auto* h = std::get_if<HeadersFrame>(&frame)) {
    open_ = !h->end_headers;
    stream_id_ = h->stream_id;
    end_stream_ = h->end_stream;
    depends_on_itself_ = h->depends_on_itself;
    fragment = Fragment{h->stream_id,   h->fragment,   true,
                        h->end_headers, h->end_stream, h->depends_on_itself};
  }
  return std::nullopt;
}

}  // namespace reedrpc::http2
