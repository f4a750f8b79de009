// The streaming call: the response side as a source of events, and the
// blocking call around it, with the end shared by its two sides.
#include "rpc/call/stream_call.h"

#include "rpc/base/byte_reader.h"
#include "rpc/base/quote.h"
#include "rpc/base/wait.h"

namespace reedrpc::call {

using http2::ErrorCode;
using transport::StreamEvent;

namespace {

Status Internal(std::string text) { return Status(Code::kInternal, std::move(text)); }

// The status an Error carries, or Internal with its text.
Status StatusOf(const Error& e) { return e.status().value_or(Internal(e.text())); }

}  // namespace

// ---- StreamReceiver -----------------------------------------------------

StreamReceiver::StreamReceiver(transport::CallStream& stream, const CallContext& ctx,
                               size_t max_message, ResponseMetadata& metadata, size_t max_metadata)
    : stream_(&stream),
      ctx_(ctx),
      max_message_(max_message),
      metadata_(metadata),
      max_metadata_(max_metadata) {}

std::optional<StreamCallEvent> StreamReceiver::Take() {
  if (done_) return std::nullopt;
  if (headers_ready_) {
    headers_ready_ = false;
    return StreamCallEvent{StreamCallEvent::Kind::kHeaders};
  }
  if (auto m = NextMessage()) return m;
  if (!end_) return std::nullopt;
  done_ = true;
  // A message cut short fails the call whatever the status says.
  if (framer_.Partial()) return EndNow(UnexpectedEofError());
  return std::move(end_);
}

std::optional<StreamCallEvent> StreamReceiver::NextMessage() {
  if (auto prefix = framer_.PendingPrefix()) {
    // Refused on its prefix, before any room is taken or granted for it.
    if (prefix->length > max_message_) {
      return EndNow(ReceivedTooLarge(prefix->length, max_message_));
    }
    stream_->BeforeMessage(framer_.PrefixUncounted(), prefix->length, framer_.MessageBytesHere());
    if (size_t here = framer_.Announce()) stream_->Consumed(here);
  }
  auto whole = framer_.Message();
  if (!whole) return std::nullopt;
  if (whole->flag == 1) {
    // Compressed: no decompressor is installed.
    return EndNow(CompressedRefused(grpc_encoding_));
  }
  if (whole->flag != 0) {
    return EndNow(
        Internal("grpc: received unexpected payload format " + std::to_string(whole->flag)));
  }
  StreamCallEvent e{StreamCallEvent::Kind::kMessage, std::string(whole->body)};
  framer_.Next();
  return e;
}

StreamCallEvent StreamReceiver::EndNow(Status s) {
  done_ = true;
  end_.reset();
  return StreamCallEvent{StreamCallEvent::Kind::kEnd, {}, std::move(s), ErrorCode::CANCEL};
}

void StreamReceiver::EndWith(Status s, std::optional<ErrorCode> reset, bool even) {
  end_ = StreamCallEvent{StreamCallEvent::Kind::kEnd, {}, std::move(s), reset, even};
}

void StreamReceiver::Feed(StreamEvent e) {
  if (end_ || done_) return;  // nothing counts after the end
  switch (e.kind) {
    case StreamEvent::Kind::kHeaders:
      OnHeaders(e);
      return;
    case StreamEvent::Kind::kData:
      if (size_t counted = framer_.Append(e.data)) stream_->Consumed(counted);
      return;
    case StreamEvent::Kind::kEnd:
      EndWith(e.status);
      return;
    case StreamEvent::Kind::kError:
      // A reset by the peer gives its code's status (CANCEL once the
      // deadline has passed reads as DeadlineExceeded).
      EndWith(e.peer_reset ? transport::ResetStatus(*e.peer_reset, ctx_.DeadlinePassed())
                           : e.status);
      return;
  }
}

void StreamReceiver::OnHeaders(const StreamEvent& e) {
  if (headers_seen_) {
    if (!e.end_stream) {
      EndWith(Internal("a HEADERS frame cannot appear in the middle of a stream"),
              ErrorCode::PROTOCOL_ERROR, true);
      return;
    }
    AppendReceived(e.headers, max_metadata_, metadata_.trailers, metadata_);
    OnTrailers(e.headers);
    return;
  }
  headers_seen_ = true;
  // A first block that ends the stream is trailers-only.
  AppendReceived(e.headers, max_metadata_, e.end_stream ? metadata_.trailers : metadata_.headers,
                 metadata_);
  if (auto bad = CheckResponseHeaders(e.headers, e.end_stream, &grpc_encoding_)) {
    EndWith(*bad, ErrorCode::PROTOCOL_ERROR, true);
  } else if (e.end_stream) {
    OnTrailers(e.headers);
  } else {
    headers_ready_ = true;
  }
}

void StreamReceiver::OnTrailers(const hpack::HeaderList& trailers) {
  EndStatus st = StatusFromTrailers(trailers);
  if (st.malformed) {
    EndWith(st.status, ErrorCode::PROTOCOL_ERROR, true);
  } else {
    EndWith(st.status);
  }
}

// ---- ClientStream -------------------------------------------------------

Result<std::unique_ptr<ClientStream>> ClientStream::Open(TransportSource& source,
                                                         const CallContext& ctx,
                                                         std::string_view method,
                                                         std::span<const CallOption> options,
                                                         size_t max_receive) {
  auto extras = TakeOptions(options);
  if (!extras.ok()) return extras.error();
  if (source.Closed()) return Error(ClosingError());
  source.CallStarted();  // ended by the stream's destructor, or below
  auto stream = OpenAttemptStream(source, ctx, method, extras->metadata, true);
  if (!stream.ok()) {
    source.CallEnded();
    return stream.error();
  }
  // The service may wait for the headers before it sends, and the client
  // for the service's before it sends a message: they go now.
  (*stream)->Flush();
  size_t max_metadata =
      extras->response_metadata ? extras->max_received : kDefaultMaxReceivedMetadata;
  return std::unique_ptr<ClientStream>(new ClientStream(
      source, ctx, method, extras->metadata, std::move(*stream),
      extras->max_message.value_or(max_receive), extras->response_metadata, max_metadata));
}

ClientStream::ClientStream(TransportSource& source, const CallContext& ctx, std::string_view method,
                           std::span<const RequestEntry> request_metadata,
                           std::unique_ptr<transport::Stream> stream, size_t max_receive,
                           ResponseMetadata* metadata, size_t max_metadata)
    : tie_(source.StreamTie()),
      ctx_(ctx),
      method_(method),
      metadata_(metadata ? metadata : &own_metadata_),
      receiver_(*stream, ctx_, max_receive, *metadata_, max_metadata),
      stream_(std::move(stream)) {
  // The caller's values may be gone by the time the call is sent again.
  metadata_values_.reserve(request_metadata.size());
  for (const auto& e : request_metadata) {
    metadata_values_.emplace_back(e.value);
    request_metadata_.push_back({e.key, metadata_values_.back()});
  }
  *metadata_ = ResponseMetadata();
}

ClientStream::~ClientStream() {
  End(CanceledError(), ErrorCode::CANCEL);
  tie_([](TransportSource& source) { source.CallEnded(); });
}

std::shared_ptr<transport::Stream> ClientStream::Current() {
  MutexLock lock(mu_);
  return stream_;
}

void ClientStream::End(Status s, std::optional<ErrorCode> reset, bool even_if_ended) {
  MutexLock lock(mu_);
  if (!status_) status_ = std::move(s);
  if (stream_done_) return;
  stream_done_ = true;
  stream_->Finish(reset, even_if_ended);
}

bool ClientStream::Ended() {
  MutexLock lock(mu_);
  return status_.has_value();
}

void ClientStream::KeepForReplay(const std::string& framed) {
  if (!may_retry_) return;
  if (replay_bytes_ + framed.size() > kReplayLimit) {
    may_retry_ = false;  // too much to hold: this attempt is the only one
    replay_.clear();
    return;
  }
  replay_bytes_ += framed.size();
  replay_.push_back(framed);
}

void ClientStream::ResponseCame() {
  if (response_came_) return;
  response_came_ = true;
  MutexLock attempt(attempt_mu_);
  may_retry_ = false;
  replay_.clear();
}

bool ClientStream::Reattempt(const std::shared_ptr<transport::Stream>& failed) {
  MutexLock attempt(attempt_mu_);
  {
    MutexLock lock(mu_);
    if (stream_done_) return false;
    if (stream_ != failed) return true;  // the other side sent the call again
  }
  if (!may_retry_ || !failed->Unprocessed()) return false;
  may_retry_ = false;  // once at most
  std::unique_ptr<transport::Stream> opened;
  std::optional<Status> failure;
  tie_([&](TransportSource& source) {
    auto s = OpenAttemptStream(source, ctx_, method_, request_metadata_, true);
    if (s.ok()) {
      opened = std::move(s).value();
    } else {
      failure = StatusOf(s.error());
    }
  });
  if (!opened) {
    // The source has closed (the first attempt's end stands), or the call
    // cannot go anywhere now.
    if (failure) End(std::move(*failure), std::nullopt);
    return false;
  }
  std::shared_ptr<transport::Stream> next = std::move(opened);
  for (size_t i = 0; i < replay_.size(); ++i) {
    bool last = replay_closed_ && i + 1 == replay_.size();
    // A new attempt that ends or a call that is over tells at the next step.
    if (next->Send(ctx_, std::move(replay_[i]), last) != transport::Stream::SendOutcome::kSent) {
      break;
    }
  }
  if (replay_closed_ && replay_.empty()) next->CloseSend();
  next->Flush();
  replay_.clear();
  {
    MutexLock lock(mu_);
    if (stream_done_) {
      next->Finish(ErrorCode::CANCEL);  // ended meanwhile
      return false;
    }
    std::swap(stream_, next);
  }
  next->Finish(std::nullopt);  // the old one: a side waiting on it wakes
  return true;
}

bool ClientStream::Send(const proto::Message& message) { return SendFramed(message, false); }

bool ClientStream::SendLast(const proto::Message& message) { return SendFramed(message, true); }

bool ClientStream::SendFramed(const proto::Message& message, bool last) {
  if (send_closed_ || Ended()) return false;
  if (ctx_.Canceled() || ctx_.DeadlinePassed()) {
    // Nothing of the message leaves once the call is over.
    End(WaitStatus(ctx_.Canceled() ? WaitOutcome::kCanceled : WaitOutcome::kDeadline),
        ErrorCode::CANCEL);
    return false;
  }
  send_closed_ = last;
  auto framed = FrameRequest(&message);
  if (!framed.ok()) {
    End(StatusOf(framed.error()), ErrorCode::CANCEL);
    return false;
  }
  std::shared_ptr<transport::Stream> stream;
  {
    // Kept with the stream it goes to: a new attempt made after this
    // sends it again, one made before is the stream it goes to.
    MutexLock attempt(attempt_mu_);
    KeepForReplay(*framed);
    if (last) replay_closed_ = true;
    stream = Current();
  }
  switch (stream->Send(ctx_, std::move(framed).value(), last)) {
    case transport::Stream::SendOutcome::kSent:
      return true;
    case transport::Stream::SendOutcome::kEnded:
      return Reattempt(stream);
    case transport::Stream::SendOutcome::kCanceled:
      End(WaitStatus(WaitOutcome::kCanceled), ErrorCode::CANCEL);
      return false;
    case transport::Stream::SendOutcome::kDeadline:
      End(WaitStatus(WaitOutcome::kDeadline), ErrorCode::CANCEL);
      return false;
  }
  return false;
}

void ClientStream::CloseSend() {
  if (send_closed_) return;
  send_closed_ = true;
  std::shared_ptr<transport::Stream> stream;
  {
    MutexLock attempt(attempt_mu_);
    replay_closed_ = true;
    stream = Current();
  }
  stream->CloseSend();
}

StreamCallEvent ClientStream::NextEvent() {
  if (held_) {
    StreamCallEvent e = std::move(*held_);
    held_.reset();
    return e;
  }
  for (;;) {
    // Ended (here, or on the other side): nothing more comes.
    if (receiver_.done() || Ended()) return StreamCallEvent{};
    std::shared_ptr<transport::Stream> stream = Current();
    receiver_.Retarget(*stream);
    if (auto e = receiver_.Take()) return std::move(*e);
    StreamEvent e;
    WaitOutcome w = stream->Next(ctx_, e);
    if (w != WaitOutcome::kReady) {
      return StreamCallEvent{StreamCallEvent::Kind::kEnd, {}, WaitStatus(w), ErrorCode::CANCEL};
    }
    // What an attempt sent again elsewhere says no longer counts.
    if (Current() != stream) continue;
    if (e.kind == StreamEvent::Kind::kError) {
      if (e.unprocessed && Reattempt(stream)) continue;
    } else {
      ResponseCame();
    }
    receiver_.Feed(std::move(e));
  }
}

bool ClientStream::Recv(proto::Message* message) {
  for (;;) {
    StreamCallEvent e = NextEvent();
    switch (e.kind) {
      case StreamCallEvent::Kind::kHeaders:
        headers_taken_ = true;
        continue;
      case StreamCallEvent::Kind::kMessage: {
        if (message == nullptr) return true;
        message->Reset();
        if (auto err = message->DecodeFrom(AsBytes(e.message))) {
          End(Internal("grpc: failed to unmarshal the received message: " +
                       std::string(err->text())),
              ErrorCode::CANCEL);
          return false;
        }
        return true;
      }
      case StreamCallEvent::Kind::kEnd:
        End(std::move(e.status), e.reset, e.reset_even_if_ended);
        return false;
    }
  }
}

bool ClientStream::WaitForHeaders() {
  if (headers_taken_) return true;
  StreamCallEvent e = NextEvent();
  if (e.kind == StreamCallEvent::Kind::kHeaders) return headers_taken_ = true;
  if (e.kind == StreamCallEvent::Kind::kMessage) {
    held_ = std::move(e);  // headers come first, so this cannot be: kept all the same
    return headers_taken_ = true;
  }
  End(std::move(e.status), e.reset, e.reset_even_if_ended);
  return false;
}

Status ClientStream::Finish() {
  while (Recv(nullptr)) {
  }
  MutexLock lock(mu_);
  return *status_;
}

}  // namespace reedrpc::call
