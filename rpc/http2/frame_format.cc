/*
 * Turns a numeric HTTP/2 error code into text, from a table for the known codes and as hex for the
 * rest.
 */
#include "rpc/http2/frame_format.h"

#include <array>
#include <cstdio>

namespace reedrpc::http2 {

std::string ErrorCodeName(uint32_t code) {
  // The code itself is the index, so the names must stand in the numeric order of ErrorCode,
  // without gaps.
  static constexpr std::array<std::string_view, 14> kNames = {"NO_ERROR",
                                                              "PROTOCOL_ERROR",
                                                              "INTERNAL_ERROR",
                                                              "FLOW_CONTROL_ERROR",
                                                              "SETTINGS_TIMEOUT",
                                                              "STREAM_CLOSED",
                                                              "FRAME_SIZE_ERROR",
                                                              "REFUSED_STREAM",
                                                              "CANCEL",
                                                              "COMPRESSION_ERROR",
                                                              "CONNECT_ERROR",
                                                              "ENHANCE_YOUR_CALM",
                                                              "INADEQUATE_SECURITY",
                                                              "HTTP_1_1_REQUIRED"};
  // Code 13 is the last in the table; 14 falls through and gives "unknown error code 0xe".
  if (code < kNames.size()) return std::string(kNames[code]);
  // The longest text is 21 characters plus 8 hex digits and the terminator, 30 bytes in all, so it
  // fits.
  char buf[40];
  std::snprintf(buf, sizeof buf, "unknown error code 0x%x", code);
  return buf;
}

}  // namespace reedrpc::http2
