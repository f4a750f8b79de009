// The limits of one decoding: how deep messages may nest, and how many bytes
// the input may make the decoder create. Every reader that descends into a
// message, or grows a list or a map, checks its step against these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "rpc/base/byte_reader.h"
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

namespace codec {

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

}  // namespace codec
}  // namespace reedrpc::proto
