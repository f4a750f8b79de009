// The client side of one HTTP/2 connection as a state machine: bytes from
// the peer in; out come the frames to write and, for each stream, the events
// its call reads (header lists, data, the end, errors). It owns the stream
// table, the send and receive windows and the window estimation, both HPACK
// states, the peer's settings, the answers to SETTINGS and PING, GOAWAY and
// draining, and the bound on the frames it queues on its own.
//
// It has no threads, locks, sockets or clocks: the transport around it
// (transport.h) holds it under its mutex, feeds it what the socket reads and
// writes what it hands out. Each call reports what it changed in Effects.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rpc/base/result.h"
#include "rpc/base/status.h"
#include "rpc/hpack/decoder.h"
#include "rpc/hpack/encoder.h"
#include "rpc/http2/frame_decoder.h"
#include "rpc/http2/frame_format.h"
#include "rpc/http2/frame_reader.h"
#include "rpc/http2/http2_error.h"
#include "rpc/transport/flow_control.h"

namespace reedrpc::transport {

// What a stream hands to its call, in order of arrival.
struct StreamEvent {
  enum class Kind {
    kHeaders,  // a header block: `headers`, `end_stream`
    kData,     // message bytes: `data`
    kEnd,      // the stream ended without trailers: `status` tells how
    kError,    // the stream failed: `status`; `unprocessed` when the peer never saw it
  };
  Kind kind;
  hpack::HeaderList headers;
  bool end_stream = false;
  std::string data;
  Status status;
  bool unprocessed = false;
  std::optional<uint32_t> peer_reset;  // kError from the peer's RST_STREAM: its code
};

// The call status of a stream the peer reset with `code` (an HTTP/2 error
// code); CANCEL after the call's deadline counts as the deadline.
Status ResetStatus(uint32_t code, bool deadline_passed);

// What one call into the connection changed, for the transport to act on.
struct Effects {
  bool output = false;                  // there may be frames to write
  bool streams = false;                 // a stream ended, or the stream limit changed
  bool stopped_taking_streams = false;  // draining or closing began: tell the channel
  bool answered = false;                // an answer to the peer (SETTINGS or PING ACK) is queued
  int too_many_pings = 0;               // GOAWAYs ENHANCE_YOUR_CALM "too_many_pings" that came
  std::vector<uint32_t> woken;          // streams with new events
  // Streams with data waiting for window whose send windows (and the
  // connection's) have room again: a sender blocked on them may go on once
  // the writer has taken what now fits.
  std::vector<uint32_t> send_room;
};

class Connection {
 public:
  // The measuring PING's payload, fixed for every connection.
  static constexpr std::array<uint8_t, 8> kMeasuringPing = {'r', 'e', 'e', 'd', 'b', 'd', 'p', '1'};
  // The most memory that frames queued on the client's own account and not
  // yet written may hold (their bytes and their places in the queue); while
  // it is reached, the peer's bytes are not read.
  static constexpr size_t kMaxOwnBytes = 1 << 20;

  // Starts from the peer's first SETTINGS frame, applied and acknowledged.
  explicit Connection(const http2::SettingsFrame& first_settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // ---- Bytes from the peer ----
  // Processes every whole frame in what has arrived so far. Returns the
  // fatal error that ends the connection, if any; stream errors reset their
  // streams here and are not returned.
  std::optional<http2::Http2Error> Receive(std::span<const uint8_t> bytes, Effects& fx);
  // Whether the peer's bytes should wait until own frames have been written.
  bool ReadingPaused() const { return own_bytes_ >= kMaxOwnBytes && !closing(); }
  // Bytes of a frame begun and not yet complete.
  size_t partial_bytes() const { return reader_.buffered(); }

  // ---- Streams ----
  enum class Admission { kOpen, kWait, kRetry };
  // Whether a new stream may open now (kWait: the peer's limit is reached;
  // kRetry: this connection takes no more streams).
  Admission CanOpen() const;
  // The error a request header list of this size gives, if over the peer's limit.
  std::optional<Status> CheckHeaderListSize(const hpack::HeaderList& headers) const;
  std::optional<uint32_t> peer_max_header_list() const { return peer_max_header_list_; }
  // Opens the next stream with its header list queued. Needs CanOpen() == kOpen.
  // A `streaming` call's DATA starts a window measurement only once the
  // client has sent a message, or a window of data has arrived, since the
  // last one ended: the first answer to each message is measured as a unary
  // response is, a long stream of small messages not after every
  // acknowledgement. A unary call's DATA starts one whenever none is
  // outstanding, as always.
  uint32_t OpenStream(const hpack::HeaderList& headers, Effects& fx, bool streaming = false);
  // Used-up identifiers: the connection drains, as after a GOAWAY.
  bool IdsUsedUp() const { return next_stream_id_ > 0x7fffffff; }
  void Drain(Effects& fx);

  void SendLast(uint32_t id, std::string bytes, Effects& fx);
  // The stream's HEADERS wait no longer for its request (sending and
  // removing the stream end their wait too): the call sends nothing yet,
  // or waits for the response. True when they were waiting.
  bool ReleaseHeaders(uint32_t id, Effects& fx);
  // A stream that stays open for sending: queues DATA without END_STREAM,
  // after whatever the stream has queued already; nothing once the stream
  // cannot send (reset, ended, half-closed).
  void Send(uint32_t id, std::string bytes, Effects& fx);
  // Half-closes the stream: END_STREAM on its last queued DATA, or an empty
  // DATA frame with it. Idempotent.
  void CloseSend(uint32_t id, Effects& fx);
  // Whether the stream is open and not failed, whatever its sending side.
  bool Alive(uint32_t id) const;
  // Whether the stream failed before the peer processed any of it (its
  // call may be sent again).
  bool EndedUnprocessed(uint32_t id) const;
  // Whether Send on the stream would still queue anything.
  bool CanSend(uint32_t id) const;
  // Bytes of the stream's DATA queued and not yet taken by the writer.
  size_t Unsent(uint32_t id) const;
  // The stream's next event, if one has arrived; nullopt also for a stream
  // that is gone (`gone` set).
  std::optional<StreamEvent> TakeEvent(uint32_t id, bool& gone);
  // Whether TakeEvent would give an event or find the stream gone.
  bool HasEvent(uint32_t id) const;
  void Consumed(uint32_t id, size_t n, Effects& fx);
  // A message's prefix was read (`prefix_bytes` of it count as read now);
  // a message of n bytes follows, `have` of them here: grants what the
  // window would not let the peer send.
  void BeforeMessage(uint32_t id, size_t prefix_bytes, size_t n, size_t have, Effects& fx);
  // The call is done with the stream: reset it with `reset` unless it is
  // closed already (`even_if_ended`: also when the peer has ended it).
  void RemoveStream(uint32_t id, std::optional<http2::ErrorCode> reset, bool even_if_ended,
                    Effects& fx);

  // ---- Frames to write ----
  struct Batch {
    std::string bytes;
    size_t own = 0;                                    // OwnCost of own frames among them
    std::vector<std::pair<uint32_t, size_t>> headers;  // a stream's HEADERS ends at this offset
    bool last = false;                                 // closing, and nothing follows
  };
  // Whether anything may be written now (flow control applied to DATA). A
  // stream's HEADERS wait for its request, with what is queued behind them,
  // unless something due is among that (connection_output.cc).
  bool HasOutput() const;
  // Whether some of it should be written now rather than with the next
  // write: a WINDOW_UPDATE is, when the peer may need its window to send
  // what is still to come; every other frame is; and everything is while
  // closing or while the peer's bytes wait for our own to go.
  // `answers_due`: whether answers (SETTINGS and PING ACKs) are; the
  // transport may let them wait a little for company.
  bool HasDueOutput(bool answers_due = true) const;
  bool HasAnswers() const { return answers_ > 0; }
  // Moves up to about `max` bytes of what may be written now into `batch`.
  void TakeOutput(size_t max, Batch& batch);
  // The first `done` bytes of `batch` have reached the socket so far; more
  // may follow.
  void Sent(const Batch& batch, size_t done);
  // The batch is over: its first `done` bytes reached the socket, the rest
  // never will.
  void Written(const Batch& batch, size_t done, Effects& fx);

  // ---- The end ----
  // Stops taking streams; streams still open end with `stream_status`, a
  // GOAWAY of ours when `goaway`. False when closing had begun already.
  bool BeginClose(Status stream_status, bool goaway, Effects& fx);
  bool usable() const { return state_ == State::kOpen; }
  bool closing() const { return state_ == State::kClosing; }
  size_t open_streams() const { return streams_.size(); }
  bool has_stream(uint32_t id) const { return streams_.count(id) > 0; }
  void SetNextStreamIdForTest(uint32_t id) { next_stream_id_ = id; }

 private:
  struct StreamState;
  struct OutData {
    uint32_t stream_id;
    std::string bytes;
    size_t offset = 0;
    bool end_stream;
  };
  struct OutItem {
    std::string frame;            // a ready frame, or
    std::optional<OutData> data;  // DATA subject to flow control
    bool own = false;             // a frame the client sends on its own
    uint32_t headers_of = 0;      // the stream whose HEADERS this is
    // A WINDOW_UPDATE: its increment (0: another frame) and its stream (0:
    // the connection).
    uint32_t credit = 0;
    uint32_t credit_stream = 0;
    bool answer = false;  // a SETTINGS or PING ACK
  };
  // What a queued frame of our own holds: its bytes, and its item with the
  // heap's share of both. A flood of small answers is counted by this, not
  // by its bytes alone, which are a tenth of it.
  static size_t OwnCost(const std::string& frame) { return frame.size() + sizeof(OutItem) + 32; }
  enum class State { kOpen, kDraining, kClosing };

  // Inbound frames (connection_frames.cc).
  std::optional<http2::Http2Error> HandleFrame(const http2::FrameHeader& header,
                                               std::span<const uint8_t> payload, Effects& fx);
  // A decoded frame other than a header block's, by its type.
  std::optional<http2::Http2Error> OnFrame(const http2::Frame& frame, Effects& fx);
  std::optional<http2::Http2Error> OnData(const http2::DataFrame& f, Effects& fx);
  // Whether the stream may take `flow_length` bytes of DATA now; when not,
  // the stream fails as HTTP/2 says.
  bool AcceptData(StreamState& s, uint32_t flow_length, Effects& fx);
  // Hands the DATA to the stream's call: its padding back to the window,
  // its bytes, its end.
  void DeliverData(StreamState& s, const http2::DataFrame& f, Effects& fx);
  // The connection window and window estimation for n bytes of DATA.
  // `paced`: the DATA is a streaming call's (OpenStream).
  void CountReceived(uint32_t n, bool paced, Effects& fx);
  std::optional<http2::Http2Error> OnHeaderFragment(const http2::HeaderBlockSequencer::Fragment& f,
                                                    Effects& fx);
  void OnHeaderList(const http2::HeaderBlockSequencer::Fragment& f, hpack::DecodeResult r,
                    hpack::HeaderList list, Effects& fx);
  std::optional<http2::Http2Error> OnRstStream(const http2::RstStreamFrame& f, Effects& fx);
  std::optional<http2::Http2Error> OnSettings(const http2::SettingsFrame& f, Effects& fx);
  void OnPing(const http2::PingFrame& f, Effects& fx);
  void OnGoAway(const http2::GoAwayFrame& f, Effects& fx);
  std::optional<http2::Http2Error> OnWindowUpdate(const http2::WindowUpdateFrame& f, Effects& fx);
  std::optional<http2::Http2Error> OnStreamError(const http2::Http2Error& e, Effects& fx);
  std::optional<http2::Http2Error> ApplySettings(const http2::SettingsFrame& f, Effects& fx);

  // Streams and the queue (connection.cc).
  bool WasOpened(uint32_t id) const { return (id & 1) == 1 && id < next_stream_id_; }
  void QueueOwn(std::string frame, Effects& fx);
  void QueueAnswer(std::string frame, Effects& fx);
  void QueueWindowUpdate(uint32_t stream_id, uint32_t increment, Effects& fx);
  bool ReleaseHeaders(StreamState& s, Effects& fx);
  void Deliver(StreamState& s, StreamEvent event, Effects& fx);
  void FailStream(StreamState& s, Status status, std::optional<http2::ErrorCode> reset, Effects& fx,
                  bool unprocessed = false);
  void DropQueuedData(uint32_t stream_id);
  void OnRemoteEnd(StreamState& s, bool by_trailers, Effects& fx);
  void EndIfDrained(Effects& fx);
  bool TakeData(OutData& d, std::string& out);
  // What may go now, and what should (connection_output.cc).
  // Items at the front of the queue that may be taken now: those before
  // HEADERS that wait for their request, or all when something due is
  // queued behind those.
  size_t Takeable() const;
  bool AwaitsRequest(const OutItem& item) const;
  // Whether `item` should go now (`connection_needed` caches the answer for
  // the connection's WINDOW_UPDATEs).
  bool Due(const OutItem& item, bool answers_due, std::optional<bool>& connection_needed) const;
  // Whether the peer may need the window that queued WINDOW_UPDATEs on the
  // stream (or the connection) return, to send what is still to come.
  bool CreditNeeded(uint32_t stream_id) const;
  bool ConnectionCreditNeeded() const;
  bool BlockedDataMayGo() const;
  void CreditTaken(const OutItem& item);
  // The stream's DATA still queued (blocked or in the queue), if any.
  OutData* QueuedData(uint32_t id);
  // Adds to `fx.send_room` the blocked streams (all, or only `id`) that the
  // windows let send now.
  void NoteSendRoom(std::optional<uint32_t> id, Effects& fx) const;

  State state_ = State::kOpen;
  uint32_t next_stream_id_ = 1;
  std::map<uint32_t, std::unique_ptr<StreamState>> streams_;
  size_t requests_pending_ = 0;  // streams whose HEADERS wait for their request
  // What the peer announced.
  uint32_t max_concurrent_ = 100;
  int64_t peer_initial_window_ = http2::kDefaultWindow;
  std::optional<uint32_t> peer_max_header_list_;
  hpack::HpackEncoder encoder_;
  hpack::HpackDecoder decoder_;
  // Send side.
  int64_t send_window_ = http2::kDefaultWindow;
  std::deque<OutItem> queue_;
  std::map<uint32_t, OutData> blocked_;  // DATA waiting for window
  size_t own_bytes_ = 0;                 // OwnCost of own frames queued, not written
  size_t answers_ = 0;                   // answers queued
  // Receive side: the connection window and window estimation.
  uint32_t recv_window_ = http2::kDefaultWindow;
  uint32_t recv_unacked_ = 0;
  uint64_t unsent_credit_ = 0;  // increments of the connection's WINDOW_UPDATEs still queued
  uint32_t stream_recv_window_ = http2::kDefaultWindow;
  bool ping_outstanding_ = false;
  uint64_t ping_sample_ = 0;
  uint64_t since_measured_ = UINT64_MAX;  // DATA bytes since the last measurement ended
  bool sent_since_measured_ = false;      // a message queued since it began
  // Framing.
  http2::FrameReader reader_;
  http2::HeaderBlockSequencer sequencer_;
};

}  // namespace reedrpc::transport
