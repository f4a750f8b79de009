// One established HTTP/2 connection to the service, client side: the
// connection core (connection.h) with a socket and threads around it.
//
// Threads: the reader thread reads the socket and feeds the core, which
// answers SETTINGS and PING and hands header lists, data and stream ends to
// the streams; the thread whose stream got events is woken, once per read.
// The writer thread alone writes to the socket, taking the core's frames in
// the order in which they were queued. Calls run on their own threads and
// block on their stream.
//
// Lock order: join_mu_ (serialises Close) before mu_ (the core and the
// waiters). The listener is called with neither held.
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
#include "rpc/hpack/header_field.h"
#include "rpc/http2/frame_decoder.h"
#include "rpc/transport/connection.h"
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
  std::string leftover;           // bytes read past that frame
  std::string connection_text;    // "tcp a->b", for read and write errors
};

// What a call reads and does on its stream.
class CallStream {
 public:
  virtual ~CallStream() = default;
  // Takes the next event, waiting under ctx. kReady when `out` was filled.
  virtual WaitOutcome Next(const CallContext& ctx, StreamEvent& out) = 0;
  // Flow control: n bytes of data were taken from events; a message of n
  // bytes is about to be read of which `have` are already here.
  virtual void Consumed(size_t n) = 0;
  virtual void BeforeMessage(size_t n, size_t have) = 0;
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

  WaitOutcome Next(const CallContext& ctx, StreamEvent& out) override;
  void Consumed(size_t n) override;
  void BeforeMessage(size_t n, size_t have) override;
  void Finish(std::optional<http2::ErrorCode> reset, bool even_if_ended = false) override;

 private:
  std::shared_ptr<Transport> transport_;
  uint32_t id_;
  bool finished_ = false;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  static constexpr std::array<uint8_t, 8> kMeasuringPing = Connection::kMeasuringPing;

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

  Transport(Handshake handshake, TransportListener* listener);

  Opened OpenStreamLocked(const CallContext& ctx,
                          const std::function<Result<hpack::HeaderList>()>& build, Effects& fx)
      RP_REQUIRES(mu_);
  void ReaderLoop();
  void WriterLoop();
  // Reads what the socket has into `buf`; the error text when it fails
  // (`partial`: a frame had begun).
  std::optional<std::string> ReadSome(std::string& buf, bool partial);
  // Acts on what a call into the core changed: wakes streams, the writer
  // and waiters. True when the listener must be told (after unlocking).
  bool Apply(Effects& fx) RP_REQUIRES(mu_);
  void NotifyListener();
  // Ends the stream's use; wakes the writer.
  void RemoveStream(uint32_t id, std::optional<http2::ErrorCode> reset, bool even_if_ended);
  // Starts closing from the reader or writer; tells the listener.
  void Fail(const std::string& stream_text, bool goaway);

  // Constant after construction.
  Fd fd_;
  const std::string connection_text_;
  TransportListener* const listener_;

  Mutex mu_;
  std::condition_variable_any writer_cv_;  // output to write, closing
  std::condition_variable_any state_cv_;   // stream quota, own frames written, writer done
  Connection conn_ RP_GUARDED_BY(mu_);
  // Each open stream's call waits here for its events.
  std::map<uint32_t, std::shared_ptr<std::condition_variable_any>> waiters_ RP_GUARDED_BY(mu_);
  bool writer_done_ RP_GUARDED_BY(mu_) = false;
  bool joined_ RP_GUARDED_BY(mu_) = false;

  std::string leftover_;  // the reader's first bytes
  std::thread reader_;
  std::thread writer_;
  Mutex join_mu_;  // serialises Close()
};

}  // namespace reedrpc::transport
