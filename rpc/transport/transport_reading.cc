// The reading protocol: a waiting call reads for itself, a call about to
// open a stream catches up with what has arrived, the serving thread takes
// and gives back the socket, and whoever stops reading hands the role on
// (reading_role.h has the states and the wake rule).
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "rpc/transport/transport_impl.h"

namespace reedrpc::transport {

using Impl = Transport::Impl;

// ---- The reading protocol -----------------------------------------------

void Impl::ReadForCall(const CallContext& ctx, uint32_t id, Want want) {
  mu_.AssertHeld();
  reading_.CallTakes(id);
  ++call_turns_;
  // The serving thread leaves the socket to this call: its input entry
  // stays (this call's wait is told of arrivals first), its output goes.
  SetInterest(static_cast<short>(interest_ & POLLIN));
  std::stop_callback on_cancel(ctx.stop_token(), [this] { Signal(reading_wake_.get()); });
  bool more = false;  // the last read filled the buffer: more is likely there
  size_t got = 0;     // bytes read so far
  for (;;) {
    bool notify = OutputWaits() && Flush();  // what waits goes out before waiting
    bool resume = HeldBytesWait();
    std::optional<short> events = SocketEvents();
    // Answers held for company go when their time is up.
    std::optional<SteadyTime> until = ctx.deadline();
    std::optional<SteadyTime> answers = AnswersDeadline();
    if (answers && (!until || *answers < *until)) until = answers;
    mu_.unlock();
    WakePending();  // the calls that got events while this one read
    if (notify) NotifyListener();
    if (events && resume) {
      FeedHeldBytes();
    } else if (events) {
      Readiness r = PollOnce(Poller::kCall, *events, until, more && (*events & POLLIN));
      more = r.read == kReadChunk;
      got += r.read;
    }
    mu_.lock();
    // More than a frame's worth for one wait is a large response: the
    // serving thread's input entry leaves its set until the calls have
    // ended, so that what this call reads while it does not wait wakes
    // nobody; and it leaves as the next stream opens.
    if (got > kLargeRead) {
      large_ = true;
      LeaveInputToLargeReads();
    }
    if (!events || Ready(id, want) || ctx.Canceled() || ctx.DeadlinePassed()) break;
  }
  // What this call leaves in the socket has told nobody else: the next
  // reader takes it, a call about to open a stream or the serving thread
  // within kLease (a call waiting for its events looks first anyway).
  if (more) unread_ = true;
  CallStopsReading();
}

void Impl::CallStopsReading() {
  reading_.CallGivesUp(std::chrono::steady_clock::now());
  if (conn_.closing()) state_cv_.notify_all();  // Close may wait for this
  // The serving thread takes what only a reader could go on with, and
  // one asleep with no time to look again is told of what this call left
  // to write, so that every frame queued leaves within a bound.
  if (write_blocked_ || conn_.closing() || read_paused_ || !leftover_.empty()) WakeServing();
  // Input left in the socket is the serving thread's once the lease has
  // passed: one asleep with no time to look again is told.
  if (OutputWaits() || unread_) WakeServingIfUntimed();
  GiveBackSocket();
  HandOnReading();
}

void Impl::GiveBackSocket() {
  // While calls are open they read whenever they wait; the serving thread
  // watches the socket for all it may do again when the last of them has
  // ended. One asleep with no time to look again is told of what the calls
  // left to write.
  if (!reading_.free() || conn_.open_streams() > 0) return;
  notes_ = 0;
  input_out_ = false;
  std::optional<SteadyTime> unused;
  SetInterest(WatchEvents(std::chrono::steady_clock::now(), unused));
  if (OutputWaits()) WakeServingIfUntimed();
}

bool Impl::SomethingArrived() {
  mu_.AssertHeld();
  // The serving thread may be applying what it read: that comes first.
  reading_.CallAwaitsServing();
  state_cv_.wait(mu_, [&]() RP_NO_THREAD_SAFETY_ANALYSIS { return !reading_.serving(); });
  reading_.CallStopsAwaiting();
  // Open calls read whenever they wait; with none, nobody but the serving
  // thread reads, and it may not have been scheduled yet.
  if (!reading_.free() || conn_.open_streams() > 0 || io_ended_ || !conn_.usable() ||
      HeldBytesWait())
    return false;
  // Input the serving thread was told of and has not read yet is read first.
  if (unread_) return true;
  // Nothing there, as a rule: one look that takes nothing, under the lock,
  // so that the serving thread cannot start reading meanwhile. The serving
  // thread's state would not do: it is told of an arrival at once, but may
  // not have been scheduled yet, and a service that closes the connection
  // right after a response does so just before the next call asks.
  char byte;
  ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

bool Impl::CatchUp() {
  WakeAfterUnlock wake;
  bool paused;
  {
    MutexLock lock(mu_);
    if (!reading_.free() || conn_.open_streams() > 0 || io_ended_) return false;
    reading_.CatchUpTakes();
    unread_ = false;  // read now, and whatever comes meanwhile is told
    paused = conn_.ReadingPaused();
  }
  // Everything up to a short read (the end and errors included); the rest
  // of a flood is the next reader's. Nothing is read while our answers
  // wait to be written: the core holds what it has not taken yet, and a
  // peer that floods would otherwise grow that with every call.
  bool drained = false;
  for (int i = 0; i < 5 && !drained && !paused; ++i) {
    drained = ReadAvailable() < kReadChunk;
    if (!drained) {
      MutexLock lock(mu_);
      paused = conn_.ReadingPaused();
    }
  }
  MutexLock lock(mu_);
  if (!drained) unread_ = true;
  CallStopsReading();
  return drained;
}

bool Impl::ServingTakesReading() {
  MutexLock lock(mu_);
  if (!reading_.ServingTakes()) return false;
  unread_ = false;  // read now, and whatever comes meanwhile is told
  return true;
}

void Impl::ServingStopsReading(bool filled) {
  WakeAfterUnlock wake;
  MutexLock lock(mu_);
  if (filled) unread_ = true;
  reading_.GiveUp();
  if (reading_.CallsAwaitServing()) state_cv_.notify_all();
  HandOnReading();
}

}  // namespace reedrpc::transport
