// A unary call from start to end: its options taken, a transport asked for,
// a stream opened with the request header list, the request framed once and
// sent, the response read and checked; a stream the service never processed
// is sent once more.
#include "rpc/call/unary_call.h"

#include <chrono>

#include "rpc/base/cleanup.h"
#include "rpc/base/quote.h"
#include "rpc/base/wait.h"
#include "rpc/call/message_framer.h"
#include "rpc/call/wire_values.h"
#include "rpc/proto/status_record.h"

#ifndef RP_VERSION
#define RP_VERSION "0.0.0"
#endif

namespace reedrpc::call {

using http2::ErrorCode;
using transport::StreamEvent;

namespace {

constexpr std::string_view kUserAgent = "reedrpc/" RP_VERSION;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Status Internal(std::string text) { return Status(Code::kInternal, std::move(text)); }

// A "grpc-status" that is no 32-bit decimal, with the number parser's words.
Status MalformedGrpcStatus(const std::string& why) {
  return Internal("transport: malformed grpc-status: " + why);
}

// A field's value checked as the call needs it: "-bin" fields must be base64.
std::optional<Status> CheckBinary(const hpack::HeaderField& f, std::string* decoded = nullptr) {
  if (!EndsWith(f.name, "-bin")) return std::nullopt;
  auto r = DecodeBinaryHeader(f.value);
  if (!r.ok()) return Internal("transport: malformed " + f.name + ": " + r.error().text());
  if (decoded) *decoded = std::move(r).value();
  return std::nullopt;
}

// The code of a call whose response has a :status other than 200, as HTTP
// statuses map to gRPC codes; one not listed gives Unknown.
Code CodeForHttpStatus(int status) {
  switch (status) {
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::kUnavailable;
    default:
      return Code::kUnknown;
  }
}

// "application/grpc" alone, or followed by '+' (a subtype such as "+proto")
// or ';' (parameters).
bool IsGrpcContentType(std::string_view ct) {
  constexpr std::string_view kBase = "application/grpc";
  if (ct.substr(0, kBase.size()) != kBase) return false;
  return ct.size() == kBase.size() || ct[kBase.size()] == '+' || ct[kBase.size()] == ';';
}

// How one attempt, on one stream, ended: its error (none on success), and
// what the call needs to decide on a transparent retry.
struct Attempt {
  std::optional<Error> error;
  bool unprocessed = false;  // the service never saw the stream
  bool got_message = false;  // a response message had arrived
};

Attempt Fail(Status s) { return Attempt{Error(std::move(s))}; }

// Never sent, whatever the peer announces: no more than the client itself
// accepts of a peer.
Status TooMuchMetadata() {
  return Status(Code::kInvalidArgument, "metadata makes the header list larger than " +
                                            std::to_string(kMaxRequestHeaderList) + " bytes");
}

// The buffer a response message is gathered in. Each thread keeps the one
// its last call used, so that large responses do not take new memory (and
// pay for touching it) on every call; it keeps at most the largest message
// accepted, plus its prefix.
class MessageBuffer {
 public:
  MessageBuffer() : s_(std::move(Kept())) { s_.clear(); }
  ~MessageBuffer() {
    s_.clear();
    Kept() = std::move(s_);
  }
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;
  std::string& get() { return s_; }

 private:
  static std::string& Kept() {
    thread_local std::string kept;
    return kept;
  }
  std::string s_;
};

// Reads the response on an open stream: the first header block, then DATA
// through the framer, then the trailers or the stream's end. Every way out
// finishes the stream, with a reset where the call gives up on it.
class ResponseReader {
 public:
  ResponseReader(transport::CallStream& stream, const CallContext& ctx, proto::Message* response,
                 ResponseMetadata* metadata, size_t max_metadata)
      : stream_(stream),
        ctx_(ctx),
        response_(response),
        metadata_(metadata),
        max_metadata_(max_metadata) {}

  Attempt Run();

 private:
  // Waits for the next event; sets `out` or gives the attempt's end.
  std::optional<Attempt> Next(StreamEvent& out);
  Attempt FromStreamError(const StreamEvent& e);
  // A message has come whole: checks its flag and decodes it.
  std::optional<Attempt> TakeMessage(uint8_t flag, std::string_view body);
  // Goes on with the messages in the framer; the attempt's end, if any.
  std::optional<Attempt> ReadMessages();
  Attempt AtEnd(Status end_status);

  transport::CallStream& stream_;
  const CallContext& ctx_;
  proto::Message* response_;
  ResponseMetadata* metadata_;  // null when the caller did not ask
  size_t max_metadata_;         // entries it keeps at most
  MessageBuffer message_;
  MessageFramer framer_{message_.get()};
  std::string grpc_encoding_;
  int messages_ = 0;
};

std::optional<Attempt> ResponseReader::Next(StreamEvent& out) {
  WaitOutcome w = stream_.Next(ctx_, out);
  if (w == WaitOutcome::kReady) return std::nullopt;
  stream_.Finish(ErrorCode::CANCEL);
  return Fail(WaitStatus(w));
}

// A reset by the peer gives its code's status (CANCEL once the deadline has
// passed reads as DeadlineExceeded); any other failure carries its own.
// `unprocessed` is passed on, for the retry.
Attempt ResponseReader::FromStreamError(const StreamEvent& e) {
  stream_.Finish(std::nullopt);
  Status s = e.peer_reset ? transport::ResetStatus(*e.peer_reset, ctx_.DeadlinePassed()) : e.status;
  return Attempt{Error(std::move(s)), e.unprocessed, messages_ > 0};
}

std::optional<Attempt> ResponseReader::TakeMessage(uint8_t flag, std::string_view body) {
  std::optional<Status> bad;
  if (flag == 1) {
    // Compressed: no decompressor is installed, so this fails either way.
    bad = grpc_encoding_.empty() || grpc_encoding_ == "identity"
              ? Internal("grpc: compressed flag set with identity or empty encoding")
              : Internal("grpc: Decompressor is not installed for grpc-encoding " +
                         Quote(grpc_encoding_));
  } else if (flag != 0) {
    bad = Internal("grpc: received unexpected payload format " + std::to_string(flag));
  } else if (messages_ > 0) {
    // Only the first message is decoded: a second one is refused as it is.
    bad = Internal(
        "cardinality violation: expected <EOF> for non server-streaming RPCs, but "
        "received another message");
  } else {
    // Without a response to fill, the message's wire form is still checked.
    std::string unknown;
    std::optional<proto::ProtoError> err =
        response_ != nullptr ? response_->DecodeFrom(AsBytes(body))
                             : proto::DecodeStringFields(AsBytes(body), {}, unknown);
    if (err) {
      bad = Internal("grpc: failed to unmarshal the received message: " + std::string(err->text()));
    }
  }
  if (bad) {
    stream_.Finish(ErrorCode::CANCEL);
    return Attempt{Error(*bad), false, messages_ > 0};
  }
  ++messages_;
  framer_.Next();
  return std::nullopt;
}

std::optional<Attempt> ResponseReader::ReadMessages() {
  for (;;) {
    if (auto prefix = framer_.PendingPrefix()) {
      // Too large: refused on its prefix, before the buffer is reserved for
      // it or a grant is made.
      if (prefix->length > kMaxResponseMessage) {
        stream_.Finish(ErrorCode::CANCEL);
        return Attempt{
            Error(Status(Code::kResourceExhausted, "grpc: received message larger than max (" +
                                                       std::to_string(prefix->length) + " vs. " +
                                                       std::to_string(kMaxResponseMessage) + ")")),
            false, messages_ > 0};
      }
      // The prefix counts as read, and the grant the message needs is
      // decided, before any of the message's bytes count.
      stream_.BeforeMessage(framer_.PrefixUncounted(), prefix->length, framer_.MessageBytesHere());
      if (size_t here = framer_.Announce()) stream_.Consumed(here);
    }
    auto message = framer_.Message();
    if (!message) return std::nullopt;
    if (auto end = TakeMessage(message->flag, message->body)) return end;
  }
}

// A message cut short fails the call whatever the status says; an OK end
// without a message is the plain "EOF".
Attempt ResponseReader::AtEnd(Status end_status) {
  stream_.Finish(std::nullopt);
  if (framer_.Partial()) return Attempt{Error(UnexpectedEofError()), false, messages_ > 0};
  if (!end_status.ok()) return Attempt{Error(std::move(end_status)), false, messages_ > 0};
  if (messages_ == 0) return Attempt{Error::Plain(std::string(kEofText))};
  return Attempt{std::nullopt, false, true};
}

Attempt ResponseReader::Run() {
  StreamEvent e;
  if (auto end = Next(e)) return *end;
  if (e.kind == StreamEvent::Kind::kError) return FromStreamError(e);
  if (e.kind != StreamEvent::Kind::kHeaders) {
    stream_.Finish(ErrorCode::PROTOCOL_ERROR);
    return Fail(InvalidFrameError());
  }
  // Kept before the checks, so that a failing response still shows what it
  // carried; a first block that ends the stream is trailers-only.
  if (metadata_) {
    AppendReceived(e.headers, max_metadata_,
                   e.end_stream ? metadata_->trailers : metadata_->headers, *metadata_);
  }
  if (auto bad = CheckResponseHeaders(e.headers, e.end_stream, &grpc_encoding_)) {
    stream_.Finish(ErrorCode::PROTOCOL_ERROR, true);
    return Fail(*bad);
  }
  if (e.end_stream) {
    EndStatus st = StatusFromTrailers(e.headers);
    if (st.malformed) {
      stream_.Finish(ErrorCode::PROTOCOL_ERROR, true);
      return Fail(st.status);
    }
    return AtEnd(st.status);
  }
  // Read: the list goes before the trailers' own is decoded, so that the
  // call never holds two.
  hpack::HeaderList().swap(e.headers);
  for (;;) {
    if (auto end = Next(e)) {
      end->got_message = messages_ > 0;
      return *end;
    }
    switch (e.kind) {
      case StreamEvent::Kind::kData:
        if (size_t counted = framer_.Append(e.data)) stream_.Consumed(counted);
        if (auto end = ReadMessages()) return *end;
        break;
      case StreamEvent::Kind::kHeaders: {
        if (metadata_ && e.end_stream) {
          AppendReceived(e.headers, max_metadata_, metadata_->trailers, *metadata_);
        }
        if (!e.end_stream) {
          stream_.Finish(ErrorCode::PROTOCOL_ERROR, true);
          return Attempt{Error(Internal("a HEADERS frame cannot appear in the middle of a stream")),
                         false, messages_ > 0};
        }
        EndStatus st = StatusFromTrailers(e.headers);
        if (st.malformed) {
          stream_.Finish(ErrorCode::PROTOCOL_ERROR, true);
          return Attempt{Error(st.status), false, messages_ > 0};
        }
        return AtEnd(st.status);
      }
      case StreamEvent::Kind::kEnd:
        return AtEnd(e.status);
      case StreamEvent::Kind::kError:
        return FromStreamError(e);
    }
  }
}

}  // namespace

Result<hpack::HeaderList> BuildRequestHeaders(std::string_view method, std::string_view authority,
                                              const CallContext& ctx,
                                              std::span<const RequestEntry> metadata,
                                              std::optional<uint32_t> max_list) {
  hpack::HeaderList h = {
      {":method", "POST"},
      {":scheme", "http"},
      {":path", std::string(method)},
      {":authority", std::string(authority)},
      {"content-type", "application/grpc"},
      {"user-agent", std::string(kUserAgent)},
      {"te", "trailers"},
  };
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
    }
  }
  return extras;
}

std::optional<Status> CheckResponseHeaders(const hpack::HeaderList& headers, bool ends_stream,
                                           std::string* grpc_encoding) {
  const std::string* status = nullptr;
  const std::string* content_type = nullptr;
  for (const auto& f : headers) {
    if (auto bad = CheckBinary(f)) return bad;
    if (f.name == ":status") {
      status = &f.value;
    } else if (f.name == "content-type") {
      content_type = &f.value;
    } else if (f.name == "grpc-encoding") {
      *grpc_encoding = f.value;
    } else if (f.name == "grpc-status" && ends_stream) {
      auto r = ParseInt32(f.value);
      if (r.index() == 1) return MalformedGrpcStatus(std::get<1>(r));
    }
  }
  // A missing or non-200 :status and a wrong content-type are told together,
  // in one text. The code is the HTTP status's (Internal when it is
  // missing), or Unknown when only the content-type is wrong.
  std::string complaints;
  Code code = Code::kUnknown;
  auto complain = [&](const std::string& text) {
    if (!complaints.empty()) complaints += "; ";
    complaints += text;
  };
  if (status == nullptr) {
    code = Code::kInternal;
    complain("malformed header: missing HTTP status");
  } else if (*status != "200") {
    auto r = ParseInt32(*status);
    if (r.index() == 1) return Internal("transport: malformed http-status: " + std::get<1>(r));
    int n = std::get<0>(r);
    code = CodeForHttpStatus(n);
    complain("unexpected HTTP status code received from server: " + std::to_string(n) + " (" +
             std::string(ReasonPhrase(n)) + ")");
  }
  if (content_type == nullptr) {
    complain("malformed header: missing HTTP content-type");
  } else if (!IsGrpcContentType(*content_type)) {
    complain("transport: received unexpected content-type " + Quote(*content_type));
  }
  if (complaints.empty()) return std::nullopt;
  return Status(code, complaints);
}

EndStatus StatusFromTrailers(const hpack::HeaderList& trailers) {
  std::optional<uint32_t> code;
  std::string message;
  std::vector<std::string> details;
  for (const auto& f : trailers) {
    std::string decoded;
    if (auto bad = CheckBinary(f, &decoded)) return {*bad, true};
    if (f.name == "grpc-status") {
      auto r = ParseInt32(f.value);
      if (r.index() == 1) return {MalformedGrpcStatus(std::get<1>(r)), true};
      code = static_cast<uint32_t>(std::get<0>(r));
    } else if (f.name == "grpc-message") {
      message = DecodeGrpcMessage(f.value);
    } else if (f.name == "grpc-status-details-bin") {
      details.push_back(std::move(decoded));
    }
  }
  // No grpc-status: Unknown. A single details record that decodes must agree
  // with grpc-status, and its message then stands; several records, or one
  // that does not decode as a record, are ignored.
  uint32_t c = code.value_or(static_cast<uint32_t>(Code::kUnknown));
  if (details.size() == 1) {
    if (auto record = proto::DecodeStatusRecord(AsBytes(details[0]))) {
      if (static_cast<uint32_t>(record->code) == c) return {Status(c, record->message)};
      return {Internal("grpc-status-details-bin mismatch: grpc-status=" + CodeName(c) +
                       ", grpc-message=" + Quote(message) +
                       ", grpc-status-details-bin=" + proto::StatusRecordText(*record))};
    }
  }
  return {Status(c, message)};
}

std::optional<Error> ReadResponse(transport::CallStream& stream, const CallContext& ctx,
                                  proto::Message* response, ResponseMetadata* metadata) {
  return ResponseReader(stream, ctx, response, metadata, kDefaultMaxReceivedMetadata).Run().error;
}

std::optional<Status> CheckRequestSize(uint64_t size) {
  if (size >= (uint64_t{1} << 32)) {  // the prefix's 32 bits cannot hold it
    return Status(Code::kResourceExhausted,
                  "grpc: message too large (" + std::to_string(size) + " bytes)");
  }
  if (size > kMaxRequestMessage) {
    return Status(Code::kResourceExhausted, "trying to send message larger than max (" +
                                                std::to_string(size) + " vs. " +
                                                std::to_string(kMaxRequestMessage) + ")");
  }
  return std::nullopt;
}

// Runs attempts until one ends the call. Each asks the source for a transport
// and opens a stream on it; a transport that is closing or draining is asked
// for again. An attempt the service never processed is sent once more, when
// no response message had come and the request was kept for it.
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

  std::optional<std::string> framed;  // prefix and message, encoded once
  bool retried_unprocessed = false;
  for (;;) {
    if (ctx.Canceled()) return Error(CanceledError());
    if (ctx.DeadlinePassed()) return Error(DeadlineError());
    auto t = source.GetTransport(ctx);
    if (!t.ok()) return t.error();
    auto opened = (*t)->OpenStream(ctx, [&](std::optional<uint32_t> max_list) {
      return BuildRequestHeaders(method, source.authority(), ctx, extras->metadata, max_list);
    });
    if (opened.retry) continue;  // closing or draining: ask for a transport again
    if (opened.error) return Error(*opened.error);
    transport::Stream& stream = *opened.stream;

    if (!framed) {
      // Encoded once, straight after the 5-byte prefix.
      framed.emplace(5, '\0');
      if (auto err = proto::Encode(request, *framed)) {
        stream.Finish(ErrorCode::CANCEL);
        return Error(Internal("grpc: error while marshaling: " + std::string(err->text())));
      }
      uint64_t size = framed->size() - 5;
      if (auto bad = CheckRequestSize(size)) {
        stream.Finish(ErrorCode::CANCEL);
        return Error(*bad);
      }
      // The prefix: flag 0 (not compressed), then the length, big-endian.
      uint32_t n = static_cast<uint32_t>(size);
      (*framed)[1] = static_cast<char>(n >> 24);
      (*framed)[2] = static_cast<char>(n >> 16);
      (*framed)[3] = static_cast<char>(n >> 8);
      (*framed)[4] = static_cast<char>(n);
    }
    // A copy is kept for a transparent retry only up to the replay limit; a
    // larger request goes to the stream as it is and cannot be sent again.
    bool replayable = framed->size() <= kReplayLimit;
    if (replayable) {
      stream.SendLast(*framed);
    } else {
      stream.SendLast(std::move(*framed));
      framed.reset();
    }
    if (response) response->Reset();
    if (metadata) *metadata = ResponseMetadata();  // of this attempt alone
    Attempt a = ResponseReader(stream, ctx, response, metadata, extras->max_received).Run();
    if (a.unprocessed && !retried_unprocessed && !a.got_message && replayable) {
      retried_unprocessed = true;  // the service never saw this stream: send it once more
      continue;
    }
    return a.error;
  }
}

}  // namespace reedrpc::call
