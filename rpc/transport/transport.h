// One established HTTP/2 connection to the service, client side.
//
// Threads: a reader thread takes every frame from the peer, answers SETTINGS
// and PING, and hands header lists, data and stream ends to the streams; a
// writer thread alone writes to the socket, draining one ordered queue of
// frames (the streams' and the connection's own) with flow control applied
// to DATA. Calls run on their own threads and block on their stream.
//
// Lifetime: the channel holds the Transport in a shared_ptr, and so does each
// stream handle, so a connection that the channel drops (after a GOAWAY, say)
// stays valid under the calls still on it. Close() must be called from a
// thread that is neither the reader nor the writer before the last owner
// lets go.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "rpc/base/context.h"
#include "rpc/base/mutex.h"
#include "rpc/base/result.h"
#include "rpc/base/status.h"
#include "rpc/hpack/decoder.h"
#include "rpc/hpack/encoder.h"
#include "rpc/http2/frame_decoder.h"
#include "rpc/http2/frame_format.h"
#include "rpc/transport/flow_control.h"
#include "rpc/transport/socket.h"

namespace reedrpc::transport {

class Transport;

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

// Told when a transport stops taking new streams (it is draining after a
// GOAWAY, or closing) and again when it begins to close. Called from the
// transport's threads or a caller's, with no transport lock held; the
// listener must not call Close() from inside it.
class TransportListener {
 public:
  virtual ~TransportListener() = default;
  virtual void OnTransportChanged(Transport* transport) = 0;
};

// What the connection attempt hands over once the handshake is done.
struct Handshake {
  Fd fd;                          // connected, preface and SETTINGS written
  http2::SettingsFrame settings;  // the service's first frame
  std::string leftover;           // bytes read past that frame
  std::string connection_text;    // "tcp a->b", for read and write errors
};

// A call's end of one stream. All methods are thread-safe, but one call
// uses a stream at a time.
class Stream {
 public:
  Stream(std::shared_ptr<Transport> transport, uint32_t id)
      : transport_(std::move(transport)), id_(id) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t id() const { return id_; }

  // Queues the framed request with END_STREAM; the writer sends it as the
  // peer's windows allow. Does not wait.
  void SendLast(std::string bytes);

  // Takes the next event, waiting under ctx. kReady when `out` was filled.
  WaitOutcome Next(const CallContext& ctx, StreamEvent& out);

  // Flow control: n bytes of data were taken from events; a message of n
  // bytes is about to be read of which `have` are already here.
  void Consumed(size_t n);
  void BeforeMessage(size_t n, size_t have);

  // Ends the call's use of the stream. With a code, resets the stream unless
  // it is already closed (both ends done, or reset); `even_if_ended` resets
  // one the peer has ended too, unless the peer reset it.
  void Finish(std::optional<http2::ErrorCode> reset, bool even_if_ended = false);

 private:
  std::shared_ptr<Transport> transport_;
  uint32_t id_;
  bool finished_ = false;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // The measuring PING's payload, fixed for every connection.
  static constexpr std::array<uint8_t, 8> kMeasuringPing = {'r', 'e', 'e', 'd', 'b', 'd', 'p', '1'};

  static std::shared_ptr<Transport> Start(Handshake handshake, TransportListener* listener);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Opens a stream: waits (under ctx) while the peer's stream limit is
  // reached, builds the header list with `build` at the last moment, checks
  // its size against the peer's limit and queues HEADERS.
  struct Opened {
    std::unique_ptr<Stream> stream;
    std::optional<Status> error;  // the call fails with it
    bool retry = false;           // draining or closing: ask for another transport
  };
  Opened OpenStream(const CallContext& ctx,
                    const std::function<Result<hpack::HeaderList>()>& build);

  // Whether new streams may start here.
  bool Usable();
  // Whether it is closing or closed (Close() then returns without waiting
  // for calls).
  bool Closing();

  // Ends the connection from its owner: GOAWAY (NO_ERROR, "client transport
  // shutdown"), at most 5 seconds for it to be written and 10 for any write,
  // then the socket is closed and both threads joined. Streams still open end
  // with Canceled "grpc: the client connection is closing". Idempotent.
  void Close();

  // For tests: whether the threads have ended; where stream ids start.
  bool ClosedForTest();
  void SetNextStreamIdForTest(uint32_t id);

 private:
  friend class Stream;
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
  };
  enum class State { kOpen, kDraining, kClosing };

  Transport(Handshake handshake, TransportListener* listener);

  Opened OpenStreamLocked(const CallContext& ctx,
                          const std::function<Result<hpack::HeaderList>()>& build);
  void ReaderLoop();
  void WriterLoop();
  bool ReadMore(std::string& error);
  void HandleFrame(const http2::FrameHeader& header, std::span<const uint8_t> payload,
                   std::optional<std::string>& fatal);

  void OnData(const http2::DataFrame& f, std::optional<std::string>& fatal);
  void OnHeaderFragment(const http2::HeaderBlockSequencer::Fragment& f,
                        std::optional<std::string>& fatal);
  void OnHeaderList(const http2::HeaderBlockSequencer::Fragment& f, hpack::DecodeResult r,
                    hpack::HeaderList list, std::optional<std::string>& fatal);
  void OnRstStream(const http2::RstStreamFrame& f, std::optional<std::string>& fatal);
  void OnSettings(const http2::SettingsFrame& f, std::optional<std::string>& fatal);
  void OnPing(const http2::PingFrame& f);
  void OnGoAway(const http2::GoAwayFrame& f);
  void OnWindowUpdate(const http2::WindowUpdateFrame& f, std::optional<std::string>& fatal);
  void OnStreamError(const http2::FrameError& e, std::optional<std::string>& fatal);
  // Waits while the frames the client queued on its own and has not yet
  // written reach their bound, so a peer that floods faster than it reads
  // stops being read.
  void WaitForOwnFramesToDrain();

  // Require mu_.
  std::optional<std::string> ApplySettings(const http2::SettingsFrame& f) RP_REQUIRES(mu_);
  // Queues a frame the client sends on its own (an ACK, a reset, a window
  // update, the measuring PING); these count toward one bound.
  void QueueFrame(std::string frame) RP_REQUIRES(mu_);
  // Whether a stream identifier names a stream the client has opened here.
  bool WasOpened(uint32_t stream_id) const RP_REQUIRES(mu_);
  void QueueWindowUpdate(uint32_t stream_id, uint32_t increment) RP_REQUIRES(mu_);
  void Deliver(StreamState& s, StreamEvent event) RP_REQUIRES(mu_);
  void FailStream(StreamState& s, Status status, std::optional<http2::ErrorCode> reset,
                  bool unprocessed = false) RP_REQUIRES(mu_);
  void DropQueuedData(uint32_t stream_id) RP_REQUIRES(mu_);
  void OnRemoteEnd(StreamState& s) RP_REQUIRES(mu_);
  void RemoveStream(uint32_t id, std::optional<http2::ErrorCode> reset, bool even_if_ended);
  // Starts closing: streams end with `stream_status`; GOAWAY when asked.
  // Returns whether this call began the closing.
  bool BeginClose(Status stream_status, bool send_goaway) RP_REQUIRES(mu_);
  void NotifyListener();

  // Constant after construction.
  Fd fd_;
  const std::string connection_text_;
  TransportListener* const listener_;

  Mutex mu_;
  std::condition_variable_any writer_cv_;  // queue changed, window grew, closing
  std::condition_variable_any state_cv_;   // stream quota, queue drained, GOAWAY written
  State state_ RP_GUARDED_BY(mu_) = State::kOpen;
  uint32_t next_stream_id_ RP_GUARDED_BY(mu_) = 1;
  std::map<uint32_t, std::shared_ptr<StreamState>> streams_ RP_GUARDED_BY(mu_);
  // What the peer announced.
  uint32_t max_concurrent_ RP_GUARDED_BY(mu_) = 100;
  int64_t peer_initial_window_ RP_GUARDED_BY(mu_) = http2::kDefaultWindow;
  std::optional<uint32_t> peer_max_header_list_ RP_GUARDED_BY(mu_);
  hpack::HpackEncoder encoder_ RP_GUARDED_BY(mu_);
  // Send side.
  int64_t send_window_ RP_GUARDED_BY(mu_) = http2::kDefaultWindow;
  std::deque<OutItem> queue_ RP_GUARDED_BY(mu_);
  std::map<uint32_t, OutData> blocked_ RP_GUARDED_BY(mu_);  // DATA waiting for window
  size_t own_bytes_ RP_GUARDED_BY(mu_) = 0;                 // own frames queued, not written
  bool writer_done_ RP_GUARDED_BY(mu_) = false;
  // Receive side: the connection window and window estimation.
  uint32_t recv_window_ RP_GUARDED_BY(mu_) = http2::kDefaultWindow;
  uint32_t recv_unacked_ RP_GUARDED_BY(mu_) = 0;
  uint32_t stream_recv_window_ RP_GUARDED_BY(mu_) = http2::kDefaultWindow;
  bool ping_outstanding_ RP_GUARDED_BY(mu_) = false;
  uint64_t ping_sample_ RP_GUARDED_BY(mu_) = 0;
  uint32_t last_stream_opened_ RP_GUARDED_BY(mu_) = 0;
  bool joined_ RP_GUARDED_BY(mu_) = false;
  bool notify_after_open_ RP_GUARDED_BY(mu_) = false;  // OpenStream began draining

  // Reader thread only.
  hpack::HpackDecoder decoder_;
  http2::HeaderBlockSequencer sequencer_;
  std::string in_;
  size_t in_pos_ = 0;

  std::thread reader_;
  std::thread writer_;
  Mutex join_mu_;  // serialises Close()
};

}  // namespace reedrpc::transport
