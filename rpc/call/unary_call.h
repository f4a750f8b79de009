// One unary call over HTTP/2: the request header list, the framed message
// (message_framer.h), the response read and checked (response_reader.h), and
// the transparent retry of a call the service never processed.
//
// The call runs on its caller's thread and blocks it; a passed deadline or a
// cancellation wakes it at once. Reentrant: calls share nothing but the
// transport source.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rpc/base/context.h"
#include "rpc/base/result.h"
#include "rpc/call/call_option.h"
#include "rpc/hpack/header_field.h"
#include "rpc/proto/message.h"
#include "rpc/transport/transport.h"

namespace reedrpc::call {

// The largest request kept for a transparent retry, prefix included.
inline constexpr size_t kReplayLimit = 262144;

// Where a call gets its connection: the channel.
class TransportSource {
 public:
  virtual ~TransportSource() = default;
  // Whether the owner has closed the connection; a call then fails at once.
  virtual bool Closed() = 0;
  // A ready transport, or the error the call fails with.
  virtual Result<std::shared_ptr<transport::Transport>> GetTransport(const CallContext& ctx) = 0;
  virtual const std::string& authority() const = 0;
  // The requests' :scheme: "https" over a secured connection.
  virtual std::string_view scheme() const { return "http"; }
  // Bracket every call, for idleness.
  virtual void CallStarted() = 0;
  virtual void CallEnded() = 0;
  // How a stream, which may outlive its source, reaches it: the function
  // runs `use` on the source and returns true, or does nothing and returns
  // false once the source has closed (a source that may go first hands out
  // one that knows). The stream tells its end this way, in place of
  // CallEnded, and opens another attempt.
  using SourceUse = std::function<void(TransportSource&)>;
  virtual std::function<bool(const SourceUse&)> StreamTie() {
    return [this](const SourceUse& use) {
      use(*this);
      return true;
    };
  }
};

// `options` may carry request metadata and ask for the response's
// (rpc/call/call_option.h); others change nothing on the wire.
std::optional<Error> RunUnaryCall(TransportSource& source, const CallContext& ctx,
                                  std::string_view method, const proto::Message* request,
                                  proto::Message* response,
                                  std::span<const CallOption> options = {});

// A stream for the next attempt, opened on a transport the source gives
// with the request header list; a transport that is closing or draining is
// asked for again. Each ask comes after a look at the deadline and the
// cancellation. Streaming calls open theirs the same way, `streaming` set.
Result<std::unique_ptr<transport::Stream>> OpenAttemptStream(TransportSource& source,
                                                             const CallContext& ctx,
                                                             std::string_view method,
                                                             std::span<const RequestEntry> metadata,
                                                             bool streaming = false);

// Exposed for tests.
// The request header list: the fixed fields in their order, then the
// caller's metadata as given (already checked); fails when the deadline has
// already passed, or when the list would be larger than `max_list` (the
// peer's announced limit), before any value is copied.
Result<hpack::HeaderList> BuildRequestHeaders(std::string_view method, std::string_view authority,
                                              const CallContext& ctx,
                                              std::span<const RequestEntry> metadata = {},
                                              std::optional<uint32_t> max_list = std::nullopt,
                                              std::string_view scheme = "http");
// What the options ask of a call beyond its message: checked request
// metadata (its values still the options'), and where to put the
// response's. InvalidArgument for an entry that cannot be sent, or for
// metadata that alone is larger than kMaxRequestHeaderList.
struct CallExtras {
  std::vector<RequestEntry> metadata;
  ResponseMetadata* response_metadata = nullptr;
  size_t max_received = 0;
  std::optional<size_t> max_message;  // MaxReceiveMessageSize's, if given
};
Result<CallExtras> TakeOptions(std::span<const CallOption> options);

}  // namespace reedrpc::call
