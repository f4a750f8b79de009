#include "rpc/proto/wire.h"

#include <cstring>
#include <vector>

#include "rpc/proto/field_codecs.h"
#include "rpc/proto/field_helpers.h"

namespace reedrpc::proto {

std::string ProtoError::text() const {
  switch (kind_) {
    case Kind::kInvalidUtf8:
      return "string field contains invalid UTF-8";
    case Kind::kRequiredField:
      return "proto: required field \"" + std::string(field_) + "\" not set";
    case Kind::kWireFormat:
      break;
  }
  // One ordinary space after "proto:" in this build.
  return "proto: cannot parse invalid wire-format data";
}

namespace {

// What a lead byte asks of the bytes that follow it: how many the sequence
// has in all (0 when the byte leads none), and the range of the first one,
// which keeps out overlong forms, surrogates and anything above U+10FFFF.
struct Lead {
  uint8_t len, lo, hi;
};

constexpr Lead LeadOf(uint8_t c) {
  if (c >= 0xc2 && c <= 0xdf) return {2, 0x80, 0xbf};
  if (c == 0xe0) return {3, 0xa0, 0xbf};  // no overlong forms
  if (c == 0xed) return {3, 0x80, 0x9f};  // no surrogates
  if (c >= 0xe1 && c <= 0xef) return {3, 0x80, 0xbf};
  if (c == 0xf0) return {4, 0x90, 0xbf};  // no overlong forms
  if (c == 0xf4) return {4, 0x80, 0x8f};  // nothing above U+10FFFF
  if (c >= 0xf1 && c <= 0xf3) return {4, 0x80, 0xbf};
  return {0, 0, 0};  // 80-C1 as a lead byte, F5-FF
}

// The length of the sequence at `s`, whose lead byte is 80-FF and of which
// `left` bytes are there, or 0 when it is not well-formed.
size_t SequenceLength(const uint8_t* s, size_t left) {
  Lead lead = LeadOf(s[0]);
  if (lead.len == 0 || left < lead.len) return 0;
  if (s[1] < lead.lo || s[1] > lead.hi) return 0;
  // Written out, not looped: the compiler then gives each kind of lead byte
  // checks of its own, where a loop measured about a quarter slower on text
  // that is not ASCII.
  if (lead.len > 2 && (s[2] & 0xc0) != 0x80) return 0;
  if (lead.len > 3 && (s[3] & 0xc0) != 0x80) return 0;
  return lead.len;
}

bool IsAsciiWord(const uint8_t* s) {
  uint64_t word;
  std::memcpy(&word, s, 8);
  return (word & 0x8080808080808080ull) == 0;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8 && IsAsciiWord(s + i)) {  // runs of ASCII go eight bytes at a time
      i += 8;
    } else if (s[i] < 0x80) {
      ++i;
    } else if (size_t len = SequenceLength(s + i, n - i)) {
      i += len;
    } else {
      return false;
    }
  }
  return true;
}

void AppendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

bool ReadKey(ByteReader& in, Key& key) {
  uint64_t raw;
  if (!in.ReadVarint(raw)) return false;
  if (raw < 8 || raw > 0xffffffffu) return false;
  key.field_number = static_cast<uint32_t>(raw >> 3);
  key.wire_type = static_cast<uint8_t>(raw & 7);
  return true;
}

namespace {

// Skips one non-group value of the given wire type.
bool SkipScalar(ByteReader& in, uint8_t wire_type) {
  uint64_t v;
  switch (static_cast<WireType>(wire_type)) {
    case WireType::kVarint:
      return in.ReadVarint(v);
    case WireType::kFixed64:
      return in.Skip(8);
    case WireType::kLengthDelimited:
      return in.ReadVarint(v) && v <= in.remaining() && in.Skip(static_cast<size_t>(v));
    case WireType::kFixed32:
      return in.Skip(4);
    default:
      return false;
  }
}

// Skips the body of a group opened under `field_number`, up to and including
// its end-group key, whose position `end_key` receives. Iterative, so deep
// nesting costs heap, not stack.
bool SkipGroup(ByteReader& in, uint32_t field_number, size_t& end_key) {
  std::vector<uint32_t> open = {field_number};
  while (!open.empty()) {
    end_key = in.position();
    Key key;
    if (!ReadKey(in, key)) return false;
    if (key.wire_type == static_cast<uint8_t>(WireType::kEndGroup)) {
      if (key.field_number != open.back()) return false;
      open.pop_back();
    } else if (key.wire_type == static_cast<uint8_t>(WireType::kStartGroup)) {
      if (open.size() > static_cast<size_t>(kMaxGroupNesting)) return false;
      open.push_back(key.field_number);
    } else if (!SkipScalar(in, key.wire_type)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool SkipValue(ByteReader& in, const Key& key, std::span<const uint8_t>& value) {
  size_t start = in.position();
  auto whole = in.rest();
  size_t end_key;
  bool ok = key.wire_type == static_cast<uint8_t>(WireType::kStartGroup)
                ? SkipGroup(in, key.field_number, end_key)
                : SkipScalar(in, key.wire_type);
  if (!ok) return false;
  value = whole.first(in.position() - start);
  return true;
}

bool ReadGroupBody(ByteReader& in, uint32_t field_number, std::span<const uint8_t>& body) {
  size_t start = in.position();
  auto whole = in.rest();
  size_t end_key;
  if (!SkipGroup(in, field_number, end_key)) return false;
  body = whole.first(end_key - start);
  return true;
}

void AppendUnknownField(std::string& out, const Key& key, std::span<const uint8_t> value) {
  AppendVarint(out, (static_cast<uint64_t>(key.field_number) << 3) | key.wire_type);
  out.append(AsText(value));
}

std::optional<ProtoError> DecodeStringFields(std::span<const uint8_t> bytes,
                                             std::span<std::string* const> fields,
                                             std::string& unknown) {
  ByteReader in(bytes);
  while (!in.empty()) {
    Key key;
    if (!ReadKey(in, key)) return ProtoError::WireFormat();
    codec::Step step = codec::Step::kNotMine;
    if (key.field_number >= 1 && key.field_number <= fields.size()) {
      step = codec::ReadSingular<codec::String>(in, key, *fields[key.field_number - 1]);
    }
    if (step != codec::Step::kRead) {
      if (auto e = codec::AfterField(step, in, key, unknown)) return e;
    }
  }
  return std::nullopt;
}

}  // namespace reedrpc::proto
