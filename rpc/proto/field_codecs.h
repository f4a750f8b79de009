// One codec per field type: its wire type, its size, its writer and its
// reader, for scalars, enums (open and closed), strings and bytes, messages
// and groups; and below them the primitive varint, fixed-width and
// length-delimited forms they are made of. A codec knows a value, not a
// field: the keys, presence and containers are the field helpers' part.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rpc/base/byte_reader.h"
#include "rpc/proto/decode_state.h"
#include "rpc/proto/wire.h"

namespace reedrpc::proto {
namespace codec {

// ---- Primitive sizes and writers -------------------------------------------

constexpr size_t VarintSize(uint64_t v) {
  return (static_cast<size_t>(std::bit_width(v | 1)) + 6) / 7;
}

inline uint8_t* WriteVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}
inline uint8_t* WriteFixed32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  return p;
}
inline uint8_t* WriteFixed64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  return p;
}
inline uint8_t* WriteRaw(uint8_t* p, std::string_view bytes) {
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

inline bool ReadFixed32(ByteReader& in, uint32_t& out) {
  std::span<const uint8_t> b;
  if (!in.ReadBytes(4, b)) return false;
  out = 0;
  for (int i = 3; i >= 0; --i) out = (out << 8) | b[i];
  return true;
}
inline bool ReadFixed64(ByteReader& in, uint64_t& out) {
  std::span<const uint8_t> b;
  if (!in.ReadBytes(8, b)) return false;
  out = 0;
  for (int i = 7; i >= 0; --i) out = (out << 8) | b[i];
  return true;
}
// A length followed by that many bytes.
inline bool ReadDelimited(ByteReader& in, std::span<const uint8_t>& out) {
  uint64_t len;
  return in.ReadVarint(len) && len <= in.remaining() && in.ReadBytes(static_cast<size_t>(len), out);
}

constexpr uint32_t ZigZag32(int32_t v) {
  return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}
constexpr uint64_t ZigZag64(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
constexpr int32_t UnZigZag32(uint32_t v) { return static_cast<int32_t>((v >> 1) ^ (~(v & 1) + 1)); }
constexpr int64_t UnZigZag64(uint64_t v) { return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1)); }

// ---- Codecs: one per field type ---------------------------------------------
// Each has Type, kWire, kPackable, IsDefault, Size (of the value alone), Write
// (nullptr on invalid UTF-8) and Read (the error, if any).

template <class T, class Wire, Wire (*To)(T), T (*From)(uint64_t)>
struct VarintCodec {
  using Type = T;
  static constexpr uint8_t kWire = 0;
  static constexpr bool kPackable = true;
  static bool IsDefault(T v) { return v == T{}; }
  static size_t Size(T v) { return VarintSize(static_cast<uint64_t>(To(v))); }
  static size_t WrittenSize(T v) { return Size(v); }
  static uint8_t* Write(uint8_t* p, T v) { return WriteVarint(p, static_cast<uint64_t>(To(v))); }
  static std::optional<ProtoError> Read(ByteReader& in, T& v) {
    uint64_t raw;
    if (!in.ReadVarint(raw)) return ProtoError::WireFormat();
    v = From(raw);
    return std::nullopt;
  }
};

namespace internal {
// int32 and enums are sign-extended to ten bytes when negative.
constexpr uint64_t FromInt32(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
constexpr int32_t ToInt32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
constexpr uint64_t FromInt64(int64_t v) { return static_cast<uint64_t>(v); }
constexpr int64_t ToInt64(uint64_t v) { return static_cast<int64_t>(v); }
constexpr uint64_t FromUint32(uint32_t v) { return v; }
constexpr uint32_t ToUint32(uint64_t v) { return static_cast<uint32_t>(v); }
constexpr uint64_t FromUint64(uint64_t v) { return v; }
constexpr uint64_t ToUint64(uint64_t v) { return v; }
constexpr uint64_t FromSint32(int32_t v) { return ZigZag32(v); }
constexpr int32_t ToSint32(uint64_t v) { return UnZigZag32(static_cast<uint32_t>(v)); }
constexpr uint64_t FromSint64(int64_t v) { return ZigZag64(v); }
constexpr int64_t ToSint64(uint64_t v) { return UnZigZag64(v); }
constexpr uint64_t FromBool(bool v) { return v ? 1 : 0; }
constexpr bool ToBool(uint64_t v) { return v != 0; }
}  // namespace internal

using Int32 = VarintCodec<int32_t, uint64_t, internal::FromInt32, internal::ToInt32>;
using Int64 = VarintCodec<int64_t, uint64_t, internal::FromInt64, internal::ToInt64>;
using Uint32 = VarintCodec<uint32_t, uint64_t, internal::FromUint32, internal::ToUint32>;
using Uint64 = VarintCodec<uint64_t, uint64_t, internal::FromUint64, internal::ToUint64>;
using Sint32 = VarintCodec<int32_t, uint64_t, internal::FromSint32, internal::ToSint32>;
using Sint64 = VarintCodec<int64_t, uint64_t, internal::FromSint64, internal::ToSint64>;
using Bool = VarintCodec<bool, uint64_t, internal::FromBool, internal::ToBool>;

// Open enums (proto3): any number the wire carries is kept in the field.
template <class E>
struct Enum {
  using Type = E;
  static constexpr uint8_t kWire = 0;
  static constexpr bool kPackable = true;
  static bool IsDefault(E v) { return static_cast<int32_t>(v) == 0; }
  static size_t Size(E v) { return Int32::Size(static_cast<int32_t>(v)); }
  static size_t WrittenSize(E v) { return Size(v); }
  static uint8_t* Write(uint8_t* p, E v) { return Int32::Write(p, static_cast<int32_t>(v)); }
  static std::optional<ProtoError> Read(ByteReader& in, E& v) {
    int32_t n;
    if (auto e = Int32::Read(in, n)) return e;
    v = static_cast<E>(n);
    return std::nullopt;
  }
};

// Closed enums (declared in a proto2 file): a number that `kIsValid` does not
// know is not the field's; the readers keep it among the unrecognised fields.
template <class E, bool (*kIsValid)(int32_t)>
struct ClosedEnum : Enum<E> {
  static bool IsDeclared(E v) { return kIsValid(static_cast<int32_t>(v)); }
  // A varint as read: its low 32 bits are the number.
  static bool IsDeclaredRaw(uint64_t raw) { return kIsValid(internal::ToInt32(raw)); }
  // Whether the varint ahead is a declared number, reading nothing. A
  // malformed varint counts as declared, so that reading it fails.
  static bool NextIsDeclared(const ByteReader& in) {
    ByteReader peek = in;
    uint64_t raw;
    return !peek.ReadVarint(raw) || IsDeclaredRaw(raw);
  }
};
template <class C>
concept IsClosed = requires(const ByteReader& in) {
  C::NextIsDeclared(in);
};

// Fixed-width types; floats compare by their bits, so -0.0 is written.
template <class T, class Bits>
struct FixedCodec {
  using Type = T;
  static constexpr uint8_t kWire = sizeof(Bits) == 4 ? 5 : 1;
  static constexpr bool kPackable = true;
  static bool IsDefault(T v) { return std::bit_cast<Bits>(v) == 0; }
  static size_t Size(T) { return sizeof(Bits); }
  static size_t WrittenSize(T) { return sizeof(Bits); }
  static uint8_t* Write(uint8_t* p, T v) {
    if constexpr (sizeof(Bits) == 4) {
      return WriteFixed32(p, std::bit_cast<Bits>(v));
    } else {
      return WriteFixed64(p, std::bit_cast<Bits>(v));
    }
  }
  static std::optional<ProtoError> Read(ByteReader& in, T& v) {
    Bits b;
    bool ok;
    if constexpr (sizeof(Bits) == 4) {
      ok = ReadFixed32(in, b);
    } else {
      ok = ReadFixed64(in, b);
    }
    if (!ok) return ProtoError::WireFormat();
    v = std::bit_cast<T>(b);
    return std::nullopt;
  }
};
using Fixed32 = FixedCodec<uint32_t, uint32_t>;
using Fixed64 = FixedCodec<uint64_t, uint64_t>;
using Sfixed32 = FixedCodec<int32_t, uint32_t>;
using Sfixed64 = FixedCodec<int64_t, uint64_t>;
using Float = FixedCodec<float, uint32_t>;
using Double = FixedCodec<double, uint64_t>;

template <bool kCheckUtf8>
struct TextCodec {
  using Type = std::string;
  static constexpr uint8_t kWire = 2;
  static constexpr bool kPackable = false;
  static bool IsDefault(const std::string& v) { return v.empty(); }
  static size_t Size(const std::string& v) { return VarintSize(v.size()) + v.size(); }
  static size_t WrittenSize(const std::string& v) { return Size(v); }
  static uint8_t* Write(uint8_t* p, const std::string& v) {
    if (kCheckUtf8 && !IsValidUtf8(v)) return nullptr;
    return WriteRaw(WriteVarint(p, v.size()), v);
  }
  static std::optional<ProtoError> Read(ByteReader& in, std::string& v) {
    std::span<const uint8_t> b;
    if (!ReadDelimited(in, b)) return ProtoError::WireFormat();
    if (kCheckUtf8 && !IsValidUtf8(AsText(b))) return ProtoError::InvalidUtf8();
    v.assign(AsText(b));
    return std::nullopt;
  }
};
using String = TextCodec<true>;
using Bytes = TextCodec<false>;
// Strings of proto2 files: their UTF-8 is not checked, as libprotobuf
// leaves it unchecked there.
using Proto2String = TextCodec<false>;

// Messages. Read merges into what the field holds, as the wire rules ask of
// a message field that appears twice. Generated classes provide
// EncodedSize() (which also caches it), CachedEncodedSize(), Write(uint8_t*)
// and MergeWire(ByteReader&, DecodeState&). Size runs in the size pass; the
// writing pass reads what it cached.
template <class M>
struct Msg {
  using Type = M;
  static constexpr uint8_t kWire = 2;
  static constexpr bool kPackable = false;
  static size_t Size(const M& m) {
    size_t n = m.EncodedSize();
    return VarintSize(n) + n;
  }
  static size_t WrittenSize(const M& m) {
    size_t n = m.CachedEncodedSize();
    return VarintSize(n) + n;
  }
  static uint8_t* Write(uint8_t* p, const M& m) {
    return m.Write(WriteVarint(p, m.CachedEncodedSize()));
  }
  static std::optional<ProtoError> Read(ByteReader& in, M& m, DecodeState& state) {
    std::span<const uint8_t> b;
    if (!ReadDelimited(in, b)) return ProtoError::WireFormat();
    return MergeNested(b, m, state);
  }
};

// Groups (proto2): the fields between a start-group key and the end-group
// key of the same number; nested as deep as messages may be.
template <class M, uint32_t kNumber>
struct Group {
  using Type = M;
  static constexpr uint8_t kWire = 3;
  static constexpr bool kPackable = false;
  static constexpr uint32_t kEndTag = kNumber << 3 | 4;
  static size_t Size(const M& m) { return m.EncodedSize() + VarintSize(kEndTag); }
  static size_t WrittenSize(const M& m) { return m.CachedEncodedSize() + VarintSize(kEndTag); }
  static uint8_t* Write(uint8_t* p, const M& m) {
    p = m.Write(p);
    return p ? WriteVarint(p, kEndTag) : nullptr;
  }
  static std::optional<ProtoError> Read(ByteReader& in, M& m, DecodeState& state) {
    std::span<const uint8_t> b;
    if (!ReadGroupBody(in, kNumber, b)) return ProtoError::WireFormat();
    return MergeNested(b, m, state);
  }
};

template <class C>
constexpr bool kIsMessage = false;
template <class M>
constexpr bool kIsMessage<Msg<M>> = true;
template <class M, uint32_t kNumber>
constexpr bool kIsMessage<Group<M, kNumber>> = true;

// A repeated field declared unpacked (proto2 without [packed = true], proto3
// with [packed = false]): written one key per value, read in either form.
template <class C>
struct Unpacked : C {
  static constexpr bool kWritePacked = false;
};
template <class C>
constexpr bool WritesPacked() {
  if constexpr (requires { C::kWritePacked; }) {
    return C::kWritePacked;
  } else {
    return C::kPackable;
  }
}

}  // namespace codec
}  // namespace reedrpc::proto
