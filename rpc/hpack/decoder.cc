/*
 * Decodes HPACK header blocks as a byte-at-a-time state machine, so a block may be cut at any
 * point between fragments. Begin sets up a block, Feed takes its fragments in order and Finish
 * hands over the fields; Decode does all three for a block held whole. Each integer read goes
 * through OnInteger, which picks the next phase, and completed fields end in Keep, which buffers
 * them for Finish. The dynamic table and the failure flag outlive a block: later blocks refer to
 * entries that earlier ones added, so blocks must be decoded in the order received.
 */
#include "rpc/hpack/decoder.h"

#include <algorithm>

#include "rpc/hpack/tables.h"

namespace reedrpc::hpack {

// Leaves failed_ as it is: after a broken block the dynamic table can no longer be relied on to
// match the encoder's, so later blocks are refused too.
void HpackDecoder::Begin(size_t max_list_size) {
  DropKept();
  list_size_ = 0;
  max_list_size_ = max_list_size;
  too_large_ = false;
  at_block_start_ = true;
  phase_ = Phase::kFirstByte;
}

DecodeResult HpackDecoder::Feed(std::span<const uint8_t> fragment) {
  if (failed_) return DecodeResult::kCompressionError;
  size_t i = 0;
  bool ok = true;
  while (ok && i < fragment.size()) {
    if (phase_ == Phase::kStringBody) {
      // In this phase string_left_ is above zero, since OnInteger ends empty strings itself, so
      // each pass consumes at least one byte and the loop advances.
      i += FeedStringBody(fragment.subspan(i), ok);
      if (ok && string_left_ == 0) ok = EndString();
      continue;
    }
    uint8_t b = fragment[i++];
    switch (phase_) {
      case Phase::kFirstByte:
        ok = OnFirstByte(b);
        break;
      case Phase::kStringHead:
        ok = StartString(b);
        break;
      case Phase::kInteger:
        // Continuation bytes (5.1). Values above 2^32 - 1 are refused, so
        // at most five of them count.
        int_value_ += static_cast<uint64_t>(b & 0x7f) << int_shift_;
        // The shifts run 0, 7, 14, 21, 28; a fifth byte that still asks for another is refused,
        // which also stops endless zero-valued continuation bytes.
        if (int_value_ > 0xffffffffu) {
          ok = false;
        } else if ((b & 0x80) == 0) {
          ok = OnInteger();
        } else if ((int_shift_ += 7) > 28) {
          ok = false;
        }
        break;
      case Phase::kStringBody:
        break;  // handled above
    }
  }
  if (!ok) {
    failed_ = true;
    return DecodeResult::kCompressionError;
  }
  return DecodeResult::kOk;
}

DecodeResult HpackDecoder::Finish(HeaderList& out) {
  out.clear();
  if (!failed_ && phase_ != Phase::kFirstByte) failed_ = true;  // the block ends inside a field
  if (failed_) return DecodeResult::kCompressionError;
  // An oversized list is no compression error: the block was decoded to its end, the table is up
  // to date and the next block can be read.
  if (too_large_) return DecodeResult::kListTooLarge;
  out.reserve(kept_lengths_.size());
  const char* at = kept_bytes_.data();
  for (auto [name_len, value_len] : kept_lengths_) {
    HeaderField& f = out.emplace_back();  // filled in place, not moved
    f.name.assign(at, name_len);
    f.value.assign(at + name_len, value_len);
    at += name_len + value_len;
  }
  DropKept();
  return DecodeResult::kOk;
}

DecodeResult HpackDecoder::Decode(std::span<const uint8_t> block, size_t max_list_size,
                                  HeaderList& out) {
  Begin(max_list_size);
  if (Feed(block) != DecodeResult::kOk) {
    out.clear();
    return DecodeResult::kCompressionError;
  }
  return Finish(out);
}

namespace {
// Starts an integer with an N-bit prefix (5.1) from the representation's
// first byte; true when the prefix alone holds it.
bool PrefixHoldsInteger(uint8_t first, int prefix_bits, uint64_t& value) {
  // With a 6-bit prefix the limit is 63: 0x45 holds 5 and is complete, while 0x7f gives 63 and a
  // following byte 0x05 makes it 68.
  uint64_t max_prefix = (1u << prefix_bits) - 1;
  value = first & max_prefix;
  return value < max_prefix;
}
}  // namespace

bool HpackDecoder::OnFirstByte(uint8_t b) {
  int prefix;
  if (b & 0x80) {  // indexed field (6.1)
    int_of_ = IntegerOf::kIndex;
    prefix = 7;
  } else if ((b & 0xe0) == 0x20) {  // dynamic table size update (6.3)
    if (!at_block_start_) return false;
    int_of_ = IntegerOf::kTableSize;
    prefix = 5;
  } else {
    // Literal field: with incremental indexing (6.2.1, 6-bit prefix), without
    // indexing (6.2.2) or never indexed (6.2.3), both with a 4-bit prefix.
    add_to_table_ = (b & 0xc0) == 0x40;
    int_of_ = IntegerOf::kLiteralIndex;
    prefix = add_to_table_ ? 6 : 4;
  }
  // An update leaves the flag set, so several may open a block, but none may follow a field.
  if (int_of_ != IntegerOf::kTableSize) at_block_start_ = false;
  int_shift_ = 0;
  if (PrefixHoldsInteger(b, prefix, int_value_)) return OnInteger();
  phase_ = Phase::kInteger;
  return true;
}

bool HpackDecoder::StartString(uint8_t b) {
  huffman_ = (b & 0x80) != 0;
  int_of_ = IntegerOf::kStringLength;
  int_shift_ = 0;
  if (PrefixHoldsInteger(b, 7, int_value_)) return OnInteger();
  phase_ = Phase::kInteger;
  return true;
}

bool HpackDecoder::OnInteger() {
  // The default when nothing more is due; the literal and string cases below override it.
  phase_ = Phase::kFirstByte;
  switch (int_of_) {
    case IntegerOf::kIndex:
      return EmitIndexed(int_value_);
    case IntegerOf::kTableSize:
      if (int_value_ > limit_) return false;
      table_.SetMaxSize(static_cast<size_t>(int_value_));
      return true;
    case IntegerOf::kLiteralIndex: {
      discard_ = false;
      name_.clear();
      value_.clear();
      phase_ = Phase::kStringHead;
      reading_name_ = int_value_ == 0;
      if (reading_name_) return true;
      std::string_view name, value;
      if (!Lookup(int_value_, name, value)) return false;
      // Copied because the view points into a table entry, while the value may arrive in later
      // fragments and adding the new field may evict that entry.
      name_.assign(name);  // at most a table entry
      name_len_ = name.size();
      return true;
    }
    case IntegerOf::kStringLength:
      string_left_ = int_value_;
      string_len_ = 0;
      huffman_stream_ = HuffmanStream();
      phase_ = Phase::kStringBody;
      // An empty string has no body byte to trigger its end in Feed; left open, a block ending in
      // an empty value would look cut short to Finish.
      return string_left_ > 0 || EndString();
  }
  return false;
}

size_t HpackDecoder::FeedStringBody(std::span<const uint8_t> in, bool& ok) {
  size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), string_left_));
  std::span<const uint8_t> chunk = in.first(n);
  string_left_ -= n;
  std::string* target = discard_ ? nullptr : reading_name_ ? &name_ : &value_;
  if (huffman_) {
    // Runs even with no target, so that a dropped string's decoded length is still counted and bad
    // coding still found.
    ok = huffman_stream_.Feed(chunk, target, string_len_);
  } else {
    string_len_ += n;
    if (target) target->append(chunk.begin(), chunk.end());
  }
  if (!discard_) {
    // The field's bytes are needed while it may still enter the list or
    // the dynamic table; past both, they are counted and dropped.
    size_t name_len = reading_name_ ? string_len_ : name_len_;
    size_t value_len = reading_name_ ? 0 : string_len_;
    bool for_table = add_to_table_ && FieldSize(name_len, value_len) <= table_.max_size();
    // Both lengths only grow, and an unread value counts as 0, so a field that fits neither place
    // now cannot fit later.
    if (!for_table && !WithinList(name_len, value_len)) {
      discard_ = true;
      // Swapping releases the memory, which clear() need not do.
      std::string().swap(name_);
      std::string().swap(value_);
    }
  }
  return n;
}

bool HpackDecoder::EndString() {
  if (huffman_ && !huffman_stream_.Finish()) return false;
  if (reading_name_) {
    name_len_ = string_len_;
    reading_name_ = false;
    phase_ = Phase::kStringHead;
    return true;
  }
  phase_ = Phase::kFirstByte;
  return EndLiteral();
}

bool HpackDecoder::EndLiteral() {
  size_t value_len = string_len_;
  // Must come before the strings are moved into the table. For a discarded field they are empty,
  // but its counted lengths exceed the list limit, so Keep marks the list too large and stores
  // nothing.
  Keep(name_, value_, name_len_, value_len);
  if (add_to_table_) {
    if (discard_) {
      table_.Clear();  // the entry was larger than the whole table
    } else {
      table_.Add(std::move(name_), std::move(value_));
    }
  }
  return true;
}

bool HpackDecoder::EmitIndexed(uint64_t index) {
  std::string_view name, value;
  if (!Lookup(index, name, value)) return false;
  Keep(name, value, name.size(), value.size());
  return true;
}

bool HpackDecoder::WithinList(size_t name_len, size_t value_len) const {
  return !too_large_ && list_size_ + FieldSize(name_len, value_len) <= max_list_size_;
}

void HpackDecoder::Keep(std::string_view name, std::string_view value, size_t name_len,
                        size_t value_len) {
  if (too_large_) return;  // nothing is kept or counted any more
  if (!WithinList(name_len, value_len)) {
    // Decoding goes on after this, because the block's remaining literals must still reach the
    // dynamic table.
    too_large_ = true;
    DropKept();
    return;
  }
  list_size_ += FieldSize(name_len, value_len);
  kept_bytes_.append(name).append(value);
  kept_lengths_.emplace_back(static_cast<uint32_t>(name.size()),
                             static_cast<uint32_t>(value.size()));
}

void HpackDecoder::DropKept() {
  // What a usual block needs stays for the next; a large one's goes.
  constexpr size_t kKeep = 16384;
  kept_bytes_.clear();
  kept_lengths_.clear();
  if (kept_bytes_.capacity() > kKeep) std::string().swap(kept_bytes_);
  if (kept_lengths_.capacity() > kKeep / 8) decltype(kept_lengths_)().swap(kept_lengths_);
}

// The views last only until the table next changes. Index 0 names no entry; the dynamic entries
// follow the 61 static ones, so 62 becomes 1 in the dynamic table.
bool HpackDecoder::Lookup(uint64_t index, std::string_view& name, std::string_view& value) const {
  if (index == 0) return false;
  if (index <= kStaticTableSize) {
    const StaticEntry& e = StaticTableEntry(static_cast<size_t>(index));
    name = e.name;
    value = e.value;
    return true;
  }
  index -= kStaticTableSize;
  if (index > table_.count()) return false;
  const HeaderField& f = table_.Get(static_cast<size_t>(index));
  name = f.name;
  value = f.value;
  return true;
}

}  // namespace reedrpc::hpack
