// The transport's I/O: writing without waiting from whichever thread has
// frames to write; reading the socket; the poll step that the reading call
// and the serving thread share; the serving thread's loop. Who reads when is
// in transport_reading.cc.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "rpc/base/byte_reader.h"
#include "rpc/base/cleanup.h"
#include "rpc/base/log.h"
#include "rpc/transport/transport_impl.h"

namespace reedrpc::transport {

using Impl = Transport::Impl;

namespace {

constexpr size_t kWriteBatch = 256 * 1024;  // bytes gathered for one write
// Opens the text of every read failure the calls on the connection are told.
constexpr std::string_view kReadErrorPrefix = "error reading from server: ";
// A reading call with nothing to poll the socket for (another thread's
// write is under way) looks again this often.
constexpr int kIdlePollMs = 50;

int PollTimeout(std::optional<SteadyTime> until) {
  if (!until) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

std::optional<SteadyTime> Earlier(std::optional<SteadyTime> a, std::optional<SteadyTime> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

// ---- Writing ------------------------------------------------------------

bool Impl::Flush() {
  mu_.AssertHeld();
  if (writing_ || write_failed_ || io_ended_) return false;
  writing_ = true;
  bool notify = false, blocked = false;
  for (int empty = 0; empty < 2;) {
    if (batch_sent_ == Wire().size()) {
      if (!NextBatch(notify)) break;
      empty = Wire().empty() ? empty + 1 : 0;  // what it held was dropped
      continue;
    }
    Sent sent = SendSome(notify);
    blocked = sent == Sent::kBlocked;
    if (sent != Sent::kSome) break;
  }
  writing_ = false;
  // The thread that watches the socket goes on: when it can take more, when
  // the peer may be read again, when the connection ends.
  if (blocked || WatcherMustLook()) WakeWatcher();
  return notify;
}

bool Impl::WatcherMustLook() const { return read_paused_ || conn_.closing() || write_failed_; }

bool Impl::NextBatch(bool& notify) {
  if (!batch_.bytes.empty()) {
    Effects fx;
    conn_.Written(batch_, batch_.bytes.size(), fx);
    notify |= Settle(fx);
  }
  batch_ = Connection::Batch{};
  batch_sent_ = 0;
  sealed_.clear();
  // A write starts only for something due; it takes along what waits.
  if (!conn_.HasDueOutput(AnswersDue()) && !SessionHasOutput()) return false;
  if (conn_.HasOutput()) {
    conn_.TakeOutput(kWriteBatch, batch_);
    if (!conn_.HasAnswers()) answers_by_.reset();
    if (!senders_.empty()) WakeSenders();
  }
  return !session_ || Seal(notify);
}

bool Impl::Seal(bool& notify) {
  Status s = session_->Protect(AsBytes(batch_.bytes), sealed_);
  if (s.ok()) return true;
  sealed_.clear();
  Effects fx;
  conn_.Written(batch_, 0, fx);
  batch_ = Connection::Batch{};
  write_failed_ = true;
  conn_.BeginClose(Status(Code::kUnavailable, s.description()), false, fx);
  notify |= Settle(fx);
  return false;
}

size_t Impl::PlainDone(bool failed) const {
  if (!session_) return batch_sent_;
  bool counts = failed ? batch_sent_ > 0 : batch_sent_ == sealed_.size();
  return counts ? batch_.bytes.size() : 0;
}

Impl::Sent Impl::SendSome(bool& notify) {
  // The batch stays as it is while writing_ is set: no other thread
  // touches it, so it is written unlocked.
  const char* data = Wire().data() + batch_sent_;
  size_t len = Wire().size() - batch_sent_;
  mu_.unlock();
  ssize_t n = ::send(fd_.get(), data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  int err = errno;
  mu_.lock();
  if (n > 0) {
    write_blocked_ = false;
    batch_sent_ += static_cast<size_t>(n);
    conn_.Sent(batch_, PlainDone(false));
    return Sent::kSome;
  }
  if (n < 0 && err == EINTR) return Sent::kSome;
  if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
    write_blocked_ = true;  // the watcher goes on when the socket can take more
    return Sent::kBlocked;
  }
  WriteFailed(n < 0 ? err : EPIPE, notify);
  return Sent::kFailed;
}

void Impl::WriteFailed(int err, bool& notify) {
  Effects fx;
  conn_.Written(batch_, PlainDone(true), fx);
  batch_ = Connection::Batch{};
  batch_sent_ = 0;
  sealed_.clear();
  write_failed_ = true;
  conn_.BeginClose(Status(Code::kUnavailable, WriteErrorText(connection_text_, err)), false, fx);
  notify |= Settle(fx);
}

bool Impl::OutputWaits() const {
  return !writing_ && !write_failed_ &&
         (batch_sent_ < Wire().size() || conn_.HasDueOutput(AnswersDue()) || SessionHasOutput());
}

bool Impl::AnswersDue() const {
  return !answers_by_ || std::chrono::steady_clock::now() >= *answers_by_;
}

std::optional<SteadyTime> Impl::AnswersDeadline() const {
  if (!conn_.HasAnswers() || AnswersDue()) return std::nullopt;
  return answers_by_;
}

void Impl::WriteReady() {
  Update([](Effects&) { return Send::kNow; });
}

// ---- Reading the socket -------------------------------------------------

bool Impl::HeldBytesWait() const {
  return !leftover_.empty() || (read_paused_ && !conn_.ReadingPaused());
}

std::optional<short> Impl::SocketEvents() const {
  if (io_ended_) return std::nullopt;
  short events = 0;
  if (!conn_.closing() && !conn_.ReadingPaused()) events |= POLLIN;
  if (OutputWaits()) events |= POLLOUT;
  return events;
}

void Impl::Feed(std::span<const uint8_t> bytes, bool sealed) {
  WakeAfterUnlock wake;
  std::optional<http2::Http2Error> error;
  std::optional<std::string> broken;
  bool notify;
  int pings;
  {
    MutexLock lock(mu_);
    Effects fx;
    if (sealed && session_) broken = Unseal(bytes);
    error = conn_.Receive(bytes, fx);
    // A reading call's thread leaves the frames a response asks for (the
    // WINDOW_UPDATE, the measuring PING) to its next write, which is at the
    // latest before it waits again, so that they travel with the next
    // request; the serving thread writes them within kLease when no request
    // follows. Answers to the peer go out at once, unless a call is open:
    // then they wait at most kLease for company. Data that a window held
    // back goes out at once, too.
    if (fx.answered && conn_.open_streams() > 0 && !answers_by_) {
      answers_by_ = std::chrono::steady_clock::now() + kLease;
      WakeServingIfUntimed();  // the serving thread keeps that time
    }
    notify = SettleAndWrite(fx, SendIf(!reading_.here() || fx.answered || !fx.send_room.empty()));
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
  if (broken && !error) Fail(std::string(kReadErrorPrefix) + *broken);
}

std::optional<std::string> Impl::Unseal(std::span<const uint8_t>& bytes) {
  // What the session gave before it broke is the peer's, and is read (a
  // GOAWAY sent before the end, say).
  unsealed_.clear();
  Status s = session_->Unprotect(bytes, unsealed_);
  bytes = AsBytes(unsealed_);
  if (s.ok()) return std::nullopt;
  return s.description();
}

size_t Impl::ReadAvailable() {
  char chunk[kReadChunk];
  ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
  if (n > 0) {
    Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk), n), true);
    return static_cast<size_t>(n);
  }
  int err = errno;
  if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) return 0;
  FailRead(n, err);
  return 0;
}

void Impl::FailRead(ssize_t n, int err) {
  if (n == 0) {
    bool partial;
    Status cut;  // a record the end of a secured stream cut short
    {
      MutexLock lock(mu_);
      partial = conn_.partial_bytes() > 0;
      if (session_) cut = session_->EndOfInput();
    }
    if (!cut.ok()) {
      Fail(std::string(kReadErrorPrefix) + cut.description());
      return;
    }
    Fail(std::string(kReadErrorPrefix).append(partial ? kUnexpectedEofText : kEofText));
    return;
  }
  Fail(std::string(kReadErrorPrefix) + "read " + connection_text_ + ": read: " + ErrnoText(err));
}

void Impl::FeedHeldBytes() {
  std::string first;
  {
    MutexLock lock(mu_);
    first.swap(leftover_);
  }
  Feed(AsBytes(first), false);  // none: the frames already read go on
}

void Impl::FailPoll(int err) {
  Fail(std::string(kReadErrorPrefix) + "poll: " + ErrnoText(err));
  MutexLock lock(mu_);
  give_up_ = true;  // a socket that cannot be watched is not written either
}

// ---- One poll step ------------------------------------------------------

Impl::Readiness Impl::PollOnce(Poller who, short events, std::optional<SteadyTime> until,
                               bool read_now) {
  Readiness r;
  if (read_now) {
    r.socket = POLLIN;
  } else {
    int timeout = PollTimeout(until);
    r = who == Poller::kCall ? WaitAsCall(events, timeout) : WaitAsServing(timeout);
  }
  if (r.error != 0) FailPoll(r.error);
  if (r.woken) ClearSignal(who == Poller::kCall ? reading_wake_.get() : wake_.get());
  if (r.socket & POLLOUT) WriteReady();
  if (!(r.socket & (POLLIN | POLLHUP | POLLERR))) return r;
  if (who == Poller::kCall) {
    if (events & POLLIN) r.read = ReadAvailable();
  } else if (!(events & POLLIN) || !ServingTakesReading()) {
    NoteUnread();  // its edge has passed: the input is read later, or by others
  } else {
    ServingStopsReading(ReadAvailable() == kReadChunk);
  }
  return r;
}

void Impl::NoteUnread() {
  // A reading call that waits is told of each arrival before this thread
  // (its entry comes first); one that is busy looks at the socket before it
  // waits again. What this thread was told of is for whoever reads next,
  // unless a call has read it by then.
  MutexLock lock(mu_);
  unread_ = true;
  // Told again and again while calls read (calls on many threads): their
  // reads would go on waking this thread. A call's own response, which may
  // come in two parts, tells it twice at most.
  if (++notes_ > 2) input_out_ = true;
}

void Impl::LeaveInputToCalls() {
  // Out now, even when the serving thread meant to take it out itself: the
  // reading call's entry never leaves while the serving thread's is in.
  input_out_ = true;
  SetInterest(static_cast<short>(interest_ & ~POLLIN));
}

void Impl::LeaveInputToLargeReads() {
  LeaveInputToCalls();
  // The reading call's entry leaves its set too (the call polls): with no
  // entry left, an arrival while the call is busy reading costs the kernel
  // no wake-up call at all.
  if (!call_entry_out_.load(std::memory_order_relaxed) &&
      ::epoll_ctl(call_epoll_.get(), EPOLL_CTL_DEL, fd_.get(), nullptr) == 0) {
    call_entry_out_.store(true, std::memory_order_relaxed);
    // A call that waits in that set on another thread would not hear of the
    // socket any more: it looks again, and polls.
    if (reading_.elsewhere()) Signal(reading_wake_.get());
  }
}

Impl::Readiness Impl::WaitAsCall(short events, int timeout) {
  if (events == 0 && (timeout < 0 || timeout > kIdlePollMs)) timeout = kIdlePollMs;
  Readiness ready;
  if (events == POLLIN && !call_entry_out_.load(std::memory_order_relaxed)) {
    // Its own set, which the socket's input reaches before the serving
    // thread's: what the call reads wakes nobody else.
    epoll_event e[2];
    int r = ::epoll_wait(call_epoll_.get(), e, 2, timeout);
    if (r < 0 && errno != EINTR && errno != EAGAIN) ready.error = errno;
    ready.any = r > 0;
    for (int i = 0; i < r; ++i) {
      if (e[i].data.u32 == kSocketEntry) {
        ready.socket = static_cast<short>(e[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR));
      } else {
        ready.woken = true;
      }
    }
    return ready;
  }
  pollfd p[2] = {{events ? fd_.get() : -1, events, 0}, {reading_wake_.get(), POLLIN, 0}};
  int r = ::poll(p, 2, timeout);
  if (r < 0 && errno != EINTR && errno != EAGAIN) ready.error = errno;
  if (r <= 0) return ready;
  ready.any = true;
  ready.socket = p[0].revents;
  ready.woken = p[1].revents & POLLIN;
  return ready;
}

Impl::Readiness Impl::WaitAsServing(int timeout) {
  epoll_event e[4];
  Readiness ready;
  int r = ::epoll_wait(epoll_.get(), e, 4, timeout);
  if (r < 0 && errno != EINTR && errno != EAGAIN) ready.error = errno;
  ready.any = r > 0;
  for (int i = 0; i < r; ++i) {
    uint32_t ev = e[i].events;
    switch (e[i].data.u32) {
      case kSocketEntry:
        ready.socket |= static_cast<short>(ev & (EPOLLIN | EPOLLHUP | EPOLLERR));
        break;
      case kOutputEntry:
        ready.socket |= static_cast<short>(ev & (EPOLLOUT | EPOLLHUP | EPOLLERR));
        break;
      case kWakeEntry:
        ready.woken = true;
        break;
      default:
        ready.owner = true;
    }
  }
  return ready;
}

// ---- The serving thread -------------------------------------------------

Transport::Served Impl::ServeLoop(int wake_fd, std::optional<SteadyTime> until) {
  int owner_fd = JoinServing(wake_fd);
  Cleanup leave([&] { LeaveServing(owner_fd); });
  for (;;) {
    bool resume = false, read_now = false;
    std::optional<SteadyTime> wake_at;
    std::optional<short> events = NextEvents(resume, read_now, wake_at);
    if (!events) return Served::kEnded;
    if (resume) {
      FeedHeldBytes();
      ServingStopsReading(false);
      continue;
    }
    Readiness r = PollOnce(Poller::kServing, *events, Earlier(wake_at, until), read_now);
    if (r.owner) return Served::kWoken;
    if (!r.any && until && std::chrono::steady_clock::now() >= *until) return Served::kTimeout;
  }
}

int Impl::JoinServing(int wake_fd) {
  {
    MutexLock lock(mu_);
    serving_ = std::this_thread::get_id();
  }
  if (wake_fd < 0) return -1;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u32 = kOwnerEntry;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_fd, &e) == 0 ? wake_fd : -1;
}

void Impl::LeaveServing(int owner_fd) {
  if (owner_fd >= 0) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, owner_fd, nullptr);
  MutexLock lock(mu_);
  serving_ = std::thread::id();
}

std::optional<short> Impl::NextEvents(bool& resume, bool& read_now,
                                      std::optional<SteadyTime>& wake_at) {
  MutexLock lock(mu_);
  if (EndIoWhenDone()) return std::nullopt;
  SteadyTime now = std::chrono::steady_clock::now();
  reading_.ServingSleeps(false);
  // A reading call reads and writes until it stops; until then this thread
  // leaves the socket's input to it and looks only at what it leaves to
  // write.
  if (reading_.call()) {
    short watch = WatchEvents(now, wake_at);
    SetInterest(input_out_ ? 0 : static_cast<short>(watch & POLLIN));
    // It looks again after kLease while calls take turns (what they leave
    // to write is then sent within a bound without waking it for each), and
    // for input it cannot hear of (its entry is out) or was told of and
    // left. One call that has read through a whole lease, a stream's long
    // Recv say, lets it sleep: that call wakes it as it stops, if need be.
    bool turns = std::exchange(turns_seen_, call_turns_) != call_turns_;
    if (turns || unread_ || input_out_) wake_at = Earlier(wake_at, now + kLease);
    reading_.ServingSleeps(!wake_at);
    return 0;
  }
  resume = reading_.free() && HeldBytesWait();
  if (resume) {
    (void)reading_.ServingTakes();
    return 0;
  }
  // Otherwise it watches the socket, and leaves reading to the open calls
  // while their lease lasts.
  short watch = WatchEvents(now, wake_at);
  short events = watch;
  if (conn_.open_streams() > 0) events = LeaveToCalls(events, now, wake_at);
  SetInterest(!(events & POLLIN) && input_out_ ? static_cast<short>(watch & ~POLLIN) : watch);
  // Input it was told of before and left is read without waiting for an
  // edge that has passed.
  read_now = (events & POLLIN) && unread_;
  reading_.ServingSleeps(!wake_at && !read_now);
  return events;
}

bool Impl::EndIoWhenDone() {
  if (!io_ended_ && (give_up_ || (conn_.closing() && !writing_ && !OutputWaits()))) {
    io_ended_ = true;
    SetInterest(0);
    ::shutdown(fd_.get(), SHUT_RDWR);
    state_cv_.notify_all();
  }
  return io_ended_;
}

short Impl::WatchEvents(SteadyTime now, std::optional<SteadyTime>& wake_at) {
  short events = 0;
  if (!conn_.closing() && !conn_.ReadingPaused()) events |= POLLIN;
  // What a reading call left to write waits for the next request to take
  // it along, until the deferral has passed.
  if (OutputWaits()) {
    std::optional<SteadyTime> deferred = reading_.DeferredUntil(now);
    // Answers wait for company only until their own time.
    if (write_blocked_ || !deferred || (conn_.HasAnswers() && AnswersDue())) {
      events |= POLLOUT;
    } else {
      wake_at = deferred;
    }
  }
  // Answers held for company go when their time is up.
  wake_at = Earlier(wake_at, AnswersDeadline());
  return events;
}

short Impl::LeaveToCalls(short events, SteadyTime now, std::optional<SteadyTime>& wake_at) {
  // While calls are open, they read whenever they wait: this thread reads
  // only once none has for kLease. It is told of what arrives meanwhile
  // (its entry stays), so it looks at the lease's end only for input it was
  // told of, or cannot hear of while its entry is out; a stream left open
  // with nothing arriving lets it sleep.
  if (std::optional<SteadyTime> lease = reading_.LeaseUntil(now)) {
    events &= ~POLLIN;
    if (unread_ || input_out_) wake_at = Earlier(wake_at, *lease);
  }
  return events;
}

void Impl::SetInterest(short events) {
  // Each entry is in the set or out of it, never in with no events: a
  // hang-up is reported to a set whatever it asks for, and would wake the
  // serving thread again and again while a call reads. The input entry is
  // edge-triggered and exclusive (after the reading call's, see Adopt), and
  // stays while input is read at all, so that calls do not move it.
  for (short bit : {short{POLLIN}, short{POLLOUT}}) {
    if ((events & bit) == (interest_ & bit)) continue;
    bool input = bit == POLLIN;
    epoll_event e{};
    e.events = input ? EPOLLIN | EPOLLET | EPOLLEXCLUSIVE : EPOLLOUT;
    e.data.u32 = input ? kSocketEntry : kOutputEntry;
    int fd = input ? fd_.get() : output_fd_.get();
    int op = events & bit ? EPOLL_CTL_ADD : EPOLL_CTL_DEL;
    // The reading call's entry comes back first, so that it stays ahead.
    if (input && op == EPOLL_CTL_ADD && call_entry_out_.load(std::memory_order_relaxed) &&
        AddCallEntry(call_epoll_.get(), fd_.get())) {
      call_entry_out_.store(false, std::memory_order_relaxed);
    }
    bool done = ::epoll_ctl(epoll_.get(), op, fd, &e) == 0;
    if (!done && input && op == EPOLL_CTL_ADD && errno == EINVAL) {
      e.events &= ~uint32_t{EPOLLEXCLUSIVE};  // a kernel without exclusive entries
      done = ::epoll_ctl(epoll_.get(), op, fd, &e) == 0;
    }
    if (done) interest_ = static_cast<short>(interest_ ^ bit);
    if (done && input && op == EPOLL_CTL_ADD) {
      notes_ = 0;
      input_out_ = false;
    }
  }
}

}  // namespace reedrpc::transport
