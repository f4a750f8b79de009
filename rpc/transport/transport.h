// One established HTTP/2 connection to the service, client side: the
// connection core (connection.h) with a socket and threads around it.
//
// Threads and roles. Reading: one thread at a time holds the reading role
// (reading_role.h says who takes it and when, and whom its holder wakes):
// a call waiting for its stream's events reads itself when no other thread
// does, so a call needs no other thread to get its response; calls that
// wait while another reads are woken, once, when events arrive for them.
// The serving thread (the transport's own, or the channel's worker) waits
// in an epoll set that holds the socket only while no call is open, so that
// the peer is answered at once between calls and the serving thread is not
// woken by what calls read; while calls are open it reads only once none
// has for kLease. Before a call opens a stream with no call open, it reads
// what has arrived, so that it never starts on a connection the service
// has already left.
//
// Writing: a thread that queues frames writes them itself; one thread writes
// at a time, frames leave in the order in which they were queued, and what a
// write without waiting could not take is left to the reader or the serving
// thread, which write it when the socket can take more. Answers to the peer
// (SETTINGS and PING ACKs) go out at once from the thread that read what
// asked for them. The WINDOW_UPDATE and PING that a response asks for are
// left by a reading call to its next write, which comes at the latest before
// it waits again, so that they travel with the next request; when no
// request follows, the serving thread writes them after kLease. Close()
// shuts the socket down; the descriptor is closed when the last owner lets
// go, so that no thread that still holds the transport can name a number
// that has been reused.
//
// Lock order: join_mu_ (serialises Close) before mu_ (the core, the waiters,
// the reading and writing state). The listener is called with neither held.
//
// Lifetime: the channel holds the Transport in a shared_ptr, and so does each
// stream handle, so a connection that the channel drops (after a GOAWAY, say)
// stays valid under the calls still on it. Close() must be called from a
// thread that is neither the reader nor the writer before the last owner
// lets go.
#pragma once

#include <array>
#include <chrono>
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
#include "rpc/base/parker.h"
#include "rpc/base/result.h"
#include "rpc/base/status.h"
#include "rpc/base/wait.h"
#include "rpc/hpack/header_field.h"
#include "rpc/http2/frame_decoder.h"
#include "rpc/transport/connection.h"
#include "rpc/transport/reading_role.h"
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
  // How long the frames a reading call leaves behind (the WINDOW_UPDATE and
  // PING a response asks for) wait for the next request to take them along
  // before the serving thread writes them; and how long after a call last
  // read the serving thread leaves reading to the calls still open.
  static constexpr auto kLease = std::chrono::milliseconds(10);

  // With an I/O thread of its own.
  static std::shared_ptr<Transport> Start(Handshake handshake, TransportListener* listener);
  // Without one: the owner runs the I/O with Serve(), or hands it to a
  // thread of the transport's own with StartOwnThread().
  static std::shared_ptr<Transport> Adopt(Handshake handshake, TransportListener* listener);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Runs the connection's I/O on the calling thread: reads and answers the
  // peer, writes what callers left queued. Returns when the connection has
  // ended, when `wake_fd` (if not -1) becomes readable (it is not drained),
  // or when `until` passes. One thread serves a transport at a time.
  enum class Served { kEnded, kWoken, kTimeout };
  Served Serve(int wake_fd, std::optional<SteadyTime> until);
  void StartOwnThread();

  // Opens a stream: waits (under ctx) while the peer's stream limit is
  // reached, builds the header list with `build` at the last moment, checks
  // its size against the peer's limit and queues HEADERS. `build` is given
  // that limit (nullopt when the peer announced none), so that it can refuse
  // a list before making it.
  struct Opened {
    std::unique_ptr<Stream> stream;
    std::optional<Status> error;  // the call fails with it
    bool retry = false;           // draining or closing: ask for another transport
  };
  Opened OpenStream(const CallContext& ctx,
                    const std::function<Result<hpack::HeaderList>(std::optional<uint32_t>)>& build);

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
  // how long frames a reading call leaves wait for the next request.
  bool ClosedForTest();
  void SetNextStreamIdForTest(uint32_t id);
  void SetDeferralForTest(std::chrono::milliseconds d);

 private:
  friend class Stream;
  // A call on a stream: it waits here while another thread reads.
  struct Waiter {
    Parker parker;
    bool waiting = false;
  };

  Transport(Handshake handshake, TransportListener* listener);

  // REQUIRES: mu_ held; unlocks it while it waits for a free stream.
  Opened OpenStreamLocked(
      const CallContext& ctx,
      const std::function<Result<hpack::HeaderList>(std::optional<uint32_t>)>& build, Effects& fx)
      RP_REQUIRES(mu_);
  // Waits under ctx until stream `id` has an event (or is gone), reading
  // the socket itself while nobody else does.
  // REQUIRES: mu_ held; unlocks it while it waits and while it reads.
  WaitOutcome AwaitEvent(const CallContext& ctx, uint32_t id, Waiter& w) RP_REQUIRES(mu_);
  // Reads for the call on stream `id` until it has an event, its deadline
  // passes or it is cancelled, then gives up the reading role.
  // REQUIRES: mu_ held; unlocks it while it polls, reads and writes.
  void ReadForCall(const CallContext& ctx, uint32_t id) RP_REQUIRES(mu_);
  // A call gives up the reading role.
  void StopCallReading() RP_REQUIRES(mu_);
  // With no call reading and none open, the serving thread watches the
  // socket again.
  void GiveBackSocket() RP_REQUIRES(mu_);
  // Before a stream opens: whether the socket holds anything (a frame, the
  // end, an error) while no call is open to read it first; waits out a read
  // of the serving thread's. REQUIRES: mu_ held; unlocks it while it waits.
  bool SomethingArrived() RP_REQUIRES(mu_);
  // Reads and applies what the socket has, unless another thread reads.
  void CatchUp();
  // Wakes a serving thread asleep with no time to look again, once.
  void WakeTimerlessServing() RP_REQUIRES(mu_);
  // The reading call's next poll: what to poll the socket for, nullopt once
  // the I/O has ended; `resume`: go on first with the frames already read.
  std::optional<short> ReadingCallEvents(bool& resume) RP_REQUIRES(mu_);
  // Wakes one waiting call to read next, when nobody reads.
  void WakeNextReader() RP_REQUIRES(mu_);
  void WakeWaiter(const std::shared_ptr<Waiter>& w) RP_REQUIRES(mu_);
  // The serving thread takes or gives up the reading role.
  bool TakeReading();
  void EndReading();
  // The reader goes on with the frames already read (or the first bytes),
  // which it should when HeldBytesWait().
  void FeedHeldBytes();
  bool HeldBytesWait() const RP_REQUIRES(mu_);
  // Reads what the socket has (without waiting) and feeds the core. The
  // bytes read; 0 when there were none, at the end or on an error.
  size_t ReadAvailable();
  // A read that gave `n` (0 or less, errno `err`) ends the connection.
  void FailRead(ssize_t n, int err);
  // What the serving thread polls for next, and when it looks again at the
  // latest (`wake_at`); nullopt once the I/O has ended. `resume`: it holds
  // the reading role and goes on first with the frames already read.
  std::optional<short> NextEvents(bool& resume, std::optional<SteadyTime>& wake_at);
  // What the serving thread watches the socket for when no call reads, and
  // when it must look again at the latest.
  short WatchEvents(SteadyTime now, std::optional<SteadyTime>& wake_at) RP_REQUIRES(mu_);
  // What the serving thread's epoll set asks of the socket: a call that
  // reads takes the socket out of it, and puts it back when it stops, so
  // that the serving thread is not woken by what the call reads.
  void SetInterest(short events) RP_REQUIRES(mu_);
  // The serving thread's wait: for the socket (`events`), its eventfd and
  // the owner's `wake_fd`, at most `timeout` ms.
  struct Ready {
    short socket = 0;  // poll events of the socket
    bool woken = false, owner = false, any = false;
    int error = 0;  // the wait failed with this errno
  };
  Ready WaitReady(short events, int wake_fd, int timeout);
  // What an entry in the serving thread's epoll set is.
  enum EpollEntry : uint32_t { kSocketEntry, kWakeEntry, kOwnerEntry };
  // The socket can take more: writes what waits.
  void WriteReady();
  // Feeds `bytes` (none: go on with what is buffered) to the core, answers,
  // and tells the listener; a connection error closes the connection.
  void Feed(std::span<const uint8_t> bytes);
  // Writes what the core has to write, without waiting, unless another
  // thread is writing (it writes this too). True when the listener must be
  // told (after unlocking).
  // REQUIRES: mu_ held; unlocks it while it sends.
  bool Flush() RP_REQUIRES(mu_);
  // Whether frames wait to be written and nobody is writing them.
  bool OutputWaits() const RP_REQUIRES(mu_);
  // Acts on what a call into the core changed: wakes streams and waiters.
  // True when the listener must be told (after unlocking).
  bool WakeStreams(Effects& fx) RP_REQUIRES(mu_);
  // WakeStreams, then (when asked) Flush; true when the listener must be told.
  // REQUIRES: mu_ held; Flush unlocks it while it sends.
  bool WakeAndWrite(Effects& fx, bool flush = true) RP_REQUIRES(mu_);
  // One change to the connection, the way every caller but the reader makes
  // it: takes mu_, runs `change(fx)` (a call into the core, which returns
  // whether what it queued is written now), settles its effects, releases
  // mu_, tells the listener when the transport stopped taking streams, and
  // wakes the calls that got events.
  template <typename Change>
  void Update(Change&& change) {
    using C = std::remove_reference_t<Change>;
    UpdateWith([](void* c, Effects& fx) { return (*static_cast<C*>(c))(fx); }, &change);
  }
  void UpdateWith(bool (*change)(void*, Effects&), void* context);
  void NotifyListener();
  // Makes the serving thread, and the reading call if it is another
  // thread, look again.
  void Wake() RP_REQUIRES(mu_);
  void WakeServing();
  // Ends the stream's use.
  void RemoveStream(uint32_t id, std::optional<http2::ErrorCode> reset, bool even_if_ended);
  // Starts closing after a read failure; tells the listener.
  void Fail(const std::string& stream_text);
  // The socket cannot be polled: the connection fails and its I/O ends.
  void FailPoll(int err);
  bool OnServingThread() const;

  // Constant after construction.
  Fd fd_;
  Fd wake_;          // an eventfd: the serving thread's poll watches it
  Fd reading_wake_;  // an eventfd: the reading call's poll watches it
  Fd epoll_;         // the serving thread's wait: the socket, wake_, the owner's wake-up
  const std::string connection_text_;
  TransportListener* const listener_;

  Mutex mu_;
  // Stream quota, own frames written, I/O ended, a reading call has left.
  std::condition_variable_any state_cv_;
  Connection conn_ RP_GUARDED_BY(mu_);
  // Each open stream's call.
  std::map<uint32_t, std::shared_ptr<Waiter>> waiters_ RP_GUARDED_BY(mu_);
  // Who reads the socket (reading_role.h).
  ReadingRole reading_ RP_GUARDED_BY(mu_);
  // The serving thread left the socket to a reading call, which wakes it
  // when it stops.
  bool serving_away_ RP_GUARDED_BY(mu_) = false;
  // It waits with no time set to look again.
  bool serving_timerless_ RP_GUARDED_BY(mu_) = false;
  short interest_ RP_GUARDED_BY(mu_) = 0;  // the socket's events in epoll_; 0: not in it
  // Until when the serving thread leaves reading to the open calls, the
  // last of which read then.
  SteadyTime lease_until_ RP_GUARDED_BY(mu_);
  // Until when what the last reading call left to write waits for the next
  // request.
  SteadyTime deferred_until_ RP_GUARDED_BY(mu_);
  std::chrono::milliseconds deferral_ RP_GUARDED_BY(mu_) = kLease;
  int catching_up_ RP_GUARDED_BY(mu_) = 0;  // calls waiting for the serving thread's read
  // Writing: one thread at a time, the batch it writes and how far it got.
  bool writing_ RP_GUARDED_BY(mu_) = false;
  bool write_failed_ RP_GUARDED_BY(mu_) = false;
  bool write_blocked_ RP_GUARDED_BY(mu_) = false;  // the socket took no more
  Connection::Batch batch_ RP_GUARDED_BY(mu_);
  size_t batch_sent_ RP_GUARDED_BY(mu_) = 0;
  bool io_ended_ RP_GUARDED_BY(mu_) = false;     // the socket is shut down
  bool read_paused_ RP_GUARDED_BY(mu_) = false;  // own frames at their bound
  bool give_up_ RP_GUARDED_BY(mu_) = false;      // Close stopped waiting for the GOAWAY
  bool joined_ RP_GUARDED_BY(mu_) = false;
  std::thread::id serving_ RP_GUARDED_BY(mu_);

  // The first bytes, read with the peer's SETTINGS: the first reader feeds
  // them before anything it reads.
  std::string leftover_ RP_GUARDED_BY(mu_);
  std::thread io_;
  Mutex join_mu_;  // serialises Close()
};

}  // namespace reedrpc::transport
