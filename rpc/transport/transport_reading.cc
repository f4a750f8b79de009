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
  SetInterest(0);  // the serving thread leaves the socket to this call
  std::stop_callback on_cancel(ctx.stop_token(), [this] { Signal(reading_wake_.get()); });
  bool more = false;  // the last read filled the buffer: more is likely there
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
      more = PollOnce(Poller::kCall, *events, until, more && (*events & POLLIN)).filled;
    }
    mu_.lock();
    if (!events || Ready(id, want) || ctx.Canceled() || ctx.DeadlinePassed()) break;
  }
  CallStopsReading();
}

void Impl::CallStopsReading() {
  reading_.CallGivesUp(std::chrono::steady_clock::now());
  if (conn_.closing()) state_cv_.notify_all();  // Close may wait for this
  // The serving thread takes what only a reader could go on with, and
  // one asleep with no time to look again is told of what this call left
  // to write, so that every frame queued leaves within a bound.
  if (write_blocked_ || conn_.closing() || read_paused_ || !leftover_.empty()) WakeServing();
  if (OutputWaits()) WakeServingIfUntimed();
  GiveBackSocket();
  HandOnReading();
}

void Impl::GiveBackSocket() {
  // While calls are open they read whenever they wait; the socket goes back
  // to the serving thread when the last of them has ended. One asleep with
  // no time to look again is told of what the calls left to write.
  if (!reading_.free() || conn_.open_streams() > 0) return;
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
  // Nothing there, as a rule: one look that takes nothing, under the lock,
  // so that the serving thread cannot start reading meanwhile.
  char byte;
  ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

void Impl::CatchUp() {
  WakeAfterUnlock wake;
  {
    MutexLock lock(mu_);
    if (!reading_.free() || conn_.open_streams() > 0 || io_ended_) return;
    reading_.CatchUpTakes();
    SetInterest(0);
  }
  // Everything up to a short read (the end and errors included); the rest
  // of a flood is the next reader's.
  for (int i = 0; i < 5 && ReadAvailable() == kReadChunk; ++i) {
  }
  MutexLock lock(mu_);
  CallStopsReading();
}

bool Impl::ServingTakesReading() {
  MutexLock lock(mu_);
  return reading_.ServingTakes();
}

void Impl::ServingStopsReading() {
  WakeAfterUnlock wake;
  MutexLock lock(mu_);
  reading_.GiveUp();
  if (reading_.CallsAwaitServing()) state_cv_.notify_all();
  HandOnReading();
}

}  // namespace reedrpc::transport
