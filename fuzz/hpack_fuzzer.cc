// Decodes arbitrary header blocks with one decoder (the dynamic table carries
// over between them), then applies the checks a call makes to what decodes.
// Input: blocks, each preceded by a one-byte length.
#include <cstdint>
#include <span>

#include "rpc/call/unary_call.h"
#include "rpc/hpack/decoder.h"
#include "rpc/http2/header_checks.h"

using namespace reedrpc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hpack::HpackDecoder decoder;
  size_t pos = 0;
  while (pos < size) {
    size_t n = data[pos];
    ++pos;
    n = std::min(n, size - pos);
    hpack::HeaderList list;
    // A small list limit, so that the size check is reached often.
    auto r = decoder.Decode(std::span<const uint8_t>(data + pos, n), 4096, list);
    pos += n;
    if (r == hpack::DecodeResult::kCompressionError) return 0;
    if (decoder.table().size() > decoder.table().max_size()) __builtin_trap();
    if (r != hpack::DecodeResult::kOk) continue;
    (void)http2::CheckResponseHeaders(list);
    std::string encoding;
    (void)call::CheckResponseHeaders(list, &encoding);
    (void)call::StatusFromTrailers(list);
  }
  return 0;
}
