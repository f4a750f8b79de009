// Serialization of the frames a client sends (RFC 9113 section 6). Each
// function appends complete frames to `out`.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "rpc/http2/frame_format.h"

namespace reedrpc::http2 {

void AppendFrameHeader(std::string& out, uint32_t length, FrameType type, uint8_t flags,
                       uint32_t stream_id);
// Any frame with a raw payload (tests use it to build frames of every kind).
void AppendFrame(std::string& out, uint8_t type, uint8_t flags, uint32_t stream_id,
                 std::string_view payload);

void AppendSettings(std::string& out, std::span<const std::pair<SettingId, uint32_t>> values);
void AppendSettingsAck(std::string& out);
void AppendPing(std::string& out, bool ack, const std::array<uint8_t, 8>& data);
void AppendWindowUpdate(std::string& out, uint32_t stream_id, uint32_t increment);
void AppendRstStream(std::string& out, uint32_t stream_id, ErrorCode code);
void AppendGoAway(std::string& out, uint32_t last_stream_id, ErrorCode code,
                  std::string_view debug_data);

// A header block as HEADERS followed by CONTINUATION frames of at most
// `max_frame` bytes each.
void AppendHeaders(std::string& out, uint32_t stream_id, std::string_view block, bool end_stream,
                   uint32_t max_frame = kMaxFramePayload);

// Data as DATA frames of at most `max_frame` bytes; END_STREAM (when asked)
// on the frame carrying the last byte. Empty data with end_stream gives one
// empty frame.
void AppendData(std::string& out, uint32_t stream_id, std::string_view data, bool end_stream,
                uint32_t max_frame = kMaxFramePayload);

}  // namespace reedrpc::http2
