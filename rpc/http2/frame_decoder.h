// Parsing of received frames (RFC 9113 section 6) and the checks a client
// applies to each: sizes, stream identifiers, padding, SETTINGS values,
// WINDOW_UPDATE increments. A frame that fails a check gives an Http2Error
// saying which HTTP/2 error code applies and whether it ends the stream or
// the whole connection.
//
// DecodeFrame is stateless. HeaderBlockSequencer holds the one piece of state
// that framing itself needs: the header block open across CONTINUATION
// frames. Neither checks stream states (that is the connection's job).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rpc/http2/frame_format.h"
#include "rpc/http2/http2_error.h"

namespace reedrpc::http2 {

struct Priority {
  uint32_t dependency = 0;
  bool exclusive = false;
  uint8_t weight = 0;
};

struct DataFrame {
  uint32_t stream_id;
  std::span<const uint8_t> data;  // padding removed
  uint32_t flow_length;           // whole payload, padding included (counts for flow control)
  bool end_stream;
};
struct HeadersFrame {
  uint32_t stream_id;
  std::span<const uint8_t> fragment;
  bool end_stream;
  bool end_headers;
  std::optional<Priority> priority;
  // The priority names the frame's own stream: a stream error (RFC 9113
  // 5.3.1), reported once the header block has been decoded.
  bool depends_on_itself = false;
};
struct PriorityFrame {
  uint32_t stream_id;
  Priority priority;
};
struct RstStreamFrame {
  uint32_t stream_id;
  uint32_t error_code;
};
struct SettingsFrame {
  bool ack = false;
  std::vector<std::pair<uint16_t, uint32_t>> values;  // in the order received
};
struct PushPromiseFrame {
  uint32_t stream_id;
  uint32_t promised_stream_id;
  std::span<const uint8_t> fragment;
  bool end_headers;
};
struct PingFrame {
  bool ack;
  std::array<uint8_t, 8> data;
};
struct GoAwayFrame {
  uint32_t last_stream_id;
  uint32_t error_code;
  std::span<const uint8_t> debug_data;
};
struct WindowUpdateFrame {
  uint32_t stream_id;
  uint32_t increment;
};
struct ContinuationFrame {
  uint32_t stream_id;
  std::span<const uint8_t> fragment;
  bool end_headers;
};
struct UnknownFrame {
  uint8_t type;
  uint32_t stream_id;
};

using Frame = std::variant<DataFrame, HeadersFrame, PriorityFrame, RstStreamFrame, SettingsFrame,
                           PushPromiseFrame, PingFrame, GoAwayFrame, WindowUpdateFrame,
                           ContinuationFrame, UnknownFrame>;

// The name of a frame's kind, as error texts print it ("*http2.DataFrame").
std::string FrameKindName(const Frame& frame);

// Reads the 9-byte frame header.
FrameHeader ParseFrameHeader(std::span<const uint8_t, kFrameHeaderSize> bytes);

// Checks a header's length against our maximum payload; the reader calls it
// before it buffers the payload.
std::optional<Http2Error> CheckFrameLength(const FrameHeader& header);

// Parses one frame. `payload` must hold header.length bytes and stays
// referenced by the spans of the result.
std::variant<Frame, Http2Error> DecodeFrame(const FrameHeader& header,
                                            std::span<const uint8_t> payload);

// Keeps a connection's header blocks in order: a HEADERS frame without
// END_HEADERS opens a block that only CONTINUATION frames of the same stream
// may follow. Nothing is collected: each frame's fragment is handed on as it
// arrives, so the block is decoded piece by piece.
class HeaderBlockSequencer {
 public:
  struct Fragment {
    uint32_t stream_id;
    std::span<const uint8_t> bytes;  // valid as long as the frame is
    bool first;                      // from the HEADERS frame
    bool last;                       // the block is complete
    bool end_stream;                 // the HEADERS frame ended the stream
    bool depends_on_itself;          // the HEADERS frame's priority names its own stream
  };

  // Feeds a decoded frame. Returns an Http2Error for a frame out of place (a
  // CONTINUATION without its HEADERS, or anything else in between); sets
  // `fragment` for HEADERS and CONTINUATION frames.
  std::optional<Http2Error> Accept(const Frame& frame, std::optional<Fragment>& fragment);

  bool in_block() const { return open_; }

 private:
  bool open_ = false;
  uint32_t stream_id_ = 0;
  bool end_stream_ = false;
  bool depends_on_itself_ = false;
};

}  // namespace reedrpc::http2
