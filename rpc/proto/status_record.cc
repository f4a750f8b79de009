// The rich-status record, read field by field and printed on one line. Its
// two small messages are read by hand rather than through generated classes,
// which the runtime's own layers do not link.
#include "rpc/proto/status_record.h"

#include <utility>

#include "rpc/base/byte_reader.h"
#include "rpc/base/quote.h"
#include "rpc/proto/field_codecs.h"
#include "rpc/proto/wire.h"

namespace reedrpc::proto {
namespace {

using codec::ReadDelimited;

// Empty bytes give an empty AnyRecord, not a failure. When a field occurs twice, the later value
// replaces the earlier one.
std::optional<AnyRecord> DecodeAny(std::span<const uint8_t> bytes) {
  AnyRecord any;
  ByteReader in(bytes);
  while (!in.empty()) {
    Key key;
    if (!ReadKey(in, key) || key.wire_type == 4) return std::nullopt;
    std::span<const uint8_t> value;
    // A known field number in another wire type falls through to SkipValue, like an unknown field.
    if ((key.field_number == 1 || key.field_number == 2) && key.wire_type == 2) {
      if (!ReadDelimited(in, value)) return std::nullopt;
      if (key.field_number == 1) {
        // Only `type_url` is a string and must be UTF-8; `value` is of type bytes and is taken as
        // it comes.
        if (!IsValidUtf8(AsText(value))) return std::nullopt;
        any.type_url.assign(AsText(value));
      } else {
        any.value.assign(AsText(value));
      }
    } else if (!SkipValue(in, key, value)) {
      return std::nullopt;
    }
  }
  return any;
}

// One field of the record, its key just read; false when it is malformed.
bool ReadRecordField(ByteReader& in, const Key& key, StatusRecord& record) {
  std::span<const uint8_t> value;
  if (key.field_number == 1 && key.wire_type == 0) {
    uint64_t v;
    if (!in.ReadVarint(v)) return false;
    // An int32 may arrive sign-extended to 64 bits. Keeping the low 32 bits reads both forms
    // alike: 0xffffffff and 0xffffffffffffffff each give -1.
    record.code = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
  }
  if (key.field_number == 2 && key.wire_type == 2) {
    if (!ReadDelimited(in, value) || !IsValidUtf8(AsText(value))) return false;
    record.message.assign(AsText(value));
    return true;
  }
  if (key.field_number == 3 && key.wire_type == 2) {
    if (!ReadDelimited(in, value)) return false;
    // One malformed detail refuses the whole record; good ones are appended in the order they
    // arrive.
    std::optional<AnyRecord> any = DecodeAny(value);
    if (!any) return false;
    record.details.push_back(std::move(*any));
    return true;
  }
  return SkipValue(in, key, value);
}

}  // namespace

std::optional<StatusRecord> DecodeStatusRecord(std::span<const uint8_t> bytes) {
  StatusRecord record;
  ByteReader in(bytes);
  while (!in.empty()) {
    Key key;
    // An end-group key outside a group is malformed. Empty input never enters the loop and yields
    // the default record, with code 0.
    if (!ReadKey(in, key) || key.wire_type == 4) return std::nullopt;
    if (!ReadRecordField(in, key, record)) return std::nullopt;
  }
  return record;
}

std::string StatusRecordText(const StatusRecord& record) {
  std::string out;
  // Puts a space before every part but the first, so fields left out leave no stray gaps.
  auto add = [&out](const std::string& part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  if (record.code != 0) add("code:" + std::to_string(record.code));
  if (!record.message.empty()) add("message:" + Quote(record.message));
  // A detail is printed even when both its fields are empty, as "details:{}", so the number of
  // details stays visible.
  for (const auto& d : record.details) {
    std::string inner;
    if (!d.type_url.empty()) inner += "type_url:" + Quote(d.type_url);
    if (!d.value.empty())
      inner += (inner.empty() ? "" : " ") + std::string("value:") + Quote(d.value);
    add("details:{" + inner + "}");
  }
  return out;
}

}  // namespace reedrpc::proto
