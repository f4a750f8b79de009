// The interface every message type offers to the call layer: encode itself,
// decode into itself. Messages are not thread-safe; one call owns each.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "rpc/proto/wire.h"

namespace reedrpc::proto {

class Message {
 public:
  virtual ~Message() = default;
  // Appends the wire form to `out`; on error appends nothing.
  virtual std::optional<ProtoError> EncodeTo(std::string& out) const = 0;
  // Replaces the content with the decoded bytes. On error the message is left
  // partly filled and must not be used.
  virtual std::optional<ProtoError> DecodeFrom(std::span<const uint8_t> bytes) = 0;
  // Empties every field and drops the unrecognised fields.
  virtual void Reset() = 0;
};

// An absent message (nullptr) encodes to zero bytes.
inline std::optional<ProtoError> Encode(const Message* m, std::string& out) {
  return m == nullptr ? std::nullopt : m->EncodeTo(out);
}

}  // namespace reedrpc::proto
