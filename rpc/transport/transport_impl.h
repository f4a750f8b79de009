// What a Transport is inside: the connection core, the socket, the threads'
// shares of its reading and writing, and the serving thread's wait. Private
// to transport*.cc.
//
// Reading: one thread at a time holds the reading role (reading_role.h says
// who takes it and when, and whom its holder wakes): a call waiting for its
// stream's events reads itself when no other thread does, so a call needs
// no other thread to get its response; calls that wait while another reads
// are woken, once, when events arrive for them. The socket is in two epoll
// sets, each with an exclusive entry for its input: the reading call's
// (level-triggered, added first, for good) and the serving thread's (edge-
// triggered). The kernel hands an arrival to the first exclusive entry
// whose set has a thread waiting, so a reading call that waits gets its
// response without waking the serving thread, and with no call waiting the
// serving thread is told at once, so that the peer is answered between
// calls; nobody moves the socket from set to set for a call. While calls
// are open the serving thread reads only once none has for kLease. Input
// it was told of and left to others is noted (unread_), so that no edge is
// lost: the next reader takes it without waiting for another, a call about
// to open a stream or the serving thread once it may read. Told of the
// calls' input again and again (a large response, calls on many threads),
// its input entry leaves its set until the calls have ended. Before a call
// opens a stream with no call open, it reads what has arrived, so that it
// never starts on a connection the service has already left. The reading
// call and the serving thread take the same poll step (PollOnce), each
// with its own wait.
//
// Writing: a thread that queues frames writes them itself; one thread writes
// at a time, frames leave in the order in which they were queued, and what a
// write without waiting could not take is left to the reader or the serving
// thread, which write it when the socket can take more. The socket keeps
// Nagle's algorithm, so what the peer can do without waits for the next
// frames that must go (connection_output.cc). Answers to the peer (SETTINGS
// and PING ACKs) go out at once from the thread that read what asked for
// them, unless a call is open (or expected, ExpectRequest): then they wait
// at most kLease for a write to take them along, because one written alone
// would hold back the call's next frames until the peer acknowledges it,
// which it delays. The WINDOW_UPDATE and PING that a response asks for are
// left by a reading call to its next write, which comes at the latest before
// it waits again, so that they travel with the next request; when no
// request follows, the serving thread writes them after kLease. Close()
// shuts the socket down; the descriptor is closed when the last owner lets
// go, so that no thread that still holds the transport can name a number
// that has been reused.
//
// Lock order: join_mu_ (serialises Close) before mu_ (the core, the waiters,
// the reading and writing state). The listener is called with neither held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <thread>

#include "rpc/base/mutex.h"
#include "rpc/base/parker.h"
#include "rpc/transport/reading_role.h"
#include "rpc/transport/transport.h"
#include "rpc/transport/wake_after_unlock.h"

namespace reedrpc::transport {

struct Transport::Impl final : Transport {
  static constexpr auto kLease = ReadingRole::kLease;
  static constexpr size_t kReadChunk = 64 * 1024;  // bytes one read takes at most
  // Bytes a call's wait reads beyond which its response counts as large.
  static constexpr size_t kLargeRead = 16 * 1024;

  // `wake`, `reading_wake`: eventfds; `epoll`: an epoll set that holds
  // `wake`; `output_fd`: a duplicate of the socket; `call_epoll`: an epoll
  // set that holds the socket's exclusive input entry and `reading_wake`.
  Impl(Handshake handshake, TransportListener* listener, Fd wake, Fd reading_wake, Fd epoll,
       Fd output_fd, Fd call_epoll);
  ~Impl() { Close(); }

  // ---- Streams (transport.cc) --------------------------------------------
  // A call on a stream: it waits here while another thread reads.
  struct Waiter {
    Parker parker;
    bool waiting = false;
  };
  // REQUIRES: mu_ held; unlocks it while it waits for a free stream.
  Opened OpenStreamLocked(const CallContext& ctx, const BuildHeaders& build, bool streaming,
                          Effects& fx) RP_REQUIRES(mu_);
  // Ends the stream's use.
  void RemoveStream(uint32_t id, std::optional<http2::ErrorCode> reset, bool even_if_ended);
  // What a waiting call waits for: an event on its stream (or the stream
  // gone), or room to send (the stream's unsent bytes at most kSendBound,
  // or the stream unable to send).
  enum class Want { kEvent, kSendRoom };
  bool Ready(uint32_t id, Want want) const RP_REQUIRES(mu_);
  // Waits under ctx until `want` holds for stream `id`, reading the socket
  // itself while nobody else does.
  // REQUIRES: mu_ held; unlocks it while it waits and while it reads.
  WaitOutcome AwaitEvent(const CallContext& ctx, uint32_t id, Waiter& w, Want want = Want::kEvent)
      RP_REQUIRES(mu_);
  // Wakes the senders whose streams have room now (after the writer took
  // output) or cannot send any more.
  void WakeSenders() RP_REQUIRES(mu_);

  // ---- Changes and whom they wake (transport.cc) -------------------------
  // Whether the frames a change queued are written at once, or left to the
  // next write.
  enum class Send { kNow, kLater };
  static Send SendIf(bool now) { return now ? Send::kNow : Send::kLater; }
  // One change to the connection, the way every caller but the reader makes
  // it: takes mu_, runs `change(fx)` (a call into the core), settles its
  // effects and writes when it says so, releases mu_, tells the listener
  // when the transport stopped taking streams, and wakes the calls that got
  // events.
  template <typename Change>
  void Update(Change&& change) {
    WakeAfterUnlock wake;
    bool notify;
    {
      MutexLock lock(mu_);
      Effects fx;
      Send send = change(fx);
      notify = SettleAndWrite(fx, send);
    }
    if (notify) NotifyListener();
  }
  // Acts on what a call into the core changed: wakes the calls whose
  // streams got events and those waiting for a stream. True when the
  // listener must be told (after unlocking).
  bool Settle(Effects& fx) RP_REQUIRES(mu_);
  // Settle, then (with kNow) Flush; true when the listener must be told.
  // REQUIRES: mu_ held; Flush unlocks it while it sends.
  bool SettleAndWrite(Effects& fx, Send send) RP_REQUIRES(mu_);
  void NotifyListener();
  // Starts closing after a read failure; tells the listener.
  void Fail(const std::string& stream_text);
  // The socket cannot be polled: the connection fails and its I/O ends.
  void FailPoll(int err);

  // The wakes. The thread that watches the socket (the reading call on
  // another thread, or else the serving thread) looks again.
  void WakeWatcher() RP_REQUIRES(mu_);
  void WakeServing();
  // The serving thread, when it sleeps with no time set to look again.
  void WakeServingIfUntimed() RP_REQUIRES(mu_);
  // A waiting call, after the lock is released when it is held.
  void WakeWaiter(const std::shared_ptr<Waiter>& w) RP_REQUIRES(mu_);
  // With nobody reading, one waiting call is woken to read next.
  void HandOnReading() RP_REQUIRES(mu_);
  bool OnServingThread() const;

  // ---- The reading protocol (transport_reading.cc) ----------------------------
  // Reads for the call on stream `id` until it has an event, its deadline
  // passes or it is cancelled, then gives up the reading role.
  // REQUIRES: mu_ held; unlocks it while it polls, reads and writes.
  void ReadForCall(const CallContext& ctx, uint32_t id, Want want = Want::kEvent) RP_REQUIRES(mu_);
  // A call gives up the reading role.
  void CallStopsReading() RP_REQUIRES(mu_);
  // With no call reading and none open, the serving thread watches the
  // socket again.
  void GiveBackSocket() RP_REQUIRES(mu_);
  // Before a stream opens: whether the socket holds anything (a frame, the
  // end, an error) while no call is open to read it first; waits out a read
  // of the serving thread's. REQUIRES: mu_ held; unlocks it while it waits.
  bool SomethingArrived() RP_REQUIRES(mu_);
  // Reads and applies what the socket has, unless another thread reads.
  // True when it read everything there was (up to a short read).
  bool CatchUp();
  // The serving thread takes the reading role (false when somebody else
  // reads), and gives it up; `filled`: its read filled the buffer, so that
  // more is likely there.
  bool ServingTakesReading();
  void ServingStopsReading(bool filled);

  // ---- One poll step (transport_io.cc) -----------------------------------
  // Who polls: the reading call (its epoll set, call_epoll_, or a poll
  // when it also waits to write: the socket and reading_wake_) or the
  // serving thread (its epoll set: the socket's input while input is read
  // at all, its output while it writes, wake_, the owner's wake-up).
  enum class Poller { kCall, kServing };
  struct Readiness {
    short socket = 0;  // poll events of the socket
    bool woken = false, owner = false, any = false;
    int error = 0;    // the wait failed with this errno
    size_t read = 0;  // bytes a reading call read (kReadChunk: more is likely there)
  };
  // Waits until `until` for the socket (`events`) or a wake-up, then writes
  // what the socket can take and reads what it has. With `read_now` it
  // reads without waiting.
  Readiness PollOnce(Poller who, short events, std::optional<SteadyTime> until,
                     bool read_now = false);
  Readiness WaitAsCall(short events, int timeout);
  Readiness WaitAsServing(int timeout);
  // What entries in the epoll sets are: the socket's input (kSocketEntry)
  // and output (kOutputEntry, on a duplicate of the descriptor, since an
  // exclusive entry cannot be changed), the wake-ups.
  enum EpollEntry : uint32_t { kSocketEntry, kOutputEntry, kWakeEntry, kOwnerEntry };
  // The serving thread was told of input that it leaves to others for now:
  // the next reader takes it, the serving thread once it may.
  void NoteUnread();
  // The serving thread's input entry leaves its set until no call is open;
  // for a large response, the reading call's entry leaves its own too, and
  // comes back first.
  void LeaveInputToCalls() RP_REQUIRES(mu_);
  void LeaveInputToLargeReads() RP_REQUIRES(mu_);

  // ---- Reading the socket (transport_io.cc) ------------------------------
  // Reads what the socket has (without waiting) and feeds the core. The
  // bytes read; 0 when there were none, at the end or on an error.
  size_t ReadAvailable();
  // A read that gave `n` (0 or less, errno `err`) ends the connection.
  void FailRead(ssize_t n, int err);
  // The reader goes on with the frames already read (or the first bytes),
  // which it should when HeldBytesWait().
  void FeedHeldBytes();
  bool HeldBytesWait() const RP_REQUIRES(mu_);
  // Feeds `bytes` (none: go on with what is buffered) to the core, answers,
  // and tells the listener; a connection error closes the connection.
  // `sealed`: the bytes are the socket's, and pass through the session of a
  // secured connection first.
  void Feed(std::span<const uint8_t> bytes, bool sealed);
  // What the session makes of bytes read from the socket: the plaintext for
  // the core, and the text the connection fails with when the stream broke.
  std::optional<std::string> Unseal(std::span<const uint8_t>& bytes) RP_REQUIRES(mu_);
  // What a reader polls the socket for; nullopt once the I/O has ended.
  std::optional<short> SocketEvents() const RP_REQUIRES(mu_);

  // ---- Writing (transport_io.cc) -----------------------------------------
  // Writes what the core has to write, without waiting, unless another
  // thread is writing (it writes this too). True when the listener must be
  // told (after unlocking).
  // REQUIRES: mu_ held; unlocks it while it sends.
  bool Flush() RP_REQUIRES(mu_);
  // The batch is out: tells the core and takes the next one. False when
  // nothing is left to write.
  bool NextBatch(bool& notify) RP_REQUIRES(mu_);
  // One send of what is left of the batch: some went (or the send was
  // interrupted), the socket takes no more, or the write failed.
  // REQUIRES: mu_ held; unlocks it while it sends.
  enum class Sent { kSome, kBlocked, kFailed };
  Sent SendSome(bool& notify) RP_REQUIRES(mu_);
  // A write failed with `err`: the connection closes, the streams are told.
  void WriteFailed(int err, bool& notify) RP_REQUIRES(mu_);
  // Whether the thread that watches the socket must look again after a
  // write: the peer may be read again, or the connection ends.
  bool WatcherMustLook() const RP_REQUIRES(mu_);
  // The batch as it goes on the wire: sealed by the session, if any.
  const std::string& Wire() const RP_REQUIRES(mu_) { return session_ ? sealed_ : batch_.bytes; }
  // How many of the batch's bytes count as written. Over a session, records
  // reach the peer whole or not at all: none count until all have gone, and
  // after a failed write all do once any has gone (the peer may have read
  // them).
  size_t PlainDone(bool failed) const RP_REQUIRES(mu_);
  // Seals the batch for the wire; false when the session is broken (the
  // connection then fails).
  bool Seal(bool& notify) RP_REQUIRES(mu_);
  bool SessionHasOutput() const RP_REQUIRES(mu_) { return session_ && session_->HasOutput(); }
  // Whether frames that should go now wait to be written and nobody is
  // writing them.
  bool OutputWaits() const RP_REQUIRES(mu_);
  // Whether the answers queued should go now; until when they wait, while
  // they do.
  bool AnswersDue() const RP_REQUIRES(mu_);
  std::optional<SteadyTime> AnswersDeadline() const RP_REQUIRES(mu_);
  // The socket can take more: writes what waits.
  void WriteReady();

  // ---- The serving thread (transport_io.cc) ------------------------------
  // The loop that Serve runs.
  Served ServeLoop(int wake_fd, std::optional<SteadyTime> until);
  // This thread serves: the owner's wake-up (`wake_fd`, unless -1) joins the
  // epoll set. The descriptor added, for LeaveServing to take out (-1: none).
  int JoinServing(int wake_fd);
  void LeaveServing(int owner_fd);
  // What the serving thread polls for next, and when it looks again at the
  // latest (`wake_at`); nullopt once the I/O has ended. `resume`: it holds
  // the reading role and goes on first with the frames already read.
  // `read_now`: it reads without waiting, input it was told of before.
  std::optional<short> NextEvents(bool& resume, bool& read_now, std::optional<SteadyTime>& wake_at);
  // Closing ends the I/O once everything queued is out (or cannot go).
  // True once it has ended.
  bool EndIoWhenDone() RP_REQUIRES(mu_);
  // What the serving thread watches the socket for when no call reads, and
  // when it must look again at the latest.
  short WatchEvents(SteadyTime now, std::optional<SteadyTime>& wake_at) RP_REQUIRES(mu_);
  // While calls are open: `events` without reading while a call's lease
  // lasts, and `wake_at` no later than when it ends.
  short LeaveToCalls(short events, SteadyTime now, std::optional<SteadyTime>& wake_at)
      RP_REQUIRES(mu_);
  // What the serving thread's epoll set watches the socket for: POLLIN
  // while input is read at all (not while closing or paused), whoever
  // reads it; POLLOUT while it writes what waits.
  void SetInterest(short events) RP_REQUIRES(mu_);

  // Constant after construction.
  Fd fd_;
  Fd wake_;          // an eventfd: the serving thread's epoll set watches it
  Fd reading_wake_;  // an eventfd: the reading call's poll watches it
  Fd epoll_;         // the serving thread's wait: the socket, wake_, the owner's wake-up
  Fd output_fd_;     // a duplicate of fd_, for the serving thread's output entry
  Fd call_epoll_;    // the reading call's wait: the socket's input, reading_wake_
  const std::string connection_text_;
  TransportListener* const listener_;

  Mutex mu_;
  // Stream quota, own frames written, I/O ended, a reading call has left.
  std::condition_variable_any state_cv_;
  Connection conn_ RP_GUARDED_BY(mu_);
  // Each open stream's call.
  std::map<uint32_t, std::shared_ptr<Waiter>> waiters_ RP_GUARDED_BY(mu_);
  // The threads blocked in Send, by stream: one at most for each (made at
  // the stream's first Send), beside the call's thread that reads events.
  std::map<uint32_t, std::shared_ptr<Waiter>> senders_ RP_GUARDED_BY(mu_);
  // Who reads the socket, and the serving thread's timers.
  ReadingRole reading_ RP_GUARDED_BY(mu_);
  short interest_ RP_GUARDED_BY(mu_) = 0;  // the socket's events in epoll_; 0: not in it
  // The serving thread was told of input that nobody has read since; how
  // often it was told while calls were open, since its input entry joined
  // its set or the last call ended; whether that entry stays out of the set
  // while calls read (told more than twice, or a large response).
  bool unread_ RP_GUARDED_BY(mu_) = false;
  int notes_ RP_GUARDED_BY(mu_) = 0;
  bool input_out_ RP_GUARDED_BY(mu_) = false;
  // Reading turns that calls have begun, and how many the serving thread had
  // seen when it last looked while a call read: one call reading through a
  // whole lease lets it sleep until woken.
  uint64_t call_turns_ RP_GUARDED_BY(mu_) = 0;
  uint64_t turns_seen_ RP_GUARDED_BY(mu_) = 0;
  // The socket's entry is out of call_epoll_ (changed under mu_, read by the
  // reading call as it waits): the call polls.
  std::atomic<bool> call_entry_out_{false};
  // A call's wait read a large response since the last stream opened.
  bool large_ RP_GUARDED_BY(mu_) = false;
  // Writing: one thread at a time, the batch it writes and how far it got.
  bool writing_ RP_GUARDED_BY(mu_) = false;
  bool write_failed_ RP_GUARDED_BY(mu_) = false;
  bool write_blocked_ RP_GUARDED_BY(mu_) = false;  // the socket took no more
  Connection::Batch batch_ RP_GUARDED_BY(mu_);
  size_t batch_sent_ RP_GUARDED_BY(mu_) = 0;  // bytes of Wire() sent
  // A secured connection's filter, and the batch it sealed; the plaintext
  // it gave the core last.
  std::unique_ptr<SecureSession> session_ RP_GUARDED_BY(mu_);
  std::string sealed_ RP_GUARDED_BY(mu_);
  std::string unsealed_ RP_GUARDED_BY(mu_);
  bool io_ended_ RP_GUARDED_BY(mu_) = false;     // the socket is shut down
  bool read_paused_ RP_GUARDED_BY(mu_) = false;  // own frames at their bound
  bool give_up_ RP_GUARDED_BY(mu_) = false;      // Close stopped waiting for the GOAWAY
  bool joined_ RP_GUARDED_BY(mu_) = false;
  // Until when the answers queued wait for a write to take them along.
  std::optional<SteadyTime> answers_by_ RP_GUARDED_BY(mu_);
  std::thread::id serving_ RP_GUARDED_BY(mu_);

  // The first bytes, read with the peer's SETTINGS: the first reader feeds
  // them before anything it reads.
  std::string leftover_ RP_GUARDED_BY(mu_);
  std::thread io_;
  Mutex join_mu_;  // serialises Close()
};

inline Transport::Impl& Transport::impl() { return static_cast<Impl&>(*this); }

// Adds the socket's input to the reading call's epoll set, as an exclusive
// entry where the kernel has them; false when it cannot.
bool AddCallEntry(int call_epoll, int fd);

}  // namespace reedrpc::transport
