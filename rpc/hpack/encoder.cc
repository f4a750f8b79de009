#include "rpc/hpack/encoder.h"

#include <algorithm>

#include "rpc/hpack/huffman.h"
#include "rpc/hpack/tables.h"

namespace reedrpc::hpack {

void AppendHpackInteger(std::string& out, uint8_t flags, int prefix_bits, uint64_t value) {
  uint64_t max_prefix = (1u << prefix_bits) - 1;
  if (value < max_prefix) {
    out.push_back(static_cast<char>(flags | value));
    return;
  }
  out.push_back(static_cast<char>(flags | max_prefix));
  value -= max_prefix;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void AppendHpackString(std::string& out, std::string_view s) {
  size_t huffman_len = HuffmanEncodedLength(s);
  if (huffman_len < s.size()) {
    AppendHpackInteger(out, 0x80, 7, huffman_len);
    HuffmanEncode(s, out);
  } else {
    AppendHpackInteger(out, 0x00, 7, s.size());
    out.append(s);
  }
}

void HpackEncoder::SetPeerTableSize(size_t size) {
  size_t use = std::min(size, kDefaultTableSize);
  if (use == table_.max_size() && !size_update_pending_) return;
  smallest_pending_ = size_update_pending_ ? std::min(smallest_pending_, use) : use;
  size_update_pending_ = true;
  table_.SetMaxSize(use);
}

void HpackEncoder::EncodeOne(const EncodeField& f, std::string& out) {
  StaticMatch in_static = FindStaticEntry(f.name, f.value);
  if (in_static.value_matches) {
    AppendHpackInteger(out, 0x80, 7, in_static.index);
    return;
  }
  size_t name_index = in_static.index;
  bool value_matches = false;
  size_t dyn = table_.Find(f.name, f.value, &value_matches);
  if (dyn != 0 && value_matches) {
    AppendHpackInteger(out, 0x80, 7, kStaticTableSize + dyn);
    return;
  }
  if (name_index == 0 && dyn != 0) name_index = kStaticTableSize + dyn;
  if (f.index) {
    AppendHpackInteger(out, 0x40, 6, name_index);
  } else {
    AppendHpackInteger(out, 0x00, 4, name_index);
  }
  if (name_index == 0) AppendHpackString(out, f.name);
  AppendHpackString(out, f.value);
  if (f.index) table_.Add(std::string(f.name), std::string(f.value));
}

void HpackEncoder::BeginBlock(std::string& out, size_t literal_bytes, size_t fields) {
  // Room for every field sent as a literal: one growth of `out`, not a few.
  out.reserve(out.size() + literal_bytes + 3 * fields + 6);
  if (size_update_pending_) {
    // Announce the smallest size reached since the last block, then the
    // current one, so the peer evicts exactly as we did (RFC 7541 4.2).
    if (smallest_pending_ < table_.max_size()) AppendHpackInteger(out, 0x20, 5, smallest_pending_);
    AppendHpackInteger(out, 0x20, 5, table_.max_size());
    size_update_pending_ = false;
  }
}

void HpackEncoder::Encode(std::span<const EncodeField> fields, std::string& out) {
  size_t bytes = 0;
  for (const auto& f : fields) bytes += f.name.size() + f.value.size();
  BeginBlock(out, bytes, fields.size());
  for (const auto& f : fields) EncodeOne(f, out);
}

void HpackEncoder::Encode(const HeaderList& fields, std::string& out) {
  size_t bytes = 0;
  for (const auto& f : fields) bytes += f.name.size() + f.value.size();
  BeginBlock(out, bytes, fields.size());
  for (const auto& f : fields) EncodeOne({f.name, f.value, true}, out);
}

}  // namespace reedrpc::hpack
