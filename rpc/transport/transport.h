// One established HTTP/2 connection to the service, client side: the
// connection core (connection.h) with a socket and the threads around it.
//
// What callers see: a call opens a Stream, queues its request and takes its
// stream's events (Next); it needs no other thread to get its response,
// since a call that waits reads the socket itself when nobody else does.
// The owner (the channel) runs the connection's I/O between calls, on a
// thread of its own (Serve) or on the transport's (StartOwnThread), and
// ends it with Close. How the reading and writing are shared between these
// threads is in transport_impl.h.
//
// Thread safety: every method may be called from any thread; one call uses
// a stream at a time, and one thread serves a transport at a time.
//
// Lifetime: the channel holds the Transport in a shared_ptr, and so does each
// stream handle, so a connection that the channel drops (after a GOAWAY, say)
// stays valid under the calls still on it. Close() must be called from a
// thread that is neither the reader nor the writer before the last owner
// lets go.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rpc/base/context.h"
#include "rpc/base/result.h"
#include "rpc/base/status.h"
#include "rpc/hpack/header_field.h"
#include "rpc/http2/frame_decoder.h"
#include "rpc/transport/connection.h"
#include "rpc/transport/security.h"
#include "rpc/transport/socket.h"

namespace reedrpc::transport {

class Transport;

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
  std::string leftover;           // bytes read past that frame (plaintext)
  std::string connection_text;    // "tcp a->b", for read and write errors
  // The filter every byte passes through on a secured connection; none in
  // plaintext.
  std::unique_ptr<SecureSession> session;
};

// What a call reads and does on its stream.
class CallStream {
 public:
  virtual ~CallStream() = default;
  // Takes the next event, waiting under ctx. kReady when `out` was filled.
  virtual WaitOutcome Next(const CallContext& ctx, StreamEvent& out) = 0;
  // Flow control: n bytes of data count as read. A message's prefix has
  // been read: its `prefix_bytes` not counted yet count as read, then a
  // message of n bytes is about to be read of which `have` are already
  // here, and the stream grants what the window would not let the peer send.
  virtual void Consumed(size_t n) = 0;
  virtual void BeforeMessage(size_t prefix_bytes, size_t n, size_t have) = 0;
  // Ends the call's use of the stream. With a code, resets the stream unless
  // it is already closed (both ends done, or reset); `even_if_ended` resets
  // one the peer has ended too, unless the peer reset it.
  virtual void Finish(std::optional<http2::ErrorCode> reset, bool even_if_ended = false) = 0;
};

// A call's end of one stream on a transport. All methods are thread-safe,
// but one call uses a stream at a time.
class Stream final : public CallStream {
 public:
  Stream(std::shared_ptr<Transport> transport, uint32_t id)
      : transport_(std::move(transport)), id_(id) {}
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t id() const { return id_; }

  // Queues the framed request with END_STREAM; the writer sends it as the
  // peer's windows allow. Does not wait.
  void SendLast(std::string bytes);

  // A stream that stays open for sending. Send queues `bytes` as DATA
  // without END_STREAM, then waits under ctx while more than kSendBound of
  // the stream's bytes are queued and not yet written (the peer's windows
  // hold them back), reading the socket itself when nobody else does, so
  // that a sender holds about one window of unsent data at most. kEnded:
  // the stream can send no more (the peer ended or reset it, the connection
  // closed, or CloseSend came first); the call's status tells why.
  // CloseSend half-closes the stream (END_STREAM); idempotent. Either may
  // run on one thread while Next waits on another.
  static constexpr size_t kSendBound = 64 * 1024;
  enum class SendOutcome { kSent, kEnded, kCanceled, kDeadline };
  // `close_send`: END_STREAM follows the bytes, on their last frame.
  SendOutcome Send(const CallContext& ctx, std::string bytes, bool close_send = false);
  void CloseSend();
  // Whether the stream ended before the peer processed any of it (its
  // HEADERS never reached the peer, REFUSED_STREAM, or above a GOAWAY's last
  // stream): the call may be sent again.
  bool Unprocessed();
  // Writes what the stream has queued (its HEADERS, when no message is to
  // follow at once) now rather than with the next request.
  void Flush();

  WaitOutcome Next(const CallContext& ctx, StreamEvent& out) override;
  void Consumed(size_t n) override;
  void BeforeMessage(size_t prefix_bytes, size_t n, size_t have) override;
  void Finish(std::optional<http2::ErrorCode> reset, bool even_if_ended = false) override;

 private:
  std::shared_ptr<Transport> transport_;
  uint32_t id_;
  bool finished_ = false;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  static constexpr std::array<uint8_t, 8> kMeasuringPing = Connection::kMeasuringPing;

  // With an I/O thread of its own.
  static Result<std::shared_ptr<Transport>> Start(Handshake handshake, TransportListener* listener);
  // Without one: the owner runs the I/O with Serve(), or hands it to a
  // thread of the transport's own with StartOwnThread(). Fails, as opening a
  // channel does, when the transport's wake-ups cannot be made.
  static Result<std::shared_ptr<Transport>> Adopt(Handshake handshake, TransportListener* listener);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Runs the connection's I/O on the calling thread: reads and answers the
  // peer, writes what callers left queued. Returns when the connection has
  // ended, when `wake_fd` (if not -1) becomes readable (it is not cleared),
  // or when `until` passes. One thread serves a transport at a time.
  enum class Served { kEnded, kWoken, kTimeout };
  Served Serve(int wake_fd, std::optional<SteadyTime> until);
  void StartOwnThread();

  // Opens a stream: waits (under ctx) while the peer's stream limit is
  // reached, builds the header list with `build` at the last moment, checks
  // its size against the peer's limit and queues HEADERS. `build` is given
  // that limit (nullopt when the peer announced none), so that it can refuse
  // a list before making it. A `streaming` call's stream may carry many
  // messages each way, and paces the window estimation (Connection).
  using BuildHeaders = std::function<Result<hpack::HeaderList>(std::optional<uint32_t>)>;
  struct Opened {
    std::unique_ptr<Stream> stream;
    std::optional<Status> error;  // the call fails with it
    bool retry = false;           // draining or closing: ask for another transport
  };
  Opened OpenStream(const CallContext& ctx, const BuildHeaders& build, bool streaming = false);

  // A call waits for this new connection: what it has to write (the answer
  // to the peer's SETTINGS) waits a little (10 ms at most) for the call's
  // request to take it along, rather than go alone and hold the request
  // back under Nagle's algorithm.
  void ExpectRequest();

  // Whether new streams may start here.
  bool Usable();
  // Whether it is closing or closed (Close() then returns without waiting
  // for calls).
  bool Closing();

  // Ends the connection from its owner: GOAWAY (NO_ERROR, "client transport
  // shutdown"), at most 5 seconds for it to be written, then the socket is
  // shut down and the I/O has ended (the descriptor is closed with the
  // transport). Streams still open end with Canceled "grpc: the client
  // connection is closing". Idempotent. Not while the calling thread serves
  // the transport.
  void Close();

  // For tests: whether the I/O has ended for good; where stream ids start;
  // how long frames a reading call leaves wait for the next request; the
  // reading call's wait made to fail (EINVAL) from now on.
  bool ClosedForTest();
  void SetNextStreamIdForTest(uint32_t id);
  void SetDeferralForTest(std::chrono::milliseconds d);
  void BreakCallWaitForTest();

  // The connection's state, its I/O and the reading protocol: every
  // transport is one. Defined in transport_impl.h, for transport*.cc alone.
  struct Impl;

 protected:
  Transport() = default;
  ~Transport() = default;  // the state below ends the connection as it goes

 private:
  friend class Stream;
  Impl& impl();
};

}  // namespace reedrpc::transport
