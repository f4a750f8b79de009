// Cuts a byte stream into frames: append what arrived, take the next whole
// frame, or learn that more bytes are needed, or that the stream cannot go
// on (a frame longer than the largest payload we accept). The one reader of
// frames for the connection, the connection attempt, the test peer and the
// fuzzers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rpc/http2/frame_decoder.h"
#include "rpc/http2/frame_format.h"

namespace reedrpc::http2 {

class FrameReader {
 public:
  void Append(std::span<const uint8_t> bytes);

  struct Next {
    FrameHeader header;
    std::span<const uint8_t> payload;  // valid until the next Append or Take
  };
  // The next whole frame; nullopt when more bytes are needed, or when
  // `error` is set (the frame's length is not acceptable).
  std::optional<Next> Take(std::optional<Http2Error>& error);

  // Bytes received and not yet taken as frames.
  size_t buffered() const { return buf_.size() - pos_; }
  std::string_view rest() const { return std::string_view(buf_).substr(pos_); }

 private:
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace reedrpc::http2
