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

bool IsValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Runs of ASCII go eight bytes at a time.
    if (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;  // no overlong forms
      if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;  // no overlong forms
      if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
    } else {
      return false;  // 80-C1 as a lead byte, F5-FF
    }
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
    }
    i += len;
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
