// A unary call from start to end: its options taken, a transport asked for,
// a stream opened with the request header list, the request framed once and
// sent, the response read (response_reader.cc); a stream the service never
// processed is sent once more.
#include "rpc/call/unary_call.h"

#include <chrono>

#include "rpc/base/cleanup.h"
#include "rpc/call/message_framer.h"
#include "rpc/call/response_reader.h"
#include "rpc/call/wire_values.h"

#ifndef RP_VERSION
#define RP_VERSION "0.0.0"
#endif

namespace reedrpc::call {

using http2::ErrorCode;

namespace {

constexpr std::string_view kUserAgent = "reedrpc/" RP_VERSION;

// Never sent, whatever the peer announces: no more than the client itself
// accepts of a peer.
Status TooMuchMetadata() {
  return Status(Code::kInvalidArgument, "metadata makes the header list larger than " +
                                            std::to_string(kMaxRequestHeaderList) + " bytes");
}

}  // namespace

Result<std::unique_ptr<transport::Stream>> OpenAttemptStream(TransportSource& source,
                                                             const CallContext& ctx,
                                                             std::string_view method,
                                                             std::span<const RequestEntry> metadata,
                                                             bool streaming) {
  for (;;) {
    if (ctx.Canceled()) return CanceledError();
    if (ctx.DeadlinePassed()) return DeadlineError();
    auto t = source.GetTransport(ctx);
    if (!t.ok()) return t.error();
    auto opened = (*t)->OpenStream(
        ctx,
        [&](std::optional<uint32_t> max_list) {
          return BuildRequestHeaders(method, source.authority(), ctx, metadata, max_list,
                                     source.scheme());
        },
        streaming);
    if (opened.retry) continue;
    if (opened.error) return *opened.error;
    return std::move(opened.stream);
  }
}

namespace {

// Sends the request on the attempt's stream. It is framed on the first
// attempt, once the stream is open: a call that cannot reach the service
// fails for that first, and a request that cannot be framed cancels the
// stream it opened. `framed` keeps a copy for a transparent retry only up to
// the replay limit; a larger request goes to the stream as it is and cannot
// be sent again.
std::optional<Error> SendRequest(transport::Stream& stream, const proto::Message* request,
                                 std::optional<std::string>& framed) {
  if (!framed) {
    auto f = FrameRequest(request);
    if (!f.ok()) {
      stream.Finish(ErrorCode::CANCEL);
      return f.error();
    }
    framed = std::move(f).value();
  }
  if (framed->size() > kReplayLimit) {
    stream.SendLast(std::move(*framed));
    framed.reset();
  } else {
    stream.SendLast(*framed);
  }
  return std::nullopt;
}

// Whether an attempt may be sent once more: the service never saw its
// stream, no response message had come, and the request was `kept`.
bool MaySendAgain(const Attempt& a, bool kept) { return a.unprocessed && !a.got_message && kept; }

}  // namespace

Result<hpack::HeaderList> BuildRequestHeaders(std::string_view method, std::string_view authority,
                                              const CallContext& ctx,
                                              std::span<const RequestEntry> metadata,
                                              std::optional<uint32_t> max_list,
                                              std::string_view scheme) {
  // Built in place, once: a list from braces would copy every field (and
  // allocate each long value twice), and a timeout would grow it.
  hpack::HeaderList h;
  h.reserve(8 + metadata.size());
  h.push_back({":method", "POST"});
  h.push_back({":scheme", std::string(scheme)});
  h.push_back({":path", std::string(method)});
  h.push_back({":authority", std::string(authority)});
  h.push_back({"content-type", "application/grpc"});
  h.push_back({"user-agent", std::string(kUserAgent)});
  h.push_back({"te", "trailers"});
  // The time left goes as grpc-timeout; a deadline already passed fails the
  // call before anything is sent.
  if (ctx.deadline()) {
    int64_t remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            *ctx.deadline() - std::chrono::steady_clock::now())
                            .count();
    if (remaining <= 0) return DeadlineError();
    h.push_back({"grpc-timeout", EncodeTimeout(remaining)});
  }
  if (!metadata.empty()) {
    // Counted as sent, before a value is copied. Without metadata the
    // transport's own check of the list suffices.
    uint64_t size = 0;
    for (const auto& f : h) size += hpack::FieldSize(f.name.size(), f.value.size());
    for (const auto& entry : metadata) size += RequestEntrySize(entry.key, entry.value);
    if (max_list && size > *max_list) {
      return HeaderListTooLargeError(*max_list);
    }
    if (size > kMaxRequestHeaderList) return TooMuchMetadata();
  }
  for (const auto& entry : metadata) h.push_back(ToHeaderField(entry));
  return h;
}

// The total size is checked first, so that oversized metadata is refused
// before any key is copied and checked.
Result<CallExtras> TakeOptions(std::span<const CallOption> options) {
  CallExtras extras;
  uint64_t size = 0;
  for (const auto& o : options) {
    if (o.kind == CallOption::Kind::kMetadata) size += RequestEntrySize(o.name, o.value);
  }
  if (size > kMaxRequestHeaderList) return TooMuchMetadata();
  for (const auto& o : options) {
    if (o.kind == CallOption::Kind::kMetadata) {
      RequestEntry entry{o.name, o.value};
      if (auto bad = CheckRequestEntry(entry.key, entry.value)) {
        return Status(Code::kInvalidArgument, *bad);
      }
      extras.metadata.push_back(std::move(entry));
    } else if (o.kind == CallOption::Kind::kResponseMetadata) {
      extras.response_metadata = o.response_metadata;
      extras.max_received = o.max_entries;
    } else if (o.kind == CallOption::Kind::kMaxReceiveMessage) {
      extras.max_message = o.max_message;
    }
  }
  return extras;
}

// Runs attempts until one ends the call. An attempt the service never
// processed is sent once more, when no response message had come and the
// request was kept for it.
std::optional<Error> RunUnaryCall(TransportSource& source, const CallContext& ctx,
                                  std::string_view method, const proto::Message* request,
                                  proto::Message* response, std::span<const CallOption> options) {
  auto extras = TakeOptions(options);
  if (!extras.ok()) return extras.error();
  ResponseMetadata* metadata = extras->response_metadata;
  if (metadata) *metadata = ResponseMetadata();
  if (source.Closed()) return Error(ClosingError());
  source.CallStarted();
  // The idle timer hears of the end on every way out.
  Cleanup end_call([&source] { source.CallEnded(); });

  std::optional<std::string> framed;  // the framed request, while it may be sent again
  bool retried_unprocessed = false;
  for (;;) {
    auto stream = OpenAttemptStream(source, ctx, method, extras->metadata);
    if (!stream.ok()) return stream.error();
    if (auto err = SendRequest(**stream, request, framed)) return err;
    if (response) response->Reset();
    if (metadata) *metadata = ResponseMetadata();  // of this attempt alone
    Attempt a = ReadAttempt(**stream, ctx, response, metadata, extras->max_received,
                            extras->max_message.value_or(kMaxResponseMessage));
    if (!retried_unprocessed && MaySendAgain(a, framed.has_value())) {
      retried_unprocessed = true;
      continue;
    }
    return a.error;
  }
}

}  // namespace reedrpc::call
