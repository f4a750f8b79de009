// The response side of a call: the checks of its header blocks, the status
// its trailers give, and the reader that takes one attempt's events from the
// stream in order.
#include "rpc/call/response_reader.h"

#include "rpc/base/quote.h"
#include "rpc/base/wait.h"
#include "rpc/call/message_framer.h"
#include "rpc/call/wire_values.h"
#include "rpc/proto/status_record.h"

namespace reedrpc::call {

using http2::ErrorCode;
using transport::StreamEvent;

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The status of a response the call cannot take: Internal, with `text`.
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
// through the framer, then the trailers or the stream's end.
class ResponseReader {
 public:
  ResponseReader(transport::CallStream& stream, const CallContext& ctx, proto::Message* response,
                 ResponseMetadata* metadata, size_t max_metadata, size_t max_message)
      : stream_(stream),
        ctx_(ctx),
        response_(response),
        metadata_(metadata),
        max_metadata_(max_metadata),
        max_message_(max_message) {}

  // Reads events until the attempt ends, which finishes the stream.
  Attempt Run();

 private:
  // Waits for the next event; sets `out` or gives the attempt's end.
  std::optional<Attempt> Next(StreamEvent& out);
  // The first event: the response's header block, checked; the attempt's
  // end when it fails, or when the block is trailers-only.
  std::optional<Attempt> OnFirstHeaders(const StreamEvent& e);
  // Any later event; the attempt's end, if it brings one.
  std::optional<Attempt> OnEvent(const StreamEvent& e);
  // The block that ends the stream: the status it gives, or its fault.
  Attempt OnTrailers(const hpack::HeaderList& trailers);
  Attempt FromStreamError(const StreamEvent& e);
  // A message has come whole: checks its flag and decodes it.
  std::optional<Attempt> TakeMessage(uint8_t flag, std::string_view body);
  // Goes on with the messages in the framer; the attempt's end, if any.
  std::optional<Attempt> ReadMessages();
  Attempt AtEnd(Status end_status);
  // The attempt fails with `s`; the retry hears whether a message had come.
  Attempt Failed(Status s) const { return Attempt{Error(std::move(s)), false, messages_ > 0}; }
  // Keeps the caller's part of a block, when the caller asked for it.
  void Keep(const hpack::HeaderList& block, bool trailers);

  transport::CallStream& stream_;
  const CallContext& ctx_;
  proto::Message* response_;
  ResponseMetadata* metadata_;  // null when the caller did not ask
  size_t max_metadata_;         // entries it keeps at most
  size_t max_message_;          // the largest message it takes
  MessageBuffer message_;
  MessageFramer framer_{message_.get()};
  std::string grpc_encoding_;
  int messages_ = 0;
};

std::optional<Attempt> ResponseReader::Next(StreamEvent& out) {
  WaitOutcome w = stream_.Next(ctx_, out);
  if (w == WaitOutcome::kReady) return std::nullopt;
  stream_.Finish(ErrorCode::CANCEL);
  return Failed(WaitStatus(w));
}

// A reset by the peer gives its code's status (CANCEL once the deadline has
// passed reads as DeadlineExceeded); any other failure carries its own.
// `unprocessed` is passed on, for the retry.
Attempt ResponseReader::FromStreamError(const StreamEvent& e) {
  stream_.Finish(std::nullopt);
  Status s = e.peer_reset ? transport::ResetStatus(*e.peer_reset, ctx_.DeadlinePassed()) : e.status;
  return Attempt{Error(std::move(s)), e.unprocessed, messages_ > 0};
}

void ResponseReader::Keep(const hpack::HeaderList& block, bool trailers) {
  if (metadata_ == nullptr) return;
  AppendReceived(block, max_metadata_, trailers ? metadata_->trailers : metadata_->headers,
                 *metadata_);
}

std::optional<Attempt> ResponseReader::TakeMessage(uint8_t flag, std::string_view body) {
  std::optional<Status> bad;
  if (flag == 1) {
    // Compressed: no decompressor is installed, so this fails either way.
    bad = CompressedRefused(grpc_encoding_);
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
    return Failed(*bad);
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
      if (prefix->length > max_message_) {
        stream_.Finish(ErrorCode::CANCEL);
        return Failed(ReceivedTooLarge(prefix->length, max_message_));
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
  if (framer_.Partial()) return Failed(UnexpectedEofError());
  if (!end_status.ok()) return Failed(std::move(end_status));
  if (messages_ == 0) return Attempt{Error::Plain(std::string(kEofText))};
  return Attempt{std::nullopt, false, true};
}

Attempt ResponseReader::OnTrailers(const hpack::HeaderList& trailers) {
  EndStatus st = StatusFromTrailers(trailers);
  if (st.malformed) {
    stream_.Finish(ErrorCode::PROTOCOL_ERROR, true);
    return Failed(st.status);
  }
  return AtEnd(st.status);
}

std::optional<Attempt> ResponseReader::OnFirstHeaders(const StreamEvent& e) {
  if (e.kind == StreamEvent::Kind::kError) return FromStreamError(e);
  if (e.kind != StreamEvent::Kind::kHeaders) {
    stream_.Finish(ErrorCode::PROTOCOL_ERROR);
    return Failed(InvalidFrameError());
  }
  // Kept before the checks, so that a failing response still shows what it
  // carried; a first block that ends the stream is trailers-only.
  Keep(e.headers, e.end_stream);
  if (auto bad = CheckResponseHeaders(e.headers, e.end_stream, &grpc_encoding_)) {
    stream_.Finish(ErrorCode::PROTOCOL_ERROR, true);
    return Failed(*bad);
  }
  if (e.end_stream) return OnTrailers(e.headers);
  return std::nullopt;
}

std::optional<Attempt> ResponseReader::OnEvent(const StreamEvent& e) {
  switch (e.kind) {
    case StreamEvent::Kind::kData:
      if (size_t counted = framer_.Append(e.data)) stream_.Consumed(counted);
      return ReadMessages();
    case StreamEvent::Kind::kHeaders:
      if (!e.end_stream) {
        stream_.Finish(ErrorCode::PROTOCOL_ERROR, true);
        return Failed(Internal("a HEADERS frame cannot appear in the middle of a stream"));
      }
      Keep(e.headers, true);
      return OnTrailers(e.headers);
    case StreamEvent::Kind::kEnd:
      return AtEnd(e.status);
    case StreamEvent::Kind::kError:
      return FromStreamError(e);
  }
  return std::nullopt;
}

Attempt ResponseReader::Run() {
  StreamEvent e;
  if (auto end = Next(e)) return *end;
  if (auto end = OnFirstHeaders(e)) return *end;
  // Read: the list goes before the trailers' own is decoded, so that the
  // call never holds two.
  hpack::HeaderList().swap(e.headers);
  for (;;) {
    if (auto end = Next(e)) return *end;
    if (auto end = OnEvent(e)) return *end;
  }
}

}  // namespace

Attempt ReadAttempt(transport::CallStream& stream, const CallContext& ctx, proto::Message* response,
                    ResponseMetadata* metadata, size_t max_metadata, size_t max_message) {
  return ResponseReader(stream, ctx, response, metadata, max_metadata, max_message).Run();
}

std::optional<Error> ReadResponse(transport::CallStream& stream, const CallContext& ctx,
                                  proto::Message* response, ResponseMetadata* metadata) {
  return ReadAttempt(stream, ctx, response, metadata, kDefaultMaxReceivedMetadata).error;
}

namespace {

// The fields of a first block that its checks look at.
struct FirstBlock {
  const std::string* status = nullptr;
  const std::string* content_type = nullptr;
};

// Finds the block's fields in one pass that also checks every "-bin" value
// and, in a block that ends the stream, "grpc-status"; the error when one
// fails.
std::optional<Status> ScanFirstBlock(const hpack::HeaderList& headers, bool ends_stream,
                                     std::string* grpc_encoding, FirstBlock& found) {
  for (const auto& f : headers) {
    if (auto bad = CheckBinary(f)) return bad;
    if (f.name == ":status") {
      found.status = &f.value;
    } else if (f.name == "content-type") {
      found.content_type = &f.value;
    } else if (f.name == "grpc-encoding") {
      *grpc_encoding = f.value;
    } else if (f.name == "grpc-status" && ends_stream) {
      auto r = ParseInt32(f.value);
      if (r.index() == 1) return MalformedGrpcStatus(std::get<1>(r));
    }
  }
  return std::nullopt;
}

// A missing or non-200 :status and a wrong content-type are told together,
// in one text. The code is the HTTP status's (Internal when it is missing),
// or Unknown when only the content-type is wrong.
std::optional<Status> CheckStatusAndType(const FirstBlock& block) {
  std::string complaints;
  Code code = Code::kUnknown;
  auto complain = [&](const std::string& text) {
    if (!complaints.empty()) complaints += "; ";
    complaints += text;
  };
  if (block.status == nullptr) {
    code = Code::kInternal;
    complain("malformed header: missing HTTP status");
  } else if (*block.status != "200") {
    auto r = ParseInt32(*block.status);
    if (r.index() == 1) return Internal("transport: malformed http-status: " + std::get<1>(r));
    int n = std::get<0>(r);
    code = CodeForHttpStatus(n);
    complain("unexpected HTTP status code received from server: " + std::to_string(n) + " (" +
             std::string(ReasonPhrase(n)) + ")");
  }
  if (block.content_type == nullptr) {
    complain("malformed header: missing HTTP content-type");
  } else if (!IsGrpcContentType(*block.content_type)) {
    complain("transport: received unexpected content-type " + Quote(*block.content_type));
  }
  if (complaints.empty()) return std::nullopt;
  return Status(code, complaints);
}

}  // namespace

std::optional<Status> CheckResponseHeaders(const hpack::HeaderList& headers, bool ends_stream,
                                           std::string* grpc_encoding) {
  FirstBlock block;
  if (auto bad = ScanFirstBlock(headers, ends_stream, grpc_encoding, block)) return bad;
  return CheckStatusAndType(block);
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

}  // namespace reedrpc::call
