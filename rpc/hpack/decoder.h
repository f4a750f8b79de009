// HPACK decoder (RFC 7541) for one connection's response header blocks.
//
// Not thread-safe: the connection's reader alone owns it. It checks the HPACK
// encoding only; what the fields mean, and which are allowed, is checked above.
#pragma once

#include <cstdint>
#include <span>

#include "rpc/hpack/header_field.h"
#include "rpc/hpack/header_table.h"

namespace reedrpc::hpack {

enum class DecodeResult {
  kOk,
  // The block is not valid HPACK: a connection error (COMPRESSION_ERROR).
  kCompressionError,
  // The decoded list exceeds the size limit. The block was still decoded in
  // full, so the dynamic table stays in step with the peer's encoder, but no
  // field past the limit was kept.
  kListTooLarge,
};

class HpackDecoder {
 public:
  // `table_limit` is the table size announced to the peer (the default 4,096
  // when nothing is announced); size updates above it are refused.
  explicit HpackDecoder(size_t table_limit = 4096) : table_(table_limit), limit_(table_limit) {}

  // Decodes one complete header block into `out` (cleared first). The list
  // size is counted per field as name + value + 32 while decoding.
  DecodeResult Decode(std::span<const uint8_t> block, size_t max_list_size, HeaderList& out);

  const HeaderTable& table() const { return table_; }

 private:
  HeaderTable table_;
  size_t limit_;
};

}  // namespace reedrpc::hpack
