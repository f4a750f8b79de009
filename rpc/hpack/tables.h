// The static table (RFC 7541 Appendix A) and the Huffman code (Appendix B).
#pragma once

#include <cstdint>
#include <string_view>

namespace reedrpc::hpack {

struct StaticEntry {
  std::string_view name;
  std::string_view value;
};
inline constexpr size_t kStaticTableSize = 61;
// Index 1..61.
const StaticEntry& StaticTableEntry(size_t index);

// The index of the static entry equal to (name, value), else of the first
// entry with the name (value_matches false); index 0 when no entry has it.
struct StaticMatch {
  size_t index = 0;
  bool value_matches = false;
};
StaticMatch FindStaticEntry(std::string_view name, std::string_view value);

struct HuffmanCode {
  uint32_t bits;  // right-aligned, most significant bit first on the wire
  uint8_t length;
};
inline constexpr int kEos = 256;
extern const HuffmanCode kHuffmanCodes[257];
inline const HuffmanCode& HuffmanCodeFor(int symbol) { return kHuffmanCodes[symbol]; }

}  // namespace reedrpc::hpack
