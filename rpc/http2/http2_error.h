// The one error type of the HTTP/2 layer: a fault found in the peer's bytes,
// with the error code that names its kind and what was wrong. A fatal error
// (a connection error) ends the whole connection; any other is a stream
// error that ends one stream and leaves the connection as it was. Framing
// finds both kinds; the connection resets the stream a stream error names
// and hands the fatal ones to the transport, which ends the connection.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <utility>

#include "rpc/http2/frame_format.h"

namespace reedrpc::http2 {

struct Http2Error {
  ErrorCode code;
  uint32_t stream_id;  // the stream a stream error ends; 0 for a fatal error
  std::string description;

  // A connection error: the connection cannot go on.
  static Http2Error Fatal(ErrorCode code, std::string description) {
    return {code, 0, std::move(description)};
  }
  // A stream error on `stream_id`, which is never 0 (stream 0 is the
  // connection itself).
  static Http2Error OnStream(uint32_t stream_id, ErrorCode code, std::string description) {
    assert(stream_id != 0);
    return {code, stream_id, std::move(description)};
  }

  bool IsFatal() const { return stream_id == 0; }
  // "connection error: <CODE>: <description>" for a fatal error, as calls
  // report it; "stream error: stream <id>: <CODE>: <description>" otherwise.
  std::string text() const;
};

}  // namespace reedrpc::http2
