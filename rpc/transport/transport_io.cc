// The transport's I/O: writing without waiting from whichever thread has
// frames to write; reading, by a waiting call or the serving thread; the
// serving thread's poll loop.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "rpc/base/byte_reader.h"
#include "rpc/base/cleanup.h"
#include "rpc/base/log.h"
#include "rpc/transport/transport.h"
#include "rpc/transport/wake_after_unlock.h"

namespace reedrpc::transport {

namespace {

constexpr size_t kWriteBatch = 256 * 1024;  // bytes gathered for one write
constexpr size_t kReadChunk = 64 * 1024;
// Opens the text of every read failure the calls on the connection are told.
constexpr std::string_view kReadErrorPrefix = "error reading from server: ";

int PollTimeout(std::optional<SteadyTime> until) {
  if (!until) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

}  // namespace

// ---- Writing ------------------------------------------------------------

bool Transport::Flush() {
  mu_.AssertHeld();
  if (writing_ || write_failed_ || io_ended_) return false;
  writing_ = true;
  bool notify = false, blocked = false;
  for (int empty = 0; empty < 2;) {
    if (batch_sent_ == batch_.bytes.size()) {
      if (!batch_.bytes.empty()) {
        Effects fx;
        conn_.Written(batch_, batch_sent_, fx);
        notify |= WakeStreams(fx);
      }
      batch_ = Connection::Batch{};
      batch_sent_ = 0;
      if (!conn_.HasOutput()) break;
      conn_.TakeOutput(kWriteBatch, batch_);
      empty = batch_.bytes.empty() ? empty + 1 : 0;  // what it held was dropped
      continue;
    }
    // The batch stays as it is while writing_ is set: no other thread
    // touches it, so it is written unlocked.
    const char* data = batch_.bytes.data() + batch_sent_;
    size_t len = batch_.bytes.size() - batch_sent_;
    mu_.unlock();
    ssize_t n = ::send(fd_.get(), data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    int err = errno;
    mu_.lock();
    if (n > 0) {
      write_blocked_ = false;
      batch_sent_ += static_cast<size_t>(n);
      conn_.Sent(batch_, batch_sent_);
      continue;
    }
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      blocked = write_blocked_ = true;  // the serving thread goes on when the socket can take more
      break;
    }
    Effects fx;
    conn_.Written(batch_, batch_sent_, fx);
    batch_ = Connection::Batch{};
    batch_sent_ = 0;
    write_failed_ = true;
    std::string text = "write " + connection_text_ + ": write: " + ErrnoText(n < 0 ? err : EPIPE);
    conn_.BeginClose(Status(Code::kUnavailable, text), false, fx);
    notify |= WakeStreams(fx);
    break;
  }
  writing_ = false;
  if (blocked || read_paused_ || conn_.closing() || write_failed_) Wake();
  return notify;
}

bool Transport::OutputWaits() const {
  return !writing_ && !write_failed_ && (batch_sent_ < batch_.bytes.size() || conn_.HasOutput());
}

bool Transport::HeldBytesWait() const {
  return !leftover_.empty() || (read_paused_ && !conn_.ReadingPaused());
}

// ---- Reading and serving ------------------------------------------------

void Transport::Feed(std::span<const uint8_t> bytes) {
  WakeAfterUnlock wake;
  std::optional<ConnectionError> error;
  bool notify;
  int pings;
  {
    MutexLock lock(mu_);
    Effects fx;
    error = conn_.Receive(bytes, fx);
    // A reading call's thread leaves the frames a response asks for (the
    // WINDOW_UPDATE, the measuring PING) to its next write, which is at the
    // latest before it waits again, so that they travel with the next
    // request; the serving thread writes them within kLease when no request
    // follows. Answers to the peer go out at once.
    bool leading = reading_.held_here();
    notify = WakeAndWrite(fx, !leading || fx.answered);
    pings = fx.too_many_pings;
    // A peer that floods faster than it reads our answers is not read
    // until they are written; what was read already waits in the core.
    read_paused_ = conn_.ReadingPaused();
  }
  for (int i = 0; i < pings; ++i) {
    log::Error("transport",
               "Client received GoAway with error code ENHANCE_YOUR_CALM and debug data equal to "
               "ASCII \"too_many_pings\".");
  }
  if (notify) NotifyListener();
  // The connection closes as its owner would close it (our GOAWAY says
  // NO_ERROR); the calls on it are told what was wrong.
  if (error) Fail(std::string(kReadErrorPrefix) + error->text());
}

size_t Transport::ReadAvailable() {
  char chunk[kReadChunk];
  ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
  if (n > 0) {
    Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk), n));
    return static_cast<size_t>(n);
  }
  int err = errno;
  if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) return 0;
  FailRead(n, err);
  return 0;
}

void Transport::FailRead(ssize_t n, int err) {
  if (n == 0) {
    bool partial;
    {
      MutexLock lock(mu_);
      partial = conn_.partial_bytes() > 0;
    }
    Fail(std::string(kReadErrorPrefix).append(partial ? kUnexpectedEofText : kEofText));
    return;
  }
  Fail("error reading from server: read " + connection_text_ + ": read: " + ErrnoText(err));
}

void Transport::FeedHeldBytes() {
  std::string first;
  {
    MutexLock lock(mu_);
    first.swap(leftover_);
  }
  Feed(AsBytes(first));  // none: the frames already read go on
}

// ---- Reading for a call -------------------------------------------------

std::optional<short> Transport::ReadingCallEvents(bool& resume) {
  resume = HeldBytesWait();
  if (io_ended_) return std::nullopt;
  short events = 0;
  if (!conn_.closing() && !conn_.ReadingPaused()) events |= POLLIN;
  if (OutputWaits()) events |= POLLOUT;
  return events;
}

void Transport::ReadForCall(const CallContext& ctx, uint32_t id) {
  mu_.AssertHeld();
  reading_.TakeForCall(id);
  SetInterest(0);  // the serving thread leaves the socket to this call
  std::stop_callback on_cancel(ctx.stop_token(), [this] { Signal(reading_wake_.get()); });
  bool read_first = false;  // the last read filled the buffer: more is likely there
  for (;;) {
    bool notify = OutputWaits() && Flush();  // what waits goes out before waiting
    bool resume = false;
    std::optional<short> events = ReadingCallEvents(resume);
    mu_.unlock();
    WakePending();  // the calls that got events while this one read
    if (notify) NotifyListener();
    if (!events) {
      mu_.lock();
      break;
    }
    if (resume) {
      FeedHeldBytes();
    } else if (read_first && (*events & POLLIN)) {
      read_first = ReadAvailable() == kReadChunk;
    } else {
      pollfd p[2] = {{*events ? fd_.get() : -1, *events, 0}, {reading_wake_.get(), POLLIN, 0}};
      // Without its eventfd, or with nothing to poll the socket for (a
      // write by another thread is under way), it looks again in 50 ms.
      int timeout = PollTimeout(ctx.deadline());
      if ((!reading_wake_.valid() || *events == 0) && (timeout < 0 || timeout > 50)) timeout = 50;
      int r = ::poll(p, 2, timeout);
      read_first = false;
      if (r < 0 && errno != EINTR && errno != EAGAIN) FailPoll(errno);
      if (r > 0 && (p[1].revents & POLLIN)) Drain(reading_wake_.get());
      if (r > 0 && (p[0].revents & POLLOUT)) WriteReady();
      if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) && (*events & POLLIN))
        read_first = ReadAvailable() == kReadChunk;
    }
    mu_.lock();
    if (conn_.HasEvent(id) || ctx.Canceled() || ctx.DeadlinePassed()) break;
  }
  StopCallReading();
}

void Transport::StopCallReading() {
  reading_.Release();
  if (conn_.closing()) state_cv_.notify_all();  // Close may wait for this
  // What this call left to write goes with the next request, or from the
  // serving thread once the deferral has passed.
  SteadyTime now = std::chrono::steady_clock::now();
  deferred_until_ = now + deferral_;
  lease_until_ = now + kLease;
  // The serving thread takes what only a reader could go on with, and
  // one asleep with no time to look again is told of what this call left
  // to write, so that every frame queued leaves within a bound.
  if (write_blocked_ || conn_.closing() || read_paused_ || !leftover_.empty()) WakeServing();
  if (OutputWaits()) WakeTimerlessServing();
  GiveBackSocket();
  WakeNextReader();
}

void Transport::GiveBackSocket() {
  // While calls are open they read whenever they wait; the socket goes back
  // to the serving thread when the last of them has ended.
  if (!reading_.free() || conn_.open_streams() > 0) return;
  std::optional<SteadyTime> unused;
  SetInterest(WatchEvents(std::chrono::steady_clock::now(), unused));
  // Without an epoll set it cannot be given the socket back, and is woken
  // instead; one asleep with no time to look again is told of what the
  // calls left to write.
  if (serving_away_ && !epoll_.valid()) WakeServing();
  if (OutputWaits()) WakeTimerlessServing();
}

void Transport::WakeTimerlessServing() {
  if (!serving_timerless_) return;
  serving_timerless_ = false;  // one wake until it has looked again
  WakeServing();
}

bool Transport::SomethingArrived() {
  mu_.AssertHeld();
  // The serving thread may be applying what it read: that comes first.
  ++catching_up_;
  state_cv_.wait(mu_, [&]() RP_NO_THREAD_SAFETY_ANALYSIS { return !reading_.held_by_serving(); });
  --catching_up_;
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

void Transport::CatchUp() {
  WakeAfterUnlock wake;
  {
    MutexLock lock(mu_);
    if (!reading_.free() || conn_.open_streams() > 0 || io_ended_) return;
    reading_.TakeForCall(0);
    SetInterest(0);
  }
  // Everything up to a short read (the end and errors included); the rest
  // of a flood is the next reader's.
  for (int i = 0; i < 5 && ReadAvailable() == kReadChunk; ++i) {
  }
  MutexLock lock(mu_);
  StopCallReading();
}

void Transport::FailPoll(int err) {
  Fail("error reading from server: poll: " + ErrnoText(err));
  MutexLock lock(mu_);
  give_up_ = true;  // a socket that cannot be watched is not written either
}

// ---- The serving thread -------------------------------------------------

bool Transport::TakeReading() {
  MutexLock lock(mu_);
  if (!reading_.free()) return false;
  reading_.TakeForServing();
  return true;
}

void Transport::EndReading() {
  WakeAfterUnlock wake;
  MutexLock lock(mu_);
  reading_.Release();
  if (catching_up_ > 0) state_cv_.notify_all();
  WakeNextReader();
}

short Transport::WatchEvents(SteadyTime now, std::optional<SteadyTime>& wake_at) {
  short events = 0;
  if (!conn_.closing() && !conn_.ReadingPaused()) events |= POLLIN;
  // What a reading call left to write waits for the next request to take
  // it along, until the deferral has passed.
  if (OutputWaits()) {
    if (write_blocked_ || now >= deferred_until_) {
      events |= POLLOUT;
    } else {
      wake_at = deferred_until_;
    }
  }
  return events;
}

void Transport::SetInterest(short events) {
  if (!epoll_.valid() || events == interest_) return;
  epoll_event e{};
  e.events = static_cast<uint32_t>(events) | (events & POLLIN ? uint32_t{EPOLLRDHUP} : 0u);
  e.data.u32 = kSocketEntry;
  // Out of the set, not in it with no events: a hang-up is reported to a
  // set whatever it asks for, and would wake the serving thread again and
  // again while a call reads.
  int op = events == 0 ? EPOLL_CTL_DEL : interest_ == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (::epoll_ctl(epoll_.get(), op, fd_.get(), &e) == 0) interest_ = events;
}

std::optional<short> Transport::NextEvents(bool& resume, std::optional<SteadyTime>& wake_at) {
  MutexLock lock(mu_);
  bool output = OutputWaits();
  // Closing ends the I/O once everything queued is out (or cannot go).
  if (!io_ended_ && (give_up_ || (conn_.closing() && !writing_ && !output))) {
    io_ended_ = true;
    SetInterest(0);
    ::shutdown(fd_.get(), SHUT_RDWR);
    state_cv_.notify_all();
  }
  if (io_ended_) return std::nullopt;
  SteadyTime now = std::chrono::steady_clock::now();
  // A reading call reads and writes, and gives the socket back when it
  // stops; until then this thread looks only at what it leaves to write.
  serving_away_ = reading_.held_by_call();
  serving_timerless_ = false;
  if (serving_away_) {
    SetInterest(0);
    wake_at = now + kLease;
    return 0;
  }
  resume = reading_.free() && HeldBytesWait();
  if (resume) {
    reading_.TakeForServing();
    return 0;
  }
  // Otherwise it watches the socket. While calls are open, they read
  // whenever they wait: this thread reads only once none has for kLease.
  short events = WatchEvents(now, wake_at);
  if (conn_.open_streams() > 0) {
    SteadyTime look = now + kLease;
    if (now < lease_until_) {
      events &= ~POLLIN;
      look = lease_until_;
    }
    if (!wake_at || look < *wake_at) wake_at = look;
  }
  serving_timerless_ = !wake_at;
  SetInterest(events);
  return events;
}

void Transport::WriteReady() {
  Update([](Effects&) { return true; });
}

Transport::Served Transport::Serve(int wake_fd, std::optional<SteadyTime> until) {
  {
    MutexLock lock(mu_);
    serving_ = std::this_thread::get_id();
  }
  // The owner's wake-up joins the epoll set while this thread serves.
  bool owner_entry = false;
  if (epoll_.valid() && wake_fd >= 0) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = kOwnerEntry;
    owner_entry = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_fd, &e) == 0;
  }
  Cleanup unserve([this, owner_fd = owner_entry ? wake_fd : -1] {
    if (owner_fd >= 0) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, owner_fd, nullptr);
    MutexLock lock(mu_);
    serving_ = std::thread::id();
  });
  for (;;) {
    bool resume = false;
    std::optional<SteadyTime> wake_at;
    std::optional<short> events = NextEvents(resume, wake_at);
    if (!events) return Served::kEnded;
    if (resume) {
      FeedHeldBytes();
      EndReading();
      continue;
    }
    // Without its eventfd (none could be made) the thread looks again
    // every 50 ms instead of being woken.
    int timeout = PollTimeout(wake_at && (!until || *wake_at < *until) ? wake_at : until);
    if (!wake_.valid() && (timeout < 0 || timeout > 50)) timeout = 50;
    Ready ready = WaitReady(*events, wake_fd, timeout);
    if (ready.error != 0) FailPoll(ready.error);
    if (!ready.any && until && std::chrono::steady_clock::now() >= *until) return Served::kTimeout;
    if (ready.woken) Drain(wake_.get());
    if (ready.socket & POLLOUT) WriteReady();
    if ((ready.socket & (POLLIN | POLLHUP | POLLERR)) && (*events & POLLIN) && TakeReading()) {
      (void)ReadAvailable();
      EndReading();
    }
    if (ready.owner) return Served::kWoken;
  }
}

Transport::Ready Transport::WaitReady(short events, int wake_fd, int timeout) {
  Ready ready;
  int r;
  if (epoll_.valid()) {
    epoll_event e[3];
    r = ::epoll_wait(epoll_.get(), e, 3, timeout);
    for (int i = 0; i < r; ++i) {
      uint32_t ev = e[i].events;
      switch (e[i].data.u32) {
        case kSocketEntry:
          ready.socket = static_cast<short>((ev & (EPOLLIN | EPOLLOUT | EPOLLHUP | EPOLLERR)) |
                                            (ev & EPOLLRDHUP ? uint32_t{POLLIN} : 0u));
          break;
        case kWakeEntry:
          ready.woken = true;
          break;
        default:
          ready.owner = true;
      }
    }
  } else {
    pollfd p[3] = {
        {events ? fd_.get() : -1, events, 0}, {wake_.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    r = ::poll(p, wake_fd >= 0 ? 3 : 2, timeout);
    if (r > 0) {
      ready.socket = p[0].revents;
      ready.woken = p[1].revents & POLLIN;
      ready.owner = wake_fd >= 0 && (p[2].revents & POLLIN);
    }
  }
  if (r < 0 && errno != EINTR && errno != EAGAIN) ready.error = errno;
  ready.any = r > 0;
  return ready;
}

}  // namespace reedrpc::transport
