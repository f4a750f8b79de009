#include "rpc/hpack/tables.h"

namespace reedrpc::hpack {
namespace {

constexpr StaticEntry kStatic[kStaticTableSize] = {
#include "rpc/hpack/static_table.inc"
};

constexpr HuffmanCode kHuffman[257] = {
#include "rpc/hpack/huffman_table.inc"
};

}  // namespace

const StaticEntry& StaticTableEntry(size_t index) { return kStatic[index - 1]; }
const HuffmanCode& HuffmanCodeFor(int symbol) { return kHuffman[symbol]; }

}  // namespace reedrpc::hpack
