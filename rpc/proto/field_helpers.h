// The field helpers for fields that hold one value: implicit presence
// (singular), explicit presence (optional), message fields and oneof members;
// their sizes, writers and readers, given the field's key as a number. The
// readers' Step, and what the decoding loop does after each field, are
// defined here and shared with the repeated and map readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "rpc/base/byte_reader.h"
#include "rpc/proto/decode_state.h"
#include "rpc/proto/field_codecs.h"
#include "rpc/proto/message_members.h"
#include "rpc/proto/wire.h"

namespace reedrpc::proto {
namespace codec {

// ---- Field helpers: sizes and writers ----------------------------------------
// `tag` is the key as a number (field number * 8 + wire type).

// Implicit presence: the default value is not written.
template <class C>
size_t SizeSingular(uint32_t tag, const typename C::Type& v) {
  return C::IsDefault(v) ? 0 : VarintSize(tag) + C::Size(v);
}
template <class C>
uint8_t* WriteSingular(uint8_t* p, uint32_t tag, const typename C::Type& v) {
  if (C::IsDefault(v)) return p;
  return C::Write(WriteVarint(p, tag), v);
}

// Explicit presence: written whenever set, even to the default.
template <class C>
size_t SizeOptional(uint32_t tag, const std::optional<typename C::Type>& v) {
  return v ? VarintSize(tag) + C::Size(*v) : 0;
}
template <class C>
uint8_t* WriteOptional(uint8_t* p, uint32_t tag, const std::optional<typename C::Type>& v) {
  return v ? C::Write(WriteVarint(p, tag), *v) : p;
}
// A message or group field, C being Msg<M> or Group<M, N>.
template <class C>
size_t SizeMessage(uint32_t tag, const Box<typename C::Type>& v) {
  return v ? VarintSize(tag) + C::Size(*v) : 0;
}
template <class C>
uint8_t* WriteMessage(uint8_t* p, uint32_t tag, const Box<typename C::Type>& v) {
  return v ? C::Write(WriteVarint(p, tag), *v) : p;
}

// Oneof member I of a variant whose index 0 is std::monostate. Message
// members are held in a Box.
template <class C, size_t I, class Variant>
size_t SizeOneof(uint32_t tag, const Variant& v) {
  if (v.index() != I) return 0;
  if constexpr (kIsMessage<C>) {
    return VarintSize(tag) + C::Size(*std::get<I>(v));
  } else {
    return VarintSize(tag) + C::Size(std::get<I>(v));
  }
}
template <class C, size_t I, class Variant>
uint8_t* WriteOneof(uint8_t* p, uint32_t tag, const Variant& v) {
  if (v.index() != I) return p;
  if constexpr (kIsMessage<C>) {
    return C::Write(WriteVarint(p, tag), *std::get<I>(v));
  } else {
    return C::Write(WriteVarint(p, tag), std::get<I>(v));
  }
}

// ---- Field helpers: readers ----------------------------------------------------
// Each returns what became of the field just keyed: read, not this field's
// form (the caller keeps it as unrecognised), or an error. An undeclared
// number of a closed enum is not the field's either, as libprotobuf has it.

enum class Step : uint8_t { kRead, kNotMine, kWireFormat, kInvalidUtf8 };

inline Step StepOf(const std::optional<ProtoError>& e) {
  if (!e) return Step::kRead;
  return e->kind() == ProtoError::Kind::kInvalidUtf8 ? Step::kInvalidUtf8 : Step::kWireFormat;
}

template <class C>
Step ReadSingular(ByteReader& in, const Key& key, typename C::Type& v) {
  if (key.wire_type != C::kWire) return Step::kNotMine;
  return StepOf(C::Read(in, v));
}
template <class C>
Step ReadOptional(ByteReader& in, const Key& key, std::optional<typename C::Type>& v) {
  if (key.wire_type != C::kWire) return Step::kNotMine;
  if constexpr (IsClosed<C>) {
    if (!C::NextIsDeclared(in)) return Step::kNotMine;
  }
  typename C::Type value{};
  Step s = StepOf(C::Read(in, value));
  if (s == Step::kRead) v = std::move(value);
  return s;
}
// The message of a Box that is about to be created, charged to the budget.
template <class M>
bool ChargeBox(const Box<M>& v, DecodeState& state) {
  return v.has_value() || state.Charge(sizeof(M));
}
template <class C>
Step ReadMessage(ByteReader& in, const Key& key, Box<typename C::Type>& v, DecodeState& state) {
  if (key.wire_type != C::kWire) return Step::kNotMine;
  if (!ChargeBox(v, state)) return Step::kWireFormat;
  return StepOf(C::Read(in, v.Mutable(), state));
}

// Member I of a oneof: switching members starts from the default; a message
// member met again merges.
template <class C, size_t I, class Variant>
Step ReadOneof(ByteReader& in, const Key& key, Variant& v, DecodeState& state) {
  if (key.wire_type != C::kWire) return Step::kNotMine;
  if constexpr (IsClosed<C>) {
    if (!C::NextIsDeclared(in)) return Step::kNotMine;
  }
  if (v.index() != I) v.template emplace<I>();
  if constexpr (kIsMessage<C>) {
    auto& box = std::get<I>(v);
    if (!ChargeBox(box, state)) return Step::kWireFormat;
    return StepOf(C::Read(in, box.Mutable(), state));
  } else {
    return StepOf(C::Read(in, std::get<I>(v)));
  }
}

// What the decoding loop does with a field after the switch: nothing when it
// was read; the error; or, for a field the message does not declare in this
// form, skip it and keep it among the unrecognised fields.
std::optional<ProtoError> AfterField(Step step, ByteReader& in, const Key& key,
                                     std::string& unknown);

}  // namespace codec
}  // namespace reedrpc::proto
