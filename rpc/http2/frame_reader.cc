#include "rpc/http2/frame_reader.h"

namespace reedrpc::http2 {

void FrameReader::Append(std::span<const uint8_t> bytes) {
  // Taken bytes are dropped once they make up half the buffer, so that the
  // buffer holds at most about one frame plus what came with it.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<FrameReader::Next> FrameReader::Take(std::optional<Http2Error>& error) {
  error.reset();
  if (buffered() < kFrameHeaderSize) return std::nullopt;
  auto* p = reinterpret_cast<const uint8_t*>(buf_.data() + pos_);
  FrameHeader h = ParseFrameHeader(std::span<const uint8_t, kFrameHeaderSize>(p, kFrameHeaderSize));
  if ((error = CheckFrameLength(h))) return std::nullopt;
  if (buffered() < kFrameHeaderSize + h.length) return std::nullopt;
  pos_ += kFrameHeaderSize + h.length;
  return Next{h, std::span<const uint8_t>(p + kFrameHeaderSize, h.length)};
}

}  // namespace reedrpc::http2
