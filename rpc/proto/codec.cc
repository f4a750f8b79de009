/*
 * Holds the codec's non-template parts: encoding into a fresh string, the step after a field's
 * reader, and enum table lookups. Lookups by number share one binary search; lookups by name scan.
 */
#include "rpc/proto/codec.h"

#include <algorithm>

namespace reedrpc::proto {

Encoded Encode(const Message* m) {
  Encoded e;
  e.error = Encode(m, e.bytes);
  // Keeps the result empty on error even if an EncodeTo left partial output.
  if (e.error) e.bytes.clear();
  return e;
}

namespace codec {

std::optional<ProtoError> AfterField(Step step, ByteReader& in, const Key& key,
                                     std::string& unknown) {
  switch (step) {
    case Step::kRead:
      return std::nullopt;
    case Step::kWireFormat:
      return ProtoError::WireFormat();
    case Step::kInvalidUtf8:
      return ProtoError::InvalidUtf8();
    case Step::kNotMine:
      break;
  }
  // An end of group here closes nothing that is open.
  if (key.wire_type == static_cast<uint8_t>(WireType::kEndGroup)) return ProtoError::WireFormat();
  // Single-value readers return kNotMine before consuming the value, so `in` still stands at it.
  std::span<const uint8_t> value;
  if (!SkipValue(in, key, value)) return ProtoError::WireFormat();
  AppendUnknownField(unknown, key, value);
  return std::nullopt;
}

namespace {

const EnumValueName* FirstOf(std::span<const EnumValueName> values, int32_t number) {
  // Needs the table sorted by number. With 0 A, 1 B, 1 C, looking up 1 lands on B, the first
  // alias; 2 reaches the end and gives nullptr.
  auto it = std::lower_bound(values.begin(), values.end(), number,
                             [](const EnumValueName& v, int32_t n) { return v.number < n; });
  return it != values.end() && it->number == number ? &*it : nullptr;
}

}  // namespace

std::string_view EnumName(std::span<const EnumValueName> values, int32_t number) {
  const EnumValueName* v = FirstOf(values, number);
  return v ? v->name : std::string_view();
}

bool EnumNumber(std::span<const EnumValueName> values, std::string_view name, int32_t& number) {
  // The order is by number, not name, so no binary search here.
  for (const EnumValueName& v : values) {
    if (v.name == name) {
      number = v.number;
      return true;
    }
  }
  // `number` keeps its old value when the name is unknown.
  return false;
}

bool EnumIsValid(std::span<const EnumValueName> values, int32_t number) {
  return FirstOf(values, number) != nullptr;
}

}  // namespace codec
}  // namespace reedrpc::proto
