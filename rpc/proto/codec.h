// The building blocks of generated message code: one codec per field type
// (its wire type, size, writer and reader), the field-level helpers for
// singular, optional, repeated, map and oneof fields, the check of required
// fields, the tables behind the enum helpers, and the decoding loop's
// treatment of fields a message does not recognise. Every decoding rule lives
// in this header and the parts it includes, so generated files only name
// fields and call these; this is the one runtime header they include.
//
// Encoding is two passes: EncodedSize() adds up the bytes, then Write() fills
// a buffer of exactly that size through a raw pointer. A writer returns
// nullptr when a string is not well-formed UTF-8, and the caller drops what
// was written. Decoding reads through a ByteReader, so it never reads outside
// the bytes it was given; nesting is bounded by kMaxMessageDepth, and what
// one decoding may allocate by a budget in proportion to its input.
//
// The parts, by role:
//   decode_state.h     nesting depth and allocation budget of one decoding
//   message_members.h  Box (a message field) and CachedSize
//   field_codecs.h     one codec per field type, and the primitive forms
//   field_helpers.h    singular, optional, message and oneof fields
//   repeated_fields.h  repeated and map fields
//   required_fields.h  the check of proto2's required fields
// Here: the enum tables, and the drivers of encoding and decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>  // generated defaults name infinity and NaN
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rpc/base/byte_reader.h"
#include "rpc/proto/decode_state.h"
#include "rpc/proto/field_codecs.h"
#include "rpc/proto/field_helpers.h"
#include "rpc/proto/message.h"
#include "rpc/proto/message_members.h"
#include "rpc/proto/repeated_fields.h"
#include "rpc/proto/required_fields.h"
#include "rpc/proto/wire.h"

namespace reedrpc::proto {

// The wire form of a message, or of an absent one (zero bytes).
struct Encoded {
  std::string bytes;
  std::optional<ProtoError> error;
};
Encoded Encode(const Message* m);

namespace codec {

// ---- Enum helpers ------------------------------------------------------------
// The table behind <Enum>_Name, _Parse and _IsValid: sorted by number,
// aliases of one number in the order declared.

struct EnumValueName {
  int32_t number;
  std::string_view name;
};
// The first name of `number`, or "" when it is not declared.
std::string_view EnumName(std::span<const EnumValueName> values, int32_t number);
bool EnumNumber(std::span<const EnumValueName> values, std::string_view name, int32_t& number);
bool EnumIsValid(std::span<const EnumValueName> values, int32_t number);

// The encoding driver for generated EncodeTo: sizes, writes, and on invalid
// UTF-8 leaves `out` as it was. A message that misses a required field is
// not encoded either, since its reader would refuse it.
template <class M>
std::optional<ProtoError> EncodeMessage(const M& m, std::string& out) {
  if (auto e = CheckRequired(m)) return e;
  size_t start = out.size();
  size_t n = m.EncodedSize();
  out.resize(start + n);
  uint8_t* p = reinterpret_cast<uint8_t*>(out.data()) + start;
  if (m.Write(p) == nullptr) {
    out.resize(start);
    return ProtoError::InvalidUtf8();
  }
  return std::nullopt;
}

// The decoding driver for generated DecodeFrom: empties, merges, then checks
// the required fields, as libprotobuf does once the whole message is read.
template <class M>
std::optional<ProtoError> DecodeMessage(M& m, std::span<const uint8_t> bytes) {
  m.Reset();
  ByteReader in(bytes);
  DecodeState state{.depth = 0, .budget = DecodeBudget(bytes.size())};
  if (auto e = m.MergeWire(in, state)) return e;
  return CheckRequired(m);
}

}  // namespace codec
}  // namespace reedrpc::proto
