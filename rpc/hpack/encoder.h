// HPACK encoder for one connection's request header blocks.
//
// Fields are written in the order given. Each field is sent as an index when
// the static or dynamic table holds it whole; otherwise as a literal, added to
// the dynamic table unless `index` is false for it (values that change on
// every call, such as a timeout). No field is marked never-indexed. Strings
// are Huffman-coded when that is shorter. Not thread-safe: callers serialise
// blocks in the order the peer will decode them.
//
// A request list repeats: call after call its fixed fields (method, scheme,
// path, authority, content type, user agent, te) stand in the same places
// and are found whole in the tables, and the timeout is a literal of a name
// neither table holds. So the encoder remembers what the field in each of
// the first places was sent as, and the dynamic table it was looked up in;
// while that table is unchanged, the same field in the same place is sent
// again as the same bytes without a search.
#pragma once

#include <array>
#include <cstdint>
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
  static constexpr size_t kRememberedPlaces = 16;

  enum class Sent : uint8_t {
    kNothing,  // (remembered) nothing to send again
    kIndex,    // an index: `bytes` is the whole field
    kNewName,  // a literal without indexing of a name in neither table:
               // `bytes` is its first byte and name, any value may follow
    kOther,    // a literal that names a table entry or adds one: searched
               // again each time
  };
  struct Remembered {
    Sent sent = Sent::kNothing;
    // The dynamic table looked up: its entries are the last of the
    // `table_added` ever added, as many as make `table_size` bytes, so the
    // two name its contents.
    uint64_t table_added = 0;
    size_t table_size = 0;
    std::string name, value, bytes;
  };

  // Makes room for the block and announces a pending table size change.
  void BeginBlock(std::string& out, size_t literal_bytes, size_t fields);
  void EncodeAt(size_t place, const EncodeField& f, std::string& out);
  bool SendAgain(const Remembered& r, const EncodeField& f, std::string& out) const;
  // Appends the field; `value_at` is where its value starts when it is a
  // literal.
  Sent EncodeOne(const EncodeField& f, std::string& out, size_t& value_at);

  HeaderTable table_;
  std::array<Remembered, kRememberedPlaces> remembered_;
  bool size_update_pending_ = false;
  size_t smallest_pending_ = 0;
};

// Writes an integer with an N-bit prefix; `flags` holds the bits above it.
void AppendHpackInteger(std::string& out, uint8_t flags, int prefix_bits, uint64_t value);
// Writes a string literal, Huffman-coded when that is shorter.
void AppendHpackString(std::string& out, std::string_view s);

}  // namespace reedrpc::hpack
