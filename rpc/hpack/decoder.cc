#include "rpc/hpack/decoder.h"

#include "rpc/base/byte_reader.h"
#include "rpc/hpack/huffman.h"
#include "rpc/hpack/tables.h"

namespace reedrpc::hpack {
namespace {

// Integer with an N-bit prefix (section 5.1). The first byte has been read;
// `prefix_value` is its low N bits. Values above 2^32 - 1 are refused so the
// shifts below never overflow.
bool ReadInteger(ByteReader& in, uint8_t first, int prefix_bits, uint64_t& out) {
  uint64_t max_prefix = (1u << prefix_bits) - 1;
  uint64_t value = first & max_prefix;
  if (value < max_prefix) {
    out = value;
    return true;
  }
  for (int shift = 0; shift <= 28; shift += 7) {
    uint8_t b;
    if (!in.ReadByte(b)) return false;
    value += static_cast<uint64_t>(b & 0x7f) << shift;
    if (value > 0xffffffffu) return false;
    if ((b & 0x80) == 0) {
      out = value;
      return true;
    }
  }
  return false;
}

bool ReadString(ByteReader& in, std::string& out) {
  uint8_t first;
  uint64_t len;
  std::span<const uint8_t> raw;
  if (!in.ReadByte(first) || !ReadInteger(in, first, 7, len)) return false;
  if (len > in.remaining() || !in.ReadBytes(static_cast<size_t>(len), raw)) return false;
  out.clear();
  if (first & 0x80) return HuffmanDecode(raw, out);
  out.assign(AsText(raw));
  return true;
}

}  // namespace

DecodeResult HpackDecoder::Decode(std::span<const uint8_t> block, size_t max_list_size,
                                  HeaderList& out) {
  out.clear();
  ByteReader in(block);
  size_t list_size = 0;
  bool too_large = false;
  bool at_start = true;
  auto keep = [&](std::string name, std::string value) {
    list_size += FieldSize(name.size(), value.size());
    if (list_size > max_list_size) too_large = true;
    if (!too_large) out.push_back({std::move(name), std::move(value)});
  };
  auto lookup = [&](uint64_t index, const HeaderField** dyn, const StaticEntry** st) {
    if (index == 0) return false;
    if (index <= kStaticTableSize) {
      *st = &StaticTableEntry(static_cast<size_t>(index));
      return true;
    }
    index -= kStaticTableSize;
    if (index > table_.count()) return false;
    *dyn = &table_.Get(static_cast<size_t>(index));
    return true;
  };

  while (!in.empty()) {
    uint8_t first;
    (void)in.ReadByte(first);
    uint64_t index;
    if (first & 0x80) {  // indexed field (6.1)
      const HeaderField* dyn = nullptr;
      const StaticEntry* st = nullptr;
      if (!ReadInteger(in, first, 7, index) || !lookup(index, &dyn, &st)) {
        return DecodeResult::kCompressionError;
      }
      if (dyn) {
        keep(dyn->name, dyn->value);
      } else {
        keep(std::string(st->name), std::string(st->value));
      }
      at_start = false;
      continue;
    }
    if ((first & 0xe0) == 0x20) {  // dynamic table size update (6.3)
      if (!at_start || !ReadInteger(in, first, 5, index) || index > limit_) {
        return DecodeResult::kCompressionError;
      }
      table_.SetMaxSize(static_cast<size_t>(index));
      continue;
    }
    // Literal field: with incremental indexing (6.2.1, 6-bit prefix), without
    // indexing (6.2.2) or never indexed (6.2.3), both with a 4-bit prefix.
    bool add_to_table = (first & 0xc0) == 0x40;
    int prefix = add_to_table ? 6 : 4;
    if (!ReadInteger(in, first, prefix, index)) return DecodeResult::kCompressionError;
    std::string name, value;
    if (index == 0) {
      if (!ReadString(in, name)) return DecodeResult::kCompressionError;
    } else {
      const HeaderField* dyn = nullptr;
      const StaticEntry* st = nullptr;
      if (!lookup(index, &dyn, &st)) return DecodeResult::kCompressionError;
      name = dyn ? dyn->name : std::string(st->name);
    }
    if (!ReadString(in, value)) return DecodeResult::kCompressionError;
    if (add_to_table) table_.Add(name, value);
    keep(std::move(name), std::move(value));
    at_start = false;
  }
  if (too_large) {
    out.clear();
    return DecodeResult::kListTooLarge;
  }
  return DecodeResult::kOk;
}

}  // namespace reedrpc::hpack
