#include "rpc/hpack/tables.h"

#include <algorithm>
#include <array>

namespace reedrpc::hpack {
namespace {

constexpr StaticEntry kStatic[kStaticTableSize] = {
#include "rpc/hpack/static_table.inc"
};

// The static table's names in an open-addressing table with linear probing,
// built at compile time, so that the encoder finds an entry in a probe or
// two instead of comparing with all 61. The hash mixes the length and three
// bytes of the name: cheap, and for these 52 names it places every one at
// most a few slots from its home.
constexpr size_t kNameSlots = 128;

constexpr size_t NameHash(std::string_view name) {
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(name[i])); };
  uint32_t key = static_cast<uint32_t>(name.size()) | byte(0) << 8 | byte(name.size() - 1) << 16 |
                 byte(name.size() / 2) << 24;
  return (key * 0x9e3779b1u) >> 25;  // the top 7 bits: a slot
}

// A name's entries: indexes first .. first + count - 1 (first 0: empty slot).
struct NameSlot {
  uint8_t first = 0;
  uint8_t count = 0;
};

struct NameIndex {
  std::array<NameSlot, kNameSlots> slots{};
  size_t longest_probe = 0;  // the farthest any name lies from its home slot
};

// The entries of one name stand together in the table, so a name's slot
// can give them as a range.
constexpr bool NamesStandTogether() {
  for (size_t i = 0; i < kStaticTableSize; ++i) {
    for (size_t j = i + 2; j < kStaticTableSize; ++j) {
      if (kStatic[i].name == kStatic[j].name && kStatic[j - 1].name != kStatic[i].name)
        return false;
    }
  }
  return true;
}
static_assert(NamesStandTogether());

constexpr NameIndex BuildNameIndex() {
  NameIndex index;
  for (size_t i = 0; i < kStaticTableSize;) {
    size_t count = 1;
    while (i + count < kStaticTableSize && kStatic[i + count].name == kStatic[i].name) ++count;
    size_t slot = NameHash(kStatic[i].name), probe = 0;
    for (; index.slots[slot].first != 0; ++probe) slot = (slot + 1) % kNameSlots;
    index.slots[slot] = {static_cast<uint8_t>(i + 1), static_cast<uint8_t>(count)};
    index.longest_probe = std::max(index.longest_probe, probe);
    i += count;
  }
  return index;
}

constexpr NameIndex kNames = BuildNameIndex();
static_assert(kNames.longest_probe <= 3, "a static-table name lies far from its home slot");

// The slot of `name`, or null when the static table does not hold it.
const NameSlot* FindName(std::string_view name) {
  if (name.empty()) return nullptr;  // no entry has an empty name
  size_t slot = NameHash(name);
  for (size_t probe = 0; probe <= kNames.longest_probe; ++probe) {
    const NameSlot& s = kNames.slots[slot];
    if (s.first == 0) return nullptr;
    if (kStatic[s.first - 1].name == name) return &s;
    slot = (slot + 1) % kNameSlots;
  }
  return nullptr;
}

}  // namespace

constexpr HuffmanCode kHuffmanCodes[257] = {
#include "rpc/hpack/huffman_table.inc"
};

const StaticEntry& StaticTableEntry(size_t index) { return kStatic[index - 1]; }

StaticMatch FindStaticEntry(std::string_view name, std::string_view value) {
  const NameSlot* s = FindName(name);
  if (!s) return {};
  // At most the seven values of :status.
  for (size_t i = s->first; i < s->first + s->count; ++i) {
    if (kStatic[i - 1].value == value) return {i, true};
  }
  return {s->first, false};
}

}  // namespace reedrpc::hpack
