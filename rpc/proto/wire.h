// The Protocol Buffers binary form: varints, keys, skipping fields of every
// wire type (groups included), the UTF-8 rule for strings, and the errors
// that encoding and decoding can report.
//
// Nothing here allocates beyond the output strings it is given; decoding reads
// only inside the span it is handed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rpc/base/byte_reader.h"

namespace reedrpc::proto {

enum class WireType : uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// How deep groups may nest below the group that is being skipped.
inline constexpr int kMaxGroupNesting = 10000;

class ProtoError {
 public:
  enum class Kind { kInvalidUtf8, kWireFormat, kRequiredField };
  static ProtoError InvalidUtf8() { return ProtoError(Kind::kInvalidUtf8, {}); }
  static ProtoError WireFormat() { return ProtoError(Kind::kWireFormat, {}); }
  // A required field is not set; `full_name` (the field's full proto name)
  // must outlive the error: generated code passes a string literal.
  static ProtoError RequiredField(std::string_view full_name) {
    return ProtoError(Kind::kRequiredField, full_name);
  }

  Kind kind() const { return kind_; }
  // The required field that is not set; empty for the other kinds.
  std::string_view field() const { return field_; }
  // "string field contains invalid UTF-8",
  // "proto: cannot parse invalid wire-format data", or
  // "proto: required field \"<full.field.name>\" not set".
  std::string text() const;

  friend bool operator==(const ProtoError&, const ProtoError&) = default;

 private:
  ProtoError(Kind kind, std::string_view field) : kind_(kind), field_(field) {}
  Kind kind_;
  std::string_view field_;
};

// Well-formed UTF-8 as RFC 3629 defines it; NUL and every ASCII byte allowed.
bool IsValidUtf8(std::string_view text);

void AppendVarint(std::string& out, uint64_t value);

// Key: field number and wire type. Fails on a bad varint, field number 0 and
// keys of 2^32 or more.
struct Key {
  uint32_t field_number;
  uint8_t wire_type;
};
bool ReadKey(ByteReader& in, Key& key);

// Skips the value of a field whose key has just been read; on success `value`
// is the value's bytes exactly as received (for a group, up to and including
// its end-group key). Wire types 4, 6 and 7 fail.
bool SkipValue(ByteReader& in, const Key& key, std::span<const uint8_t>& value);

// Reads the body of a group whose start key (number `field_number`) has just
// been read: `body` is everything up to its end-group key, which is consumed.
bool ReadGroupBody(ByteReader& in, uint32_t field_number, std::span<const uint8_t>& body);

// Appends an unrecognised field as it is kept: the key in shortest form, then
// the value bytes unchanged.
void AppendUnknownField(std::string& out, const Key& key, std::span<const uint8_t> value);

// Decodes a message made only of singular string fields numbered 1..N:
// `fields[i]` receives field i+1. The caller clears the message first. Every
// other field (an undeclared number, or a declared one with a wire type other
// than 2) is skipped and appended to `unknown`.
std::optional<ProtoError> DecodeStringFields(std::span<const uint8_t> bytes,
                                             std::span<std::string* const> fields,
                                             std::string& unknown);

}  // namespace reedrpc::proto
