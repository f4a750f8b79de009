// Call metadata: the caller's own header fields on a request, and the
// header fields and trailers of a response, as a caller sees them.
//
// A key ending in "-bin" carries bytes: they travel base64-encoded (sent
// without padding) and reach the caller decoded. Every other value is
// printable ASCII.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/hpack/header_field.h"

namespace reedrpc {

struct MetadataEntry {
  std::string key;
  std::string value;
  friend bool operator==(const MetadataEntry&, const MetadataEntry&) = default;
};
using Metadata = std::vector<MetadataEntry>;

// The first value under `key`, or nullptr.
const std::string* FindMetadata(const Metadata& m, std::string_view key);

// What a response carried besides its message: the fields of its first
// header block (`headers`) and of the block that ended it (`trailers`),
// in their order, without pseudo-header fields, "content-type" and the
// protocol's own "grpc-" fields. A response that is all trailers has no
// headers. Filled on success and on failure alike, with what arrived.
struct ResponseMetadata {
  Metadata headers;
  Metadata trailers;
};

namespace call {

// Lower-cases the key of a request entry and checks both parts. The reason
// when the entry cannot be sent: a key that is empty, has a character other
// than 0-9, a-z, '-', '_' and '.', or is one the runtime writes itself (a
// pseudo-header, "te", "content-type", "user-agent", any "grpc-" key) or
// HTTP/2 forbids; a plain value with a byte outside printable ASCII.
std::optional<std::string> CheckRequestEntry(MetadataEntry& entry);

// The entry as the field that goes on the wire.
hpack::HeaderField ToHeaderField(const MetadataEntry& entry);

// Appends to `out` the caller's part of a received header block; "-bin"
// values decoded (the block's checks have passed, so they decode).
void AppendReceived(const hpack::HeaderList& block, Metadata& out);

}  // namespace call
}  // namespace reedrpc
