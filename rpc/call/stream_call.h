// A streaming call: one stream type for the three kinds (server streaming,
// client streaming, bidirectional), on an open HTTP/2 stream that stays open
// for sending until CloseSend.
//
// The response side is a source of events: StreamReceiver is fed the
// stream's transport events and gives the response headers, each message
// and the end, in order, and never waits. ClientStream is the blocking call
// that waits for them; a completion-based API (futures, coroutines, an event
// loop) can drive the same receiver from the same events.
//
// Threads: one thread may Send (and CloseSend) while another Recvs (and
// then Finishes); each side is used by one thread at a time. Cancelling the
// call's context, or its deadline passing, ends the call at once: the stream
// is reset with CANCEL, and a Send or Recv blocked on either side returns
// (false), the status (Canceled, DeadlineExceeded) coming from Finish. The
// same happens when the call ends on one side (a message over the receive
// limit, one that cannot be framed): the other side returns at once.
// Destroying a ClientStream before its end cancels the stream the same way;
// no thread may be in one of its methods then.
//
// Transparent retry: a stream that the service never processed (refused,
// above a GOAWAY's last stream, never written) is sent once more on another
// stream with every message sent so far, while those add up to at most
// kReplayLimit bytes and nothing of the response has come. Each side goes
// on, on the new stream, without noticing.
//
// Memory: a message is framed and handed to the transport, which holds at
// most about one window of the stream's unsent bytes before Send waits. On
// the response side the stream's window is given back only as Recv takes
// messages, so a fast server and a slow reader hold about one window (plus
// the message being read) per stream.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/base/context.h"
#include "rpc/base/mutex.h"
#include "rpc/base/result.h"
#include "rpc/base/status.h"
#include "rpc/call/call_option.h"
#include "rpc/call/message_framer.h"
#include "rpc/call/metadata.h"
#include "rpc/call/response_reader.h"
#include "rpc/call/unary_call.h"
#include "rpc/proto/message.h"
#include "rpc/transport/transport.h"

namespace reedrpc::call {

// What the response side gives, in order: the headers (not for a
// trailers-only response), the messages, then the end.
struct StreamCallEvent {
  enum class Kind { kHeaders, kMessage, kEnd };
  Kind kind = Kind::kEnd;
  std::string message;  // kMessage: its bytes, after the prefix
  Status status;        // kEnd: the call's status
  // kEnd: how the owner gives the stream up (the reset it sends, if any).
  std::optional<http2::ErrorCode> reset;
  bool reset_even_if_ended = false;
};

class StreamReceiver {
 public:
  // Received header fields go to `metadata` (at most `max_metadata`
  // entries); a message over `max_message` bytes ends the call with
  // ResourceExhausted. The context only tells whether a reset counts as the
  // deadline.
  StreamReceiver(transport::CallStream& stream, const CallContext& ctx, size_t max_message,
                 ResponseMetadata& metadata, size_t max_metadata);

  // The next event that what was fed makes, if any; none after kEnd. A
  // message's bytes count as read (its window goes back) only once it is
  // taken here.
  std::optional<StreamCallEvent> Take();
  // Feeds the stream's next event; for when Take gives none.
  void Feed(transport::StreamEvent e);
  // kEnd has been taken.
  bool done() const { return done_; }
  // The stream the call now reads: another attempt's, before anything of
  // the response came.
  void Retarget(transport::CallStream& stream) { stream_ = &stream; }

 private:
  void OnHeaders(const transport::StreamEvent& e);
  void OnTrailers(const hpack::HeaderList& trailers);
  void EndWith(Status s, std::optional<http2::ErrorCode> reset = std::nullopt, bool even = false);
  std::optional<StreamCallEvent> NextMessage();
  // The end, now, whatever is still buffered.
  StreamCallEvent EndNow(Status s);

  transport::CallStream* stream_;
  const CallContext& ctx_;
  const size_t max_message_;
  ResponseMetadata& metadata_;
  const size_t max_metadata_;
  std::string buf_;
  MessageFramer framer_{buf_};
  std::string grpc_encoding_;
  bool headers_seen_ = false;
  bool headers_ready_ = false;  // seen, not yet taken
  std::optional<StreamCallEvent> end_;
  bool done_ = false;
};

class ClientStream {
 public:
  // Opens a stream with the header list a unary call sends (the fixed
  // fields, the options' metadata, grpc-timeout from the deadline) and
  // writes it at once. The stream may outlive `source`: once the source has
  // closed its connections, the stream ends as they do.
  static Result<std::unique_ptr<ClientStream>> Open(TransportSource& source, const CallContext& ctx,
                                                    std::string_view method,
                                                    std::span<const CallOption> options = {},
                                                    size_t max_receive = kMaxResponseMessage);
  ~ClientStream();
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // ---- The sending side ----
  // Frames the message and sends it, waiting while the peer's windows hold
  // back about a window of what was sent before. False when the call has
  // ended (or CloseSend came first): Finish tells how. A message over the
  // send limit ends the call with ResourceExhausted.
  bool Send(const proto::Message& message);
  // Send, then the half-close on the message's own last frame: the one
  // request of a server-streaming call.
  bool SendLast(const proto::Message& message);
  // Half-closes: the service hears that no more messages come. Idempotent.
  void CloseSend();

  // ---- The receiving side ----
  // The next message into `message` (dropped when null); false at the end
  // of the stream, or when the call ended otherwise: Finish tells how.
  bool Recv(proto::Message* message);
  // Waits for the response headers; false when the call ended without
  // (a trailers-only response, a failure). Then headers() holds them.
  bool WaitForHeaders();
  const Metadata& headers() const { return metadata_->headers; }
  // Reads to the end (messages not taken are dropped) and gives the call's
  // status; trailers() then holds the trailers. Call it once the sending
  // side is done.
  Status Finish();
  const Metadata& trailers() const { return metadata_->trailers; }

 private:
  ClientStream(TransportSource& source, const CallContext& ctx, std::string_view method,
               std::span<const RequestEntry> request_metadata,
               std::unique_ptr<transport::Stream> stream, size_t max_receive,
               ResponseMetadata* metadata, size_t max_metadata);
  bool SendFramed(const proto::Message& message, bool last);
  // The attempt's stream now.
  std::shared_ptr<transport::Stream> Current();
  // The attempt on `failed` ended: sends the call again on a new stream
  // when it may be. True when the call goes on (sent again, here or by the
  // other side), false when its end stands.
  bool Reattempt(const std::shared_ptr<transport::Stream>& failed);
  // Kept for a new attempt, while the call may have one.
  void KeepForReplay(const std::string& framed) RP_REQUIRES(attempt_mu_);
  // Something of the response came: the service has the call.
  void ResponseCame();
  // The call's end, from either side: the first status stands, and the
  // stream is given up once (with `reset`, if any).
  void End(Status s, std::optional<http2::ErrorCode> reset, bool even_if_ended = false);
  bool Ended();
  // The next event of the response, waiting under the context.
  StreamCallEvent NextEvent();

  // The source, while it lasts: told of the end, for its idleness; asked
  // for another attempt.
  std::function<bool(const TransportSource::SourceUse&)> tie_;
  const CallContext ctx_;
  const std::string method_;
  std::vector<std::string> metadata_values_;  // what request_metadata_ views
  std::vector<RequestEntry> request_metadata_;
  ResponseMetadata own_metadata_;
  ResponseMetadata* metadata_;  // own_metadata_, or the caller's
  StreamReceiver receiver_;
  bool send_closed_ = false;             // the sending side's
  std::optional<StreamCallEvent> held_;  // a message met while waiting for headers
  bool headers_taken_ = false;           // the receiving side's
  bool response_came_ = false;           // the receiving side's
  // Taken before mu_. A new attempt is made under it, and a message is kept
  // for one together with taking the stream it goes to.
  Mutex attempt_mu_;
  // What a new attempt sends again: every message so far, and the
  // half-close, while the call may have one.
  std::vector<std::string> replay_ RP_GUARDED_BY(attempt_mu_);
  size_t replay_bytes_ RP_GUARDED_BY(attempt_mu_) = 0;
  bool replay_closed_ RP_GUARDED_BY(attempt_mu_) = false;
  bool may_retry_ RP_GUARDED_BY(attempt_mu_) = true;
  Mutex mu_;
  // Replaced when the call is sent again; each side holds the one it uses.
  std::shared_ptr<transport::Stream> stream_ RP_GUARDED_BY(mu_);
  std::optional<Status> status_ RP_GUARDED_BY(mu_);
  bool stream_done_ RP_GUARDED_BY(mu_) = false;
};

}  // namespace reedrpc::call
