/*
 * Writes HTTP/2 frames as bytes onto the end of a caller's string. A function that builds a whole
 * frame first writes the 9-byte header through AppendFrameHeader, with a payload length worked out
 * beforehand, and then appends exactly that many bytes; a change to one half needs the same change
 * in the other. No state is kept between calls, so frames go out in the order of the calls.
 */
#include "rpc/http2/frame_encoder.h"

#include <algorithm>

namespace reedrpc::http2 {
namespace {

// High byte first, as the wire wants it: 16383 (0x3fff) becomes 00 00 3f ff. Each cast keeps only
// the low 8 bits of the shifted value.
void AppendUint32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

}  // namespace

void AppendFrameHeader(std::string& out, uint32_t length, FrameType type, uint8_t flags,
                       uint32_t stream_id) {
  // The length field has 24 bits, so three bytes are written: 16384 gives 00 40 00.
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  // Stream identifiers have 31 bits; the mask sends the reserved top bit as 0.
  AppendUint32(out, stream_id & 0x7fffffff);
}

void AppendFrame(std::string& out, uint8_t type, uint8_t flags, uint32_t stream_id,
                 std::string_view payload) {
  AppendFrameHeader(out, static_cast<uint32_t>(payload.size()), static_cast<FrameType>(type), flags,
                    stream_id);
  out.append(payload);
}

void AppendSettings(std::string& out, std::span<const std::pair<SettingId, uint32_t>> values) {
  // An entry takes 6 bytes, a 16-bit id and a 32-bit value. No entries gives a bare header, told
  // apart from an acknowledgement only by the missing ACK flag.
  AppendFrameHeader(out, static_cast<uint32_t>(values.size() * 6), FrameType::SETTINGS, 0, 0);
  for (const auto& [id, value] : values) {
    out.push_back(static_cast<char>(static_cast<uint16_t>(id) >> 8));
    out.push_back(static_cast<char>(static_cast<uint16_t>(id)));
    AppendUint32(out, value);
  }
}

void AppendSettingsAck(std::string& out) {
  AppendFrameHeader(out, 0, FrameType::SETTINGS, flags::ACK, 0);
}

void AppendPing(std::string& out, bool ack, const std::array<uint8_t, 8>& data) {
  AppendFrameHeader(out, 8, FrameType::PING, ack ? flags::ACK : 0, 0);
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
}

void AppendWindowUpdate(std::string& out, uint32_t stream_id, uint32_t increment) {
  AppendFrameHeader(out, 4, FrameType::WINDOW_UPDATE, 0, stream_id);
  AppendUint32(out, increment & 0x7fffffff);
}

void AppendRstStream(std::string& out, uint32_t stream_id, ErrorCode code) {
  AppendFrameHeader(out, 4, FrameType::RST_STREAM, 0, stream_id);
  AppendUint32(out, static_cast<uint32_t>(code));
}

void AppendGoAway(std::string& out, uint32_t last_stream_id, ErrorCode code,
                  std::string_view debug_data) {
  // The 8 counts the two 32-bit fields ahead of the debug data.
  AppendFrameHeader(out, static_cast<uint32_t>(8 + debug_data.size()), FrameType::GOAWAY, 0, 0);
  AppendUint32(out, last_stream_id & 0x7fffffff);
  AppendUint32(out, static_cast<uint32_t>(code));
  out.append(debug_data);
}

void AppendHeaders(std::string& out, uint32_t stream_id, std::string_view block, bool end_stream,
                   uint32_t max_frame) {
  size_t first = std::min<size_t>(block.size(), max_frame);
  // END_STREAM can only go on HEADERS, even when CONTINUATION frames follow, while END_HEADERS
  // goes on whichever frame ends the block. An empty block gives one HEADERS frame with
  // END_HEADERS.
  uint8_t f =
      (end_stream ? flags::END_STREAM : 0) | (first == block.size() ? flags::END_HEADERS : 0);
  AppendFrameHeader(out, static_cast<uint32_t>(first), FrameType::HEADERS, f, stream_id);
  out.append(block.substr(0, first));
  // The whole block is written in one call because no other frame may come between its parts.
  // max_frame must be above 0, or pos would not advance.
  for (size_t pos = first; pos < block.size();) {
    size_t n = std::min<size_t>(block.size() - pos, max_frame);
    bool last = pos + n == block.size();
    AppendFrameHeader(out, static_cast<uint32_t>(n), FrameType::CONTINUATION,
                      last ? flags::END_HEADERS : 0, stream_id);
    out.append(block.substr(pos, n));
    pos += n;
  }
}

void AppendData(std::string& out, uint32_t stream_id, std::string_view data, bool end_stream,
                uint32_t max_frame) {
  size_t pos = 0;
  // The test comes after the body so that empty data still yields a frame, which is how a stream
  // is ended without more data.
  do {
    size_t n = std::min<size_t>(data.size() - pos, max_frame);
    bool last = pos + n == data.size();
    AppendFrameHeader(out, static_cast<uint32_t>(n), FrameType::DATA,
                      last && end_stream ? flags::END_STREAM : 0, stream_id);
    out.append(data.substr(pos, n));
    pos += n;
  } while (pos < data.size());
}

}  // namespace reedrpc::http2
