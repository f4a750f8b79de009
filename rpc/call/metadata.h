// Call metadata: the caller's own header fields on a request, and the
// header fields and trailers of a response, as a caller sees them.
//
// A key ending in "-bin" carries bytes: they travel base64-encoded (sent
// without padding) and reach the caller decoded. Every other value is
// printable ASCII.
#pragma once

#include <cstddef>
#include <cstdint>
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
// A call keeps at most a bound of entries (ReceiveMetadata in
// rpc/call/call_option.h), headers and trailers together; `truncated` says
// that more arrived, and those past the bound were dropped.
struct ResponseMetadata {
  Metadata headers;
  Metadata trailers;
  bool truncated = false;
};

// How many received entries a call keeps unless its caller says otherwise.
// A header list may hold 500,000 fields of a few bytes, each taking far more
// memory as an entry than the 32 bytes it counts for on the wire.
inline constexpr size_t kDefaultMaxReceivedMetadata = 1024;

namespace call {

// A checked request entry: the key lower-cased, the value still the
// caller's, so that nothing of it is copied before the list's size is known.
struct RequestEntry {
  std::string key;
  std::string_view value;
};

// The largest request header list sent when the peer announces no limit:
// the one the client itself accepts.
inline constexpr uint64_t kMaxRequestHeaderList = 16777216;

// Lower-cases the key of a request entry and checks both parts. The reason
// when the entry cannot be sent: a key that is empty, has a character other
// than 0-9, a-z, '-', '_' and '.', or is one the runtime writes itself (a
// pseudo-header, "te", "content-type", "user-agent", any "grpc-" key) or
// HTTP/2 forbids; a plain value with a byte outside printable ASCII, or
// with a space at either end (HTTP/2 forbids whitespace there; a "-bin"
// value goes as base64, which has none).
std::optional<std::string> CheckRequestEntry(std::string& key, std::string_view value);

// The size an entry counts for in a header list, as sent: name, value (as
// base64 for a "-bin" key) and 32.
uint64_t RequestEntrySize(std::string_view key, std::string_view value);

// The entry as the field that goes on the wire.
hpack::HeaderField ToHeaderField(const RequestEntry& entry);

// Appends to `out` (m.headers or m.trailers) the caller's part of a
// received header block, "-bin" values decoded (the block's checks have
// passed, so they decode), while `m` holds fewer than `max_entries`; sets
// m.truncated when some did not fit.
void AppendReceived(const hpack::HeaderList& block, size_t max_entries, Metadata& out,
                    ResponseMetadata& m);

}  // namespace call
}  // namespace reedrpc
