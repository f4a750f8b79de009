/*
 * Drives a connection core by pulling: a reader asks CoreStream for its next event, and only when
 * none is queued does FeedMore push another piece of input into the core. Output is drained by
 * Flush after the steps that can produce it, which stands in for the socket's writer. The calls
 * share one connection and one input, so running one call also feeds the streams of the others. A
 * stream must be opened first, since its nonzero id is what the run methods take.
 */
#include "fuzz/core_driver.h"

#include "rpc/base/byte_reader.h"
#include "rpc/base/wait.h"
#include "rpc/call/response_reader.h"
#include "rpc/call/stream_call.h"

namespace reedrpc::fuzz {

class CoreDriver::CoreStream final : public transport::CallStream {
 public:
  CoreStream(CoreDriver& d, uint32_t id) : d_(d), id_(id) {}

  WaitOutcome Next(const CallContext&, transport::StreamEvent& out) override {
    for (;;) {
      bool gone = false;
      // Queued events go first, so input advances only once this stream has nothing left to read.
      // One piece may hold no event for this stream, hence the loop.
      if (auto e = d_.conn_.TakeEvent(id_, gone)) {
        out = std::move(*e);
        return WaitOutcome::kReady;
      }
      // With the stream gone or the input finished, no event can come any more; an error event is
      // made up so that the reader ends instead of looping.
      if (gone || !d_.FeedMore()) {
        out = transport::StreamEvent{transport::StreamEvent::Kind::kError,
                                     {},
                                     false,
                                     {},
                                     Status(Code::kInternal, "stream is gone")};
        return WaitOutcome::kReady;
      }
    }
  }
  void Consumed(size_t n) override {
    transport::Effects fx;
    d_.conn_.Consumed(id_, n, fx);
    d_.Flush();
  }
  void BeforeMessage(size_t prefix_bytes, size_t n, size_t have) override {
    transport::Effects fx;
    d_.conn_.BeforeMessage(id_, prefix_bytes, n, have, fx);
    d_.Flush();
  }
  void Finish(std::optional<http2::ErrorCode> reset, bool even_if_ended) override {
    transport::Effects fx;
    d_.conn_.RemoveStream(id_, reset, even_if_ended, fx);
    d_.Flush();
  }

 private:
  CoreDriver& d_;
  uint32_t id_;
};

// A chunk of 0 becomes 1: an empty piece would never shorten rest_, and Next would loop forever.
CoreDriver::CoreDriver(std::string_view service_bytes, size_t chunk)
    : conn_(http2::SettingsFrame{false, {}}), rest_(service_bytes), chunk_(chunk ? chunk : 1) {
  Flush();
}

uint32_t CoreDriver::Open(const std::string& path) {
  transport::Effects fx;
  // 0 can mark refusal because HTTP/2 never gives a request stream that id.
  if (conn_.CanOpen() != transport::Connection::Admission::kOpen) return 0;
  return conn_.OpenStream({{":method", "POST"},
                           {":scheme", "http"},
                           {":path", path},
                           {":authority", "fuzz:1"},
                           {"content-type", "application/grpc"},
                           {"te", "trailers"}},
                          fx);
}

uint32_t CoreDriver::OpenCall() {
  uint32_t id = Open("/reedparlor.v1.GameManager/CreateGame");
  if (id == 0) return 0;
  transport::Effects fx;
  // Five bytes of gRPC prefix (flag 0, big-endian length 5), then field 1 holding the three bytes
  // "pig". The explicit 10 is needed because the literal starts with NUL bytes.
  conn_.SendLast(id, std::string("\0\0\0\0\x05\x0a\x03pig", 10), fx);
  Flush();
  return id;
}

std::optional<Error> CoreDriver::RunCall(uint32_t id, gamemanagerpb::CreateGameResponse& response) {
  CoreStream stream(*this, id);
  return call::ReadResponse(stream, CallContext(), &response);
}

uint32_t CoreDriver::OpenStreamCall() {
  uint32_t id = Open("/reedparlor.v1.GameManager/Chat");
  if (id == 0) return 0;
  transport::Effects fx;
  conn_.ReleaseHeaders(id, fx);
  Flush();
  return id;
}

Status CoreDriver::RunStreamCall(uint32_t id, uint32_t sends) {
  CoreStream stream(*this, id);
  CallContext ctx;
  ResponseMetadata metadata;
  call::StreamReceiver receiver(stream, ctx, call::kMaxResponseMessage, metadata,
                                kDefaultMaxReceivedMetadata);
  for (int step = 0; step < 100000; ++step) {
    // One fed event can yield several results, so all are taken before waiting again. Those turns
    // advance step too, and the bits of sends at their positions go unused.
    if (auto e = receiver.Take()) {
      if (e->kind == call::StreamCallEvent::Kind::kEnd) {
        stream.Finish(e->reset, e->reset_even_if_ended);
        return e->status;
      }
      if (e->kind == call::StreamCallEvent::Kind::kMessage) {
        gamemanagerpb::CreateGameResponse response;
        (void)response.DecodeFrom(AsBytes(e->message));
      }
      continue;
    }
    transport::Effects fx;
    // The limit of 32 keeps the shift within the width of sends. With sends = 0x11, step 0 sends a
    // message and step 4 half-closes, if the receiver has nothing to hand out on those turns.
    if (step < 32 && (sends >> step & 1)) {
      if (step % 5 == 4) {
        conn_.CloseSend(id, fx);
      } else {
        conn_.Send(id, std::string("\0\0\0\0\x05\x0a\x03pig", 10), fx);
      }
      Flush();
    }
    transport::StreamEvent ev;
    (void)stream.Next(ctx, ev);
    receiver.Feed(std::move(ev));
  }
  // Reached only when the step limit runs out; the stream is still removed, so it does not stay
  // open in the connection.
  stream.Finish(http2::ErrorCode::CANCEL, false);
  return Status(Code::kInternal, "the stream did not end");
}

void CoreDriver::Close() {
  transport::Effects fx;
  conn_.BeginClose(ClosingError(), true, fx);
  Flush();
}

bool CoreDriver::FeedMore() {
  if (ended_) return false;
  transport::Effects fx;
  std::optional<http2::Http2Error> fault;
  std::optional<std::string> error;
  if (conn_.ReadingPaused()) {
    Flush();  // the answers are written; what was read goes on
    fault = conn_.Receive({}, fx);
  } else if (!rest_.empty()) {
    // substr stops at the end: 10 bytes with a chunk of 4 arrive as 4, 4 and 2.
    std::string_view piece = rest_.substr(0, chunk_);
    rest_.remove_prefix(piece.size());
    fault = conn_.Receive(AsBytes(piece), fx);
  } else {
    error = std::string(kEofText);
  }
  if (fault) error = fault->text();
  // A protocol fault and the end of input close the connection the same way. This call still
  // returns true, so that Next looks once more for what the close queued; the following call
  // returns false.
  if (error) {
    conn_.BeginClose(Status(Code::kUnavailable, "error reading from server: " + *error), true, fx);
    ended_ = true;
  }
  Flush();
  return true;
}

void CoreDriver::Flush() {
  // The bound stops a core that keeps reporting output from hanging the run.
  for (int i = 0; i < 1000 && conn_.HasOutput(); ++i) {
    transport::Connection::Batch batch;
    conn_.TakeOutput(1 << 20, batch);
    transport::Effects fx;
    conn_.Written(batch, batch.bytes.size(), fx);
  }
}

}  // namespace reedrpc::fuzz
