// The building blocks of generated message code: one codec per field type
// (its wire type, size, writer and reader), the field-level helpers for
// singular, optional, repeated, map and oneof fields, the check of required
// fields, the tables behind the enum helpers, and the decoding loop's
// treatment of fields a message does not recognise. Every decoding rule lives
// here, so generated files only name fields and call these.
//
// Encoding is two passes: EncodedSize() adds up the bytes, then Write() fills
// a buffer of exactly that size through a raw pointer. A writer returns
// nullptr when a string is not well-formed UTF-8, and the caller drops what
// was written. Decoding reads through a ByteReader, so it never reads outside
// the bytes it was given; nesting is bounded by kMaxMessageDepth, and what
// one decoding may allocate by a budget in proportion to its input.
#pragma once

#include <atomic>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>  // generated defaults name infinity and NaN
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rpc/base/byte_reader.h"
#include "rpc/proto/message.h"
#include "rpc/proto/wire.h"

namespace reedrpc::proto {

// How many messages may be nested inside the one being decoded (a map entry
// counts as one). Deeper input is refused as malformed, so a hostile peer
// cannot exhaust the stack through a message that holds itself.
inline constexpr int kMaxMessageDepth = 100;

// What one decoding carries from message to message: how deep it is, and how
// many more bytes it may create. The budget is charged for the objects the
// input makes the decoder create (list elements and the lists' growth,
// messages of message fields, map entries); past it the input is refused as
// malformed, so a few bytes on the wire cannot stand for hundreds in memory.
// Bytes copied out of the input (string contents, unrecognised fields) are
// bounded by the input itself and not charged.
struct DecodeState {
  int depth = 0;
  size_t budget = 0;

  // Takes `bytes` from the budget; false, taking nothing, if too few remain.
  bool Charge(size_t bytes) {
    if (bytes > budget) return false;
    budget -= bytes;
    return true;
  }
};

// A message-typed field: absent or one owned message. Copies are deep, so
// messages stay plain values; the pointee may be of an incomplete type where
// the field is declared, which lets a message hold itself.
template <class T>
class Box {
 public:
  Box() = default;
  Box(const Box& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  const T* get() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  // The message, made empty first if the field was absent.
  T& Mutable() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// The encoded size of a message as its last size pass found it, so that
// the writing pass that follows need not add it up again. Copies start
// empty; relaxed atomics keep two threads that encode one message at once
// (each finds the same sizes) free of a data race.
class CachedSize {
 public:
  CachedSize() = default;
  CachedSize(const CachedSize&) noexcept {}
  CachedSize& operator=(const CachedSize&) noexcept { return *this; }
  size_t get() const { return v_.load(std::memory_order_relaxed); }
  void set(size_t n) const { v_.store(n, std::memory_order_relaxed); }

 private:
  mutable std::atomic<size_t> v_{0};
};

// The wire form of a message, or of an absent one (zero bytes).
struct Encoded {
  std::string bytes;
  std::optional<ProtoError> error;
};
Encoded Encode(const Message* m);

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
// Merges the body of a message or group one level below the current one,
// refused past kMaxMessageDepth.
template <class M>
std::optional<ProtoError> MergeNested(std::span<const uint8_t> body, M& m, DecodeState& state) {
  if (state.depth >= kMaxMessageDepth) return ProtoError::WireFormat();
  ByteReader inner(body);
  ++state.depth;
  std::optional<ProtoError> e = m.MergeWire(inner, state);
  --state.depth;
  return e;
}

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
// `unknown` receives the undeclared numbers of a packed closed enum, each
// as a varint field of its own holding the whole varint read.
template <class C>
Step ReadRepeated(ByteReader& in, const Key& key, std::vector<typename C::Type>& v,
                  DecodeState& state, [[maybe_unused]] std::string& unknown) {
  if constexpr (C::kPackable) {
    if (key.wire_type == 2) {  // packed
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
          continue;
        }
        typename C::Type value{};  // not v.back(): vector<bool> hands out proxies
        if (C::Read(packed, value)) return Step::kWireFormat;
        if (!RoomForOne(v, state)) return Step::kWireFormat;
        v.push_back(value);
      }
      return Step::kRead;
    }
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
  while (!entry.empty()) {
    Key field;
    if (!ReadKey(entry, field)) return Step::kWireFormat;
    Step s = Step::kNotMine;
    if (field.field_number == 1 && field.wire_type == K::kWire) {
      s = StepOf(K::Read(entry, k));
    } else if (field.field_number == 2 && field.wire_type == V::kWire) {
      if constexpr (kIsMessage<V>) {
        ++state.depth;  // the entry is a level of its own
        s = StepOf(V::Read(entry, v, state));
        --state.depth;
      } else {
        s = StepOf(V::Read(entry, v));
      }
    }
    if (s == Step::kNotMine) {
      std::span<const uint8_t> skipped;
      if (field.wire_type == 4 || !SkipValue(entry, field, skipped)) return Step::kWireFormat;
    } else if (s != Step::kRead) {
      return s;
    }
  }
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

// ---- Required fields (proto2) ---------------------------------------------------
// A message whose closure holds required fields has MissingRequired(): the
// full name of the first required field not set in it or in any message it
// holds, or nullptr. Other messages carry no check and cost nothing here.

template <class M>
concept ChecksRequired = requires(const M& m) {
  { m.MissingRequired() } -> std::same_as<const char*>;
};

template <class T>
const char* MissingIn(const T& v);
template <class M>
const char* MissingIn(const Box<M>& v);
template <class T>
const char* MissingIn(const std::vector<T>& v);
template <class K, class V>
const char* MissingIn(const std::map<K, V>& v);
template <class... T>
const char* MissingIn(const std::variant<T...>& v);

// What a field holds: a message, or messages in a Box, list, map or oneof.
template <class T>
const char* MissingIn(const T& v) {
  if constexpr (ChecksRequired<T>) {
    return v.MissingRequired();
  } else {
    return nullptr;
  }
}
template <class M>
const char* MissingIn(const Box<M>& v) {
  return v ? MissingIn(*v) : nullptr;
}
template <class T>
const char* MissingIn(const std::vector<T>& v) {
  for (const T& e : v) {
    if (const char* missing = MissingIn(e)) return missing;
  }
  return nullptr;
}
template <class K, class V>
const char* MissingIn(const std::map<K, V>& v) {
  for (const auto& e : v) {
    if (const char* missing = MissingIn(e.second)) return missing;
  }
  return nullptr;
}
template <class... T>
const char* MissingIn(const std::variant<T...>& v) {
  return std::visit([](const auto& e) { return MissingIn(e); }, v);
}

template <class M>
std::optional<ProtoError> CheckRequired(const M& m) {
  if constexpr (ChecksRequired<M>) {
    if (const char* missing = m.MissingRequired()) return ProtoError::RequiredField(missing);
  }
  return std::nullopt;
}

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

// What one decoding may create: a floor, so that no small message is ever
// refused, and 32 bytes for each byte of input. Real data needs at most
// half of that, and the whole of it only just after a list has doubled:
// one-byte varints packed into int64 make 8 bytes each (16 with the
// doubling's spare room); an empty string in a list is 2 bytes on the wire
// and 32 in memory (16, or 32); a one-letter message of one string field is
// 5 bytes and 80 (16, or 32). Lists of empty messages go far beyond: 2
// bytes each for the 688 of a message of twenty strings. Elements that set
// few of many fields come between, and are refused when they average less
// than one byte on the wire for 32 of the message (16 just after a
// doubling). What a decoding holds stays within about 1.5 times its
// budget: a list that moves to its doubled room holds the old one as well.
inline constexpr size_t kDecodeBudgetFloor = size_t{1} << 20;
inline constexpr size_t kDecodeBudgetPerInputByte = 32;

inline size_t DecodeBudget(size_t input_size) {
  constexpr size_t kMaxInput = (SIZE_MAX - kDecodeBudgetFloor) / kDecodeBudgetPerInputByte;
  if (input_size > kMaxInput) return SIZE_MAX;
  return kDecodeBudgetFloor + kDecodeBudgetPerInputByte * input_size;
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
