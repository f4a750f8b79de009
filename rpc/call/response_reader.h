// Reading one attempt's response on an open stream: the first header block
// and its checks, the messages through a MessageFramer, then the trailers
// (or the stream's end) and the status they give. Every way out finishes the
// stream, with a reset where the call gives up on it.
//
// Runs on the call's thread; the stream's events are read one at a time.
#pragma once

#include <optional>
#include <string>

#include "rpc/base/context.h"
#include "rpc/base/status.h"
#include "rpc/call/metadata.h"
#include "rpc/hpack/header_field.h"
#include "rpc/proto/message.h"
#include "rpc/transport/transport.h"

namespace reedrpc::call {

// The largest response message accepted.
inline constexpr size_t kMaxResponseMessage = 4194304;

// How one attempt, on one stream, ended: its error (none on success), and
// what the call needs to decide on a transparent retry.
struct Attempt {
  std::optional<Error> error;
  bool unprocessed = false;  // the service never saw the stream
  bool got_message = false;  // a response message had arrived
};

// Reads the response into `response` (checked and dropped when null),
// keeping at most `max_metadata` entries in `metadata` when it is given.
// `max_message` bounds the response message's size.
Attempt ReadAttempt(transport::CallStream& stream, const CallContext& ctx, proto::Message* response,
                    ResponseMetadata* metadata, size_t max_metadata,
                    size_t max_message = kMaxResponseMessage);

// ReadAttempt's error alone, with the default bound on metadata kept.
std::optional<Error> ReadResponse(transport::CallStream& stream, const CallContext& ctx,
                                  proto::Message* response, ResponseMetadata* metadata = nullptr);

// Exposed for tests.
// The status that the end of a stream gives, from its last header block.
// `malformed` when the block fails its checks; `status` is then the error.
struct EndStatus {
  Status status;
  bool malformed = false;
};
EndStatus StatusFromTrailers(const hpack::HeaderList& trailers);
// Checks of the first header block; the error the call fails with, if any.
// "grpc-status" counts only in a block that ends the stream.
std::optional<Status> CheckResponseHeaders(const hpack::HeaderList& headers, bool ends_stream,
                                           std::string* grpc_encoding);

}  // namespace reedrpc::call
