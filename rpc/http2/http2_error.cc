/*
 * Builds the one-line text of an Http2Error, naming the stream only when it is not fatal.
 */
#include "rpc/http2/http2_error.h"

namespace reedrpc::http2 {

std::string Http2Error::text() const {
  std::string where =
      IsFatal() ? "connection error: " : "stream error: stream " + std::to_string(stream_id) + ": ";
  return where + ErrorCodeName(static_cast<uint32_t>(code)) + ": " + description;
}

}  // namespace reedrpc::http2
