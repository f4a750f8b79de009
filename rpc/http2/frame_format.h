// HTTP/2 framing constants shared by the frame decoder and encoder (RFC 9113
// section 4 and 6). Wire names keep the RFC's spelling.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace reedrpc::http2 {

inline constexpr size_t kFrameHeaderSize = 9;
// The largest payload we accept, and the largest we send: we never announce
// SETTINGS_MAX_FRAME_SIZE, so the default of 16,384 holds both ways.
inline constexpr uint32_t kMaxFramePayload = 16384;
inline constexpr uint32_t kDefaultWindow = 65535;
inline constexpr uint32_t kMaxWindow = 0x7fffffff;
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class FrameType : uint8_t {
  DATA = 0x0,
  HEADERS = 0x1,
  PRIORITY = 0x2,
  RST_STREAM = 0x3,
  SETTINGS = 0x4,
  PUSH_PROMISE = 0x5,
  PING = 0x6,
  GOAWAY = 0x7,
  WINDOW_UPDATE = 0x8,
  CONTINUATION = 0x9,
};

namespace flags {
inline constexpr uint8_t END_STREAM = 0x1;
inline constexpr uint8_t ACK = 0x1;
inline constexpr uint8_t END_HEADERS = 0x4;
inline constexpr uint8_t PADDED = 0x8;
inline constexpr uint8_t PRIORITY = 0x20;
}  // namespace flags

enum class SettingId : uint16_t {
  HEADER_TABLE_SIZE = 0x1,
  ENABLE_PUSH = 0x2,
  MAX_CONCURRENT_STREAMS = 0x3,
  INITIAL_WINDOW_SIZE = 0x4,
  MAX_FRAME_SIZE = 0x5,
  MAX_HEADER_LIST_SIZE = 0x6,
};

enum class ErrorCode : uint32_t {
  NO_ERROR = 0x0,
  PROTOCOL_ERROR = 0x1,
  INTERNAL_ERROR = 0x2,
  FLOW_CONTROL_ERROR = 0x3,
  SETTINGS_TIMEOUT = 0x4,
  STREAM_CLOSED = 0x5,
  FRAME_SIZE_ERROR = 0x6,
  REFUSED_STREAM = 0x7,
  CANCEL = 0x8,
  COMPRESSION_ERROR = 0x9,
  CONNECT_ERROR = 0xa,
  ENHANCE_YOUR_CALM = 0xb,
  INADEQUATE_SECURITY = 0xc,
  HTTP_1_1_REQUIRED = 0xd,
};

// "NO_ERROR" ... "HTTP_1_1_REQUIRED" for the codes RFC 9113 names; otherwise
// "unknown error code 0x<hex>".
std::string ErrorCodeName(uint32_t code);

struct FrameHeader {
  uint32_t length = 0;  // 24 bits
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream_id = 0;  // 31 bits; the reserved bit is dropped

  bool Has(uint8_t flag) const { return (flags & flag) != 0; }
};

}  // namespace reedrpc::http2
