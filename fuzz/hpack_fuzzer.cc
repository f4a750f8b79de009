// Decodes arbitrary header blocks with one decoder (the dynamic table carries
// over between them), then applies the checks a call makes to what decodes.
// A second decoder is fed the same blocks cut in two at a point the input
// chooses, as fragments arrive across frames: its lists, outcomes and tables
// must be the same.
// Input: blocks, each preceded by a one-byte length and a one-byte cut point.
#include <cstdint>
#include <span>

#include "rpc/call/response_reader.h"
#include "rpc/hpack/decoder.h"
#include "rpc/http2/header_checks.h"

using namespace reedrpc;

namespace {

bool SameTables(const hpack::HeaderTable& a, const hpack::HeaderTable& b) {
  if (a.count() != b.count() || a.size() != b.size() || a.max_size() != b.max_size()) return false;
  for (size_t i = 1; i <= a.count(); ++i) {
    if (!(a.Get(i) == b.Get(i))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hpack::HpackDecoder whole, pieces;
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t n = std::min<size_t>(data[pos], size - pos - 2);
    size_t cut = n == 0 ? 0 : data[pos + 1] % (n + 1);
    pos += 2;
    std::span<const uint8_t> block(data + pos, n);
    pos += n;
    // A small list limit, so that the size check is reached often.
    hpack::HeaderList list, list2;
    auto r = whole.Decode(block, 4096, list);
    pieces.Begin(4096);
    auto r2 = pieces.Feed(block.first(cut));
    if (r2 == hpack::DecodeResult::kOk) r2 = pieces.Feed(block.subspan(cut));
    if (r2 == hpack::DecodeResult::kOk) r2 = pieces.Finish(list2);
    if (r != r2 || list != list2) __builtin_trap();
    if (r == hpack::DecodeResult::kCompressionError) return 0;
    if (!SameTables(whole.table(), pieces.table())) __builtin_trap();
    if (whole.table().size() > whole.table().max_size()) __builtin_trap();
    if (r != hpack::DecodeResult::kOk) continue;
    (void)http2::CheckResponseHeaders(list);
    std::string encoding;
    (void)call::CheckResponseHeaders(list, true, &encoding);
    (void)call::StatusFromTrailers(list);
  }
  return 0;
}
