// Per-call options and the connection interface that the typed clients use.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rpc/base/context.h"
#include "rpc/base/result.h"
#include "rpc/base/status.h"
#include "rpc/call/metadata.h"
#include "rpc/proto/message.h"

namespace reedrpc {

namespace call {
class ClientStream;
}

// One per-call option, made by the functions below.
struct CallOption {
  enum class Kind : uint8_t {
    kMarker,             // name and value describe the call; the wire is unchanged
    kMetadata,           // name and value are a request metadata entry
    kResponseMetadata,   // the call fills *response_metadata
    kMaxReceiveMessage,  // max_message bounds each response message
  };
  std::string name;
  std::string value;
  Kind kind = Kind::kMarker;
  ResponseMetadata* response_metadata = nullptr;
  size_t max_entries = 0;  // kResponseMetadata: how many entries to keep
  size_t max_message = 0;  // kMaxReceiveMessage: the most bytes a message may have
};

// The largest response message the call takes, in bytes (4 MiB without
// this option): a message announced larger ends the call with
// ResourceExhausted "grpc: received message larger than max (N vs. LIMIT)"
// and the stream is reset with CANCEL, before any of its bytes are kept.
inline CallOption MaxReceiveMessageSize(size_t bytes) {
  CallOption o;
  o.kind = CallOption::Kind::kMaxReceiveMessage;
  o.max_message = bytes;
  return o;
}

// Marks a call as one of a method known from a schema at build time.
inline CallOption StaticMethodOption() { return {"static-method", "true"}; }

// A request metadata entry, sent as a header field after the runtime's own,
// in the order the options give. The key is lower-cased; for a key ending in
// "-bin" the value is any bytes, otherwise printable ASCII without a space
// at either end. A reserved or malformed entry, or metadata larger than a
// header list may be, fails the call with InvalidArgument before anything
// is sent (see CheckRequestEntry in rpc/call/metadata.h); the value is not
// copied before its size is checked.
inline CallOption WithMetadata(std::string key, std::string value) {
  return {std::move(key), std::move(value), CallOption::Kind::kMetadata};
}

// Asks for the response's header fields and trailers: `*out` is emptied
// when the call starts and filled as they arrive, on success and failure
// alike, with at most `max_entries` entries in all (out->truncated tells
// that more came; the call's outcome does not change). `out` must outlive
// the call.
inline CallOption ReceiveMetadata(ResponseMetadata* out,
                                  size_t max_entries = kDefaultMaxReceivedMetadata) {
  return {"", "", CallOption::Kind::kResponseMetadata, out, max_entries};
}

// What a typed client needs of a connection: one unary call, or a stream.
class ClientConnInterface {
 public:
  virtual ~ClientConnInterface() = default;
  // Runs one unary call; nullopt on success, with `response` filled by one
  // decoding. `request` may be null (an absent message).
  virtual std::optional<Error> Invoke(const CallContext& ctx, std::string_view method,
                                      const proto::Message* request, proto::Message* response,
                                      std::span<const CallOption> options) = 0;
  // Opens a streaming call (rpc/call/stream_call.h) with the same header
  // list as a unary one. A channel's streams may outlive it: they end as it
  // closes.
  virtual Result<std::unique_ptr<call::ClientStream>> OpenStream(
      const CallContext& ctx, std::string_view method, std::span<const CallOption> options) = 0;
};

}  // namespace reedrpc
