// HPACK encoder for one connection's request header blocks.
//
// Fields are written in the order given. Each field is sent as an index when
// the static or dynamic table holds it whole; otherwise as a literal, added to
// the dynamic table unless `index` is false for it (values that change on
// every call, such as a timeout). No field is marked never-indexed. Strings
// are Huffman-coded when that is shorter. Not thread-safe: callers serialise
// blocks in the order the peer will decode them.
#pragma once

#include <span>
#include <string>

#include "rpc/hpack/header_field.h"
#include "rpc/hpack/header_table.h"

namespace reedrpc::hpack {

struct EncodeField {
  std::string_view name;
  std::string_view value;
  bool index = true;
};

class HpackEncoder {
 public:
  HpackEncoder() : table_(kDefaultTableSize) {}

  // The peer's SETTINGS_HEADER_TABLE_SIZE. The encoder uses at most the
  // default 4,096 and announces a change at the start of the next block.
  void SetPeerTableSize(size_t size);

  void Encode(std::span<const EncodeField> fields, std::string& out);
  void Encode(const HeaderList& fields, std::string& out);

 private:
  static constexpr size_t kDefaultTableSize = 4096;
  // Makes room for the block and announces a pending table size change.
  void BeginBlock(std::string& out, size_t literal_bytes, size_t fields);
  void EncodeOne(const EncodeField& f, std::string& out);

  HeaderTable table_;
  bool size_update_pending_ = false;
  size_t smallest_pending_ = 0;
};

// Writes an integer with an N-bit prefix; `flags` holds the bits above it.
void AppendHpackInteger(std::string& out, uint8_t flags, int prefix_bits, uint64_t value);
// Writes a string literal, Huffman-coded when that is shorter.
void AppendHpackString(std::string& out, std::string_view s);

}  // namespace reedrpc::hpack
