/*
 * Appends one HPACK block per Encode call to `out`, keeping in `table_` the same entries the
 * peer's decoder will build from it. Both Encode overloads total the field bytes, let BeginBlock
 * reserve room and write a pending size update, then hand each field and its position to EncodeAt.
 * EncodeAt tries SendAgain first and falls back to EncodeOne, which searches both tables and may
 * add an entry. Since later blocks refer to entries added by earlier ones, every block must reach
 * the peer, in order.
 */
#include "rpc/hpack/encoder.h"

#include <algorithm>

#include "rpc/hpack/huffman.h"
#include "rpc/hpack/tables.h"

namespace reedrpc::hpack {

void AppendHpackInteger(std::string& out, uint8_t flags, int prefix_bits, uint64_t value) {
  // 4,096 with a 5-bit prefix and flags 0x20 gives 3f e1 1f: the prefix holds 31, and the
  // remaining 4,065 goes out seven bits at a time, lowest first. A value equal to `max_prefix`
  // still needs a following zero byte.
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
  // A pending change must not return early: going 4,096, 0, 4,096 has emptied the table, so the
  // peer still has to hear of the 0.
  if (use == table_.max_size() && !size_update_pending_) return;
  smallest_pending_ = size_update_pending_ ? std::min(smallest_pending_, use) : use;
  size_update_pending_ = true;
  table_.SetMaxSize(use);
}

HpackEncoder::Sent HpackEncoder::EncodeOne(const EncodeField& f, std::string& out,
                                           size_t& value_at) {
  StaticMatch in_static = FindStaticEntry(f.name, f.value);
  if (in_static.value_matches) {
    AppendHpackInteger(out, 0x80, 7, in_static.index);
    return Sent::kIndex;
  }
  size_t name_index = in_static.index;
  bool value_matches = false;
  size_t dyn = table_.Find(f.name, f.value, &value_matches);
  if (dyn != 0 && value_matches) {
    AppendHpackInteger(out, 0x80, 7, kStaticTableSize + dyn);
    return Sent::kIndex;
  }
  // Dynamic indices follow the static ones, so the newest entry is 62. A static name match is
  // preferred.
  if (name_index == 0 && dyn != 0) name_index = kStaticTableSize + dyn;
  if (f.index) {
    AppendHpackInteger(out, 0x40, 6, name_index);
  } else {
    AppendHpackInteger(out, 0x00, 4, name_index);
  }
  if (name_index == 0) AppendHpackString(out, f.name);
  value_at = out.size();
  AppendHpackString(out, f.value);
  // Added only after `name_index` is written, because adding shifts every dynamic index by one.
  if (f.index) table_.Add(std::string(f.name), std::string(f.value));
  return name_index == 0 && !f.index ? Sent::kNewName : Sent::kOther;
}

bool HpackEncoder::SendAgain(const Remembered& r, const EncodeField& f, std::string& out) const {
  if (r.sent == Sent::kNothing || r.table_added != table_.added() ||
      r.table_size != table_.size() || r.name != f.name) {
    return false;
  }
  if (r.sent == Sent::kIndex) {
    if (r.value != f.value) return false;
    out.append(r.bytes);
    return true;
  }
  // No entry has the name, so no value of it is found whole either.
  if (f.index) return false;
  out.append(r.bytes);
  AppendHpackString(out, f.value);
  return true;
}

void HpackEncoder::EncodeAt(size_t place, const EncodeField& f, std::string& out) {
  size_t value_at = 0;
  if (place >= kRememberedPlaces) {
    EncodeOne(f, out, value_at);
    return;
  }
  Remembered& r = remembered_[place];
  if (SendAgain(r, f, out)) return;
  // Still true after EncodeOne for what is remembered: neither kIndex nor kNewName adds an entry.
  r.table_added = table_.added();
  r.table_size = table_.size();
  size_t start = out.size();
  r.sent = EncodeOne(f, out, value_at);
  if (r.sent == Sent::kOther) {
    r.sent = Sent::kNothing;
    return;
  }
  r.name.assign(f.name);
  // A new-name literal may be followed by another value, so its value is not kept and `bytes`
  // stops at `value_at`.
  r.value.assign(r.sent == Sent::kIndex ? f.value : std::string_view());
  size_t end = r.sent == Sent::kIndex ? out.size() : value_at;
  r.bytes.assign(out, start, end - start);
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
  for (size_t i = 0; i < fields.size(); ++i) EncodeAt(i, fields[i], out);
}

void HpackEncoder::Encode(const HeaderList& fields, std::string& out) {
  size_t bytes = 0;
  for (const auto& f : fields) bytes += f.name.size() + f.value.size();
  BeginBlock(out, bytes, fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    // HeaderList carries no indexing choice, so each literal is offered to the table.
    EncodeAt(i, {fields[i].name, fields[i].value, true}, out);
  }
}

}  // namespace reedrpc::hpack
