// Reads arbitrary bytes as a stream of HTTP/2 frames, as the connection's
// reader does: header, length check, payload, parse, header block order.
#include <cstdint>
#include <optional>
#include <span>

#include "rpc/http2/frame_decoder.h"

using namespace reedrpc::http2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HeaderBlockSequencer sequencer;
  size_t pos = 0;
  while (size - pos >= kFrameHeaderSize) {
    FrameHeader h = ParseFrameHeader(std::span<const uint8_t, 9>(data + pos, 9));
    if (CheckFrameLength(h)) return 0;
    if (size - pos - kFrameHeaderSize < h.length) return 0;
    auto r = DecodeFrame(h, std::span<const uint8_t>(data + pos + kFrameHeaderSize, h.length));
    pos += kFrameHeaderSize + h.length;
    auto* f = std::get_if<Frame>(&r);
    if (f == nullptr) {
      if (std::get<Http2Error>(r).IsFatal()) return 0;
      continue;
    }
    (void)FrameKindName(*f);
    std::optional<HeaderBlockSequencer::Fragment> fragment;
    if (sequencer.Accept(*f, fragment)) return 0;
  }
  return 0;
}
