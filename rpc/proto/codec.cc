#include "rpc/proto/codec.h"

namespace reedrpc::proto {

Encoded Encode(const Message* m) {
  Encoded e;
  e.error = Encode(m, e.bytes);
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
  std::span<const uint8_t> value;
  if (!SkipValue(in, key, value)) return ProtoError::WireFormat();
  AppendUnknownField(unknown, key, value);
  return std::nullopt;
}

}  // namespace codec
}  // namespace reedrpc::proto
