// The stream that a generated client's streaming method gives: a
// call::ClientStream that sends and receives the method's own message
// classes. The thread rules, cancellation and memory bounds are the
// ClientStream's (rpc/call/stream_call.h).
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/base/context.h"
#include "rpc/base/result.h"
#include "rpc/base/status.h"
#include "rpc/call/call_option.h"
#include "rpc/call/metadata.h"
#include "rpc/call/stream_call.h"

namespace reedrpc::call {

template <class Request, class Response>
class TypedStream {
 public:
  explicit TypedStream(std::unique_ptr<ClientStream> stream) : stream_(std::move(stream)) {}

  // False once the call has ended or CloseSend came first; Finish says how.
  bool Send(const Request& message) { return stream_->Send(message); }
  // Half-closes: no more messages come from this side. Idempotent.
  void CloseSend() { stream_->CloseSend(); }
  // The next message into `*message`; false at the end of the stream.
  bool Recv(Response* message) { return stream_->Recv(message); }
  bool WaitForHeaders() { return stream_->WaitForHeaders(); }
  const Metadata& headers() const { return stream_->headers(); }
  // Reads to the end and gives the call's status; once the sending side
  // is done.
  Status Finish() { return stream_->Finish(); }
  const Metadata& trailers() const { return stream_->trailers(); }

 private:
  std::unique_ptr<ClientStream> stream_;
};

// Opens `method` with the marker option first, then the caller's options in
// their order. With `first`, the one request of a server-streaming call is
// sent with the half-close; a failure to send it shows in Recv and Finish.
template <class Request, class Response>
Result<std::unique_ptr<TypedStream<Request, Response>>> OpenTypedStream(
    ClientConnInterface* cc, const CallContext& ctx, std::string_view method,
    std::span<const CallOption> opts, const Request* first = nullptr) {
  std::vector<CallOption> all;
  all.reserve(opts.size() + 1);
  all.push_back(StaticMethodOption());
  all.insert(all.end(), opts.begin(), opts.end());
  auto stream = cc->OpenStream(ctx, method, all);
  if (!stream.ok()) return stream.error();
  if (first) (*stream)->SendLast(*first);
  return std::make_unique<TypedStream<Request, Response>>(std::move(*stream));
}

}  // namespace reedrpc::call
