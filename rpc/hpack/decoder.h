// HPACK decoder (RFC 7541) for one connection's response header blocks.
//
// A block is decoded as its fragments arrive (HEADERS, then CONTINUATION
// frames), never collected first. A field split across fragments keeps only
// what the list or the dynamic table needs: once the list is over its limit,
// the rest of the block is still parsed, so that the dynamic table stays in
// step with the peer's encoder, but no name or value is copied any more, and
// a literal too large for the table is skipped byte by byte. So neither a
// large block nor a bomb of references to a large entry costs memory or more
// time than reading it.
//
// Not thread-safe: the connection's reader alone owns it. It checks the HPACK
// encoding only; what the fields mean, and which are allowed, is checked above.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rpc/hpack/header_field.h"
#include "rpc/hpack/header_table.h"
#include "rpc/hpack/huffman.h"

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

  // One block in pieces: Begin, Feed each fragment in order, then Finish,
  // which gives the list (when within the limit) and the outcome. The list
  // size is counted per field as name + value + 32 while decoding. After a
  // compression error the decoder is unusable, as the connection is.
  void Begin(size_t max_list_size);
  DecodeResult Feed(std::span<const uint8_t> fragment);
  DecodeResult Finish(HeaderList& out);

  // A whole block at once: Begin, Feed and Finish.
  DecodeResult Decode(std::span<const uint8_t> block, size_t max_list_size, HeaderList& out);

  const HeaderTable& table() const { return table_; }

 private:
  // Where the decoder stands inside the current field representation.
  enum class Phase {
    kFirstByte,   // the first byte of a representation
    kInteger,     // continuation bytes of an integer
    kStringHead,  // the first byte of a string literal (H flag, length prefix)
    kStringBody,  // the literal's bytes
  };
  // What the integer being read is.
  enum class IntegerOf { kIndex, kTableSize, kLiteralIndex, kStringLength };

  bool OnFirstByte(uint8_t b);
  bool OnInteger();  // the integer in `int_value_` is complete
  bool StartString(uint8_t b);
  size_t FeedStringBody(std::span<const uint8_t> in, bool& ok);
  bool EndString();
  bool EndLiteral();
  bool EmitIndexed(uint64_t index);
  // Adds a field's size to the list; keeps it while the list is in bounds.
  void Keep(std::string_view name, std::string_view value, size_t name_len, size_t value_len);
  bool WithinList(size_t name_len, size_t value_len) const;
  void DropKept();
  bool Lookup(uint64_t index, std::string_view& name, std::string_view& value) const;

  HeaderTable table_;
  size_t limit_;

  // The block under way.
  // The fields kept so far, as their bytes one after another and their
  // lengths: a few bytes per field while the block is read, so that the
  // list is made once, at its final length, in Finish.
  std::string kept_bytes_;
  std::vector<std::pair<uint32_t, uint32_t>> kept_lengths_;
  size_t list_size_ = 0;
  size_t max_list_size_ = 0;
  bool too_large_ = false;
  bool at_block_start_ = true;
  bool failed_ = false;

  // The representation under way.
  Phase phase_ = Phase::kFirstByte;
  IntegerOf int_of_ = IntegerOf::kIndex;
  uint64_t int_value_ = 0;
  int int_shift_ = 0;
  bool add_to_table_ = false;
  bool reading_name_ = false;  // the string under way is the name, else the value
  size_t name_len_ = 0;        // decoded length of the name
  std::string name_, value_;
  // The string literal under way.
  bool huffman_ = false;
  uint64_t string_left_ = 0;  // encoded bytes still to come
  size_t string_len_ = 0;     // decoded bytes so far
  bool discard_ = false;      // past every bound: count, keep nothing
  HuffmanStream huffman_stream_;
};

}  // namespace reedrpc::hpack
