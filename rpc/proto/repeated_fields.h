// The field helpers for fields of many values: repeated fields, packed or
// not, and maps; their sizes, writers and readers. The readers charge every
// element and map node to the decoding's budget before they make it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rpc/base/byte_reader.h"
#include "rpc/proto/decode_state.h"
#include "rpc/proto/field_codecs.h"
#include "rpc/proto/field_helpers.h"
#include "rpc/proto/wire.h"

namespace reedrpc::proto {
namespace codec {

// Repeated: packable types are written packed (one key, one length) unless
// the field is declared unpacked.
template <class C>
size_t PackedBodySize(const std::vector<typename C::Type>& v) {
  if constexpr (std::is_same_v<C, Bool>) {
    return v.size();
  } else if constexpr (C::kWire == 5 || C::kWire == 1) {
    return v.size() * C::Size(typename C::Type{});
  } else {
    size_t n = 0;
    for (const auto& e : v) n += C::Size(e);
    return n;
  }
}
template <class C>
size_t SizeRepeated(uint32_t tag, const std::vector<typename C::Type>& v) {
  if (v.empty()) return 0;
  if constexpr (WritesPacked<C>()) {
    size_t body = PackedBodySize<C>(v);
    return VarintSize(tag) + VarintSize(body) + body;
  } else {
    size_t n = VarintSize(tag) * v.size();
    for (const auto& e : v) n += C::Size(e);
    return n;
  }
}
template <class C>
uint8_t* WriteRepeated(uint8_t* p, uint32_t tag, const std::vector<typename C::Type>& v) {
  if (v.empty()) return p;
  if constexpr (WritesPacked<C>()) {
    p = WriteVarint(WriteVarint(p, tag), PackedBodySize<C>(v));
    for (const auto& e : v) p = C::Write(p, e);
  } else {
    for (const auto& e : v) {
      p = C::Write(WriteVarint(p, tag), e);
      if (!p) return nullptr;
    }
  }
  return p;
}

// Maps: each entry is a message with the key as field 1 and the value as
// field 2, both always written.
template <class K, class V>
size_t MapEntrySize(const typename K::Type& k, const typename V::Type& v) {
  return 1 + K::Size(k) + 1 + V::Size(v);
}
template <class K, class V, class Map>
size_t SizeMap(uint32_t tag, const Map& m) {
  size_t n = VarintSize(tag) * m.size();
  for (const auto& [k, v] : m) {
    size_t e = MapEntrySize<K, V>(k, v);
    n += VarintSize(e) + e;
  }
  return n;
}
template <class K, class V, class Map>
uint8_t* WriteMap(uint8_t* p, uint32_t tag, const Map& m) {
  for (const auto& [k, v] : m) {
    p = WriteVarint(WriteVarint(p, tag), 2 + K::WrittenSize(k) + V::WrittenSize(v));
    *p++ = static_cast<uint8_t>(8 | K::kWire);
    p = K::Write(p, k);
    if (!p) return nullptr;
    *p++ = static_cast<uint8_t>(16 | V::kWire);
    p = V::Write(p, v);
    if (!p) return nullptr;
  }
  return p;
}

// Room for one more element. The list grows by doubling, as it would by
// itself, but here, so that the new capacity is charged before it is
// allocated; the elements' own bytes are that capacity, so they cost nothing
// more when they are added.
template <class T>
bool RoomForOne(std::vector<T>& v, DecodeState& state) {
  size_t cap = v.capacity();
  if (v.size() < cap) return true;
  size_t grown = cap == 0 ? 1 : 2 * cap;
  if (!state.Charge((grown - cap) * sizeof(T))) return false;
  v.reserve(grown);
  return true;
}
// One packed run of a packable type: a length, then the values back to
// back. `unknown` receives the undeclared numbers of a closed enum, each as
// a varint field of its own holding the whole varint read.
template <class C>
Step ReadPacked(ByteReader& in, const Key& key, std::vector<typename C::Type>& v,
                DecodeState& state, [[maybe_unused]] std::string& unknown) {
  std::span<const uint8_t> b;
  if (!ReadDelimited(in, b)) return Step::kWireFormat;
  ByteReader packed(b);
  while (!packed.empty()) {
    if constexpr (IsClosed<C>) {
      uint64_t raw;
      if (!packed.ReadVarint(raw)) return Step::kWireFormat;
      if (C::IsDeclaredRaw(raw)) {
        if (!RoomForOne(v, state)) return Step::kWireFormat;
        v.push_back(static_cast<typename C::Type>(internal::ToInt32(raw)));
      } else {
        AppendVarint(unknown, static_cast<uint64_t>(key.field_number) << 3);
        AppendVarint(unknown, raw);
      }
    } else {
      typename C::Type value{};  // not v.back(): vector<bool> hands out proxies
      if (C::Read(packed, value)) return Step::kWireFormat;
      if (!RoomForOne(v, state)) return Step::kWireFormat;
      v.push_back(value);
    }
  }
  return Step::kRead;
}
// One element, or a packed run of them when the type is packable: a reader
// takes both forms, whichever form the field is written in.
template <class C>
Step ReadRepeated(ByteReader& in, const Key& key, std::vector<typename C::Type>& v,
                  DecodeState& state, [[maybe_unused]] std::string& unknown) {
  if constexpr (C::kPackable) {
    if (key.wire_type == 2) return ReadPacked<C>(in, key, v, state, unknown);
  }
  if (key.wire_type != C::kWire) return Step::kNotMine;
  if constexpr (IsClosed<C>) {
    if (!C::NextIsDeclared(in)) return Step::kNotMine;
  }
  if (!RoomForOne(v, state)) return Step::kWireFormat;
  if constexpr (kIsMessage<C>) {
    v.emplace_back();
    return StepOf(C::Read(in, v.back(), state));
  } else {
    typename C::Type value{};
    Step s = StepOf(C::Read(in, value));
    if (s == Step::kRead) v.push_back(std::move(value));
    return s;
  }
}

// What a node of a std::map holds beside its entry: a colour and three links.
inline constexpr size_t kMapNodeOverhead = 4 * sizeof(void*);

// The value of a map entry; a message value is one level below the entry,
// which is a level of its own.
template <class V>
Step ReadEntryValue(ByteReader& entry, typename V::Type& v, DecodeState& state) {
  if constexpr (kIsMessage<V>) {
    ++state.depth;
    Step s = StepOf(V::Read(entry, v, state));
    --state.depth;
    return s;
  } else {
    return StepOf(V::Read(entry, v));
  }
}
// The fields of one entry's body: the key is field 1, the value field 2;
// any other field, or either in another wire type, is skipped.
template <class K, class V>
Step ReadEntryFields(ByteReader& entry, typename K::Type& k, typename V::Type& v,
                     DecodeState& state) {
  while (!entry.empty()) {
    Key field;
    if (!ReadKey(entry, field)) return Step::kWireFormat;
    Step s = Step::kNotMine;
    if (field.field_number == 1 && field.wire_type == K::kWire) {
      s = StepOf(K::Read(entry, k));
    } else if (field.field_number == 2 && field.wire_type == V::kWire) {
      s = ReadEntryValue<V>(entry, v, state);
    }
    if (s == Step::kNotMine) {
      std::span<const uint8_t> skipped;
      if (field.wire_type == 4 || !SkipValue(entry, field, skipped)) return Step::kWireFormat;
    } else if (s != Step::kRead) {
      return s;
    }
  }
  return Step::kRead;
}
// One map entry; a later entry with the same key replaces the earlier one.
// Fields of the entry other than its key and value are dropped. An entry
// whose value is an undeclared number of a closed enum is not the field's.
template <class K, class V, class Map>
Step ReadMapEntry(ByteReader& in, const Key& key, Map& m, DecodeState& state) {
  if (key.wire_type != 2) return Step::kNotMine;
  const ByteReader at_entry = in;
  std::span<const uint8_t> b;
  if (!ReadDelimited(in, b)) return Step::kWireFormat;
  if (state.depth >= kMaxMessageDepth) return Step::kWireFormat;
  constexpr size_t kNode = sizeof(typename Map::value_type) + kMapNodeOverhead;
  if (!state.Charge(kNode)) return Step::kWireFormat;
  ByteReader entry(b);
  typename K::Type k{};
  typename V::Type v{};
  if (Step s = ReadEntryFields<K, V>(entry, k, v, state); s != Step::kRead) return s;
  if constexpr (IsClosed<V>) {
    if (!V::IsDeclared(v)) {
      in = at_entry;
      state.budget += kNode;  // no node is made
      return Step::kNotMine;
    }
  }
  size_t before = m.size();
  m.insert_or_assign(std::move(k), std::move(v));
  if (m.size() == before) state.budget += kNode;  // replaced: no node was made
  return Step::kRead;
}

}  // namespace codec
}  // namespace reedrpc::proto
