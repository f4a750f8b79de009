// The transport's stream handles, its life (start, close with a bounded
// GOAWAY, failure), the changes made under its lock and whom they wake, and
// opening and removing streams. Its reading, writing and serving are in
// transport_io.cc.
#include "rpc/transport/transport.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "rpc/base/byte_reader.h"
#include "rpc/base/log.h"
#include "rpc/base/wait.h"
#include "rpc/transport/transport_impl.h"

namespace reedrpc::transport {

using http2::ErrorCode;
using Impl = Transport::Impl;

namespace {

constexpr auto kGoAwayBound = std::chrono::seconds(5);

}  // namespace

// ---- Stream -------------------------------------------------------------

Stream::~Stream() {
  if (!finished_) Finish(ErrorCode::CANCEL);
}

void Stream::SendLast(std::string bytes) {
  Impl& t = transport_->impl();
  t.Update([&](Effects& fx) RP_NO_THREAD_SAFETY_ANALYSIS {
    t.conn_.SendLast(id_, std::move(bytes), fx);
    return Impl::Send::kNow;
  });
}

Stream::SendOutcome Stream::Send(const CallContext& ctx, std::string bytes, bool close_send) {
  WakeAfterUnlock wake;
  Impl& t = transport_->impl();
  bool notify = false;
  SendOutcome result = SendOutcome::kEnded;
  {
    MutexLock lock(t.mu_);
    if (t.waiters_.count(id_) == 0 || !t.conn_.CanSend(id_)) return SendOutcome::kEnded;
    Effects fx;
    t.conn_.Send(id_, std::move(bytes), fx);
    if (close_send) t.conn_.CloseSend(id_, fx);
    notify = t.SettleAndWrite(fx, Impl::Send::kNow);
    std::shared_ptr<Impl::Waiter>& slot = t.senders_[id_];
    if (!slot) slot = std::make_shared<Impl::Waiter>();
    std::shared_ptr<Impl::Waiter> w = slot;  // RemoveStream may drop the slot meanwhile
    switch (t.AwaitEvent(ctx, id_, *w, Impl::Want::kSendRoom)) {
      case WaitOutcome::kReady:
        result = t.conn_.Alive(id_) ? SendOutcome::kSent : SendOutcome::kEnded;
        break;
      case WaitOutcome::kCanceled:
        result = SendOutcome::kCanceled;
        break;
      case WaitOutcome::kDeadline:
        result = SendOutcome::kDeadline;
        break;
    }
  }
  if (notify) t.NotifyListener();
  return result;
}

void Stream::CloseSend() {
  Impl& t = transport_->impl();
  t.Update([&](Effects& fx) RP_NO_THREAD_SAFETY_ANALYSIS {
    t.conn_.CloseSend(id_, fx);
    return Impl::Send::kNow;
  });
}

bool Stream::Unprocessed() {
  Impl& t = transport_->impl();
  MutexLock lock(t.mu_);
  return t.conn_.EndedUnprocessed(id_);
}

void Stream::Flush() {
  Impl& t = transport_->impl();
  t.Update([&](Effects& fx) RP_NO_THREAD_SAFETY_ANALYSIS {
    t.conn_.ReleaseHeaders(id_, fx);
    return Impl::Send::kNow;
  });
}

WaitOutcome Stream::Next(const CallContext& ctx, StreamEvent& out) {
  WakeAfterUnlock wake;
  Impl& t = transport_->impl();
  MutexLock lock(t.mu_);
  auto it = t.waiters_.find(id_);
  std::optional<StreamEvent> event;
  bool gone = true;
  if (it != t.waiters_.end()) {
    std::shared_ptr<Impl::Waiter> w = it->second;
    WaitOutcome outcome = t.AwaitEvent(ctx, id_, *w);
    if (outcome != WaitOutcome::kReady) return outcome;
    event = t.conn_.TakeEvent(id_, gone);
  }
  out = event ? std::move(*event)
              : StreamEvent{StreamEvent::Kind::kError,
                            {},
                            false,
                            {},
                            Status(Code::kInternal, "stream is gone")};
  return WaitOutcome::kReady;
}

void Stream::Consumed(size_t n) {
  Impl& t = transport_->impl();
  t.Update([&](Effects& fx) RP_NO_THREAD_SAFETY_ANALYSIS {
    t.conn_.Consumed(id_, n, fx);
    return Impl::SendIf(fx.output);
  });
}

void Stream::BeforeMessage(size_t prefix_bytes, size_t n, size_t have) {
  Impl& t = transport_->impl();
  t.Update([&](Effects& fx) RP_NO_THREAD_SAFETY_ANALYSIS {
    t.conn_.BeforeMessage(id_, prefix_bytes, n, have, fx);
    return Impl::SendIf(fx.output);
  });
}

void Stream::Finish(std::optional<ErrorCode> reset, bool even_if_ended) {
  if (finished_) return;
  finished_ = true;
  transport_->impl().RemoveStream(id_, reset, even_if_ended);
}

// ---- Transport: lifecycle -----------------------------------------------

Result<std::shared_ptr<Transport>> Transport::Start(Handshake handshake,
                                                    TransportListener* listener) {
  Result<std::shared_ptr<Transport>> t = Adopt(std::move(handshake), listener);
  if (t.ok()) (*t)->StartOwnThread();
  return t;
}

bool AddCallEntry(int call_epoll, int fd) {
  // Exclusive entries are tried in the order they joined the socket's wait
  // queue, and the first whose set has a thread waiting takes the arrival.
  // (A kernel without exclusive entries wakes both: the serving thread then
  // notes what the call reads, which costs a wake-up and nothing else.)
  epoll_event e{};
  e.events = EPOLLIN | EPOLLEXCLUSIVE;
  e.data.u32 = Impl::kSocketEntry;
  if (::epoll_ctl(call_epoll, EPOLL_CTL_ADD, fd, &e) == 0) return true;
  e.events = EPOLLIN;
  return ::epoll_ctl(call_epoll, EPOLL_CTL_ADD, fd, &e) == 0;
}

Result<std::shared_ptr<Transport>> Transport::Adopt(Handshake handshake,
                                                    TransportListener* listener) {
  // The serving thread's wait (its epoll set, with the eventfd that wakes
  // it), the reading call's (its epoll set, with the socket's input and the
  // eventfd that wakes it), and the duplicate of the socket that the
  // serving thread watches for output.
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Fd reading_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Fd epoll(epoll_create1(EPOLL_CLOEXEC));
  Fd call_epoll(epoll_create1(EPOLL_CLOEXEC));
  Fd output_fd(fcntl(handshake.fd.get(), F_DUPFD_CLOEXEC, 0));
  auto add = [](const Fd& set, int fd, uint32_t events, uint32_t entry) {
    epoll_event e{};
    e.events = events;
    e.data.u32 = entry;
    return ::epoll_ctl(set.get(), EPOLL_CTL_ADD, fd, &e) == 0;
  };
  // The reading call's entry joins the socket's wait queue before the
  // serving thread's ever does (see AddCallEntry).
  if (!wake.valid() || !reading_wake.valid() || !epoll.valid() || !call_epoll.valid() ||
      !output_fd.valid() || !add(epoll, wake.get(), EPOLLIN, Impl::kWakeEntry) ||
      !AddCallEntry(call_epoll.get(), handshake.fd.get()) ||
      !add(call_epoll, reading_wake.get(), EPOLLIN, Impl::kWakeEntry)) {
    return Status(Code::kResourceExhausted,
                  "cannot create the transport's wake-ups: " + ErrnoText(errno));
  }
  return std::shared_ptr<Transport>(std::make_shared<Impl>(
      std::move(handshake), listener, std::move(wake), std::move(reading_wake), std::move(epoll),
      std::move(output_fd), std::move(call_epoll)));
}

void Transport::StartOwnThread() {
  Impl& t = impl();
  t.io_ = std::thread([&t] { (void)t.ServeLoop(-1, std::nullopt); });
}

Transport::Served Transport::Serve(int wake_fd, std::optional<SteadyTime> until) {
  return impl().ServeLoop(wake_fd, until);
}

Impl::Impl(Handshake handshake, TransportListener* listener, Fd wake, Fd reading_wake, Fd epoll,
           Fd output_fd, Fd call_epoll)
    : fd_(std::move(handshake.fd)),
      wake_(std::move(wake)),
      reading_wake_(std::move(reading_wake)),
      epoll_(std::move(epoll)),
      output_fd_(std::move(output_fd)),
      call_epoll_(std::move(call_epoll)),
      connection_text_(std::move(handshake.connection_text)),
      listener_(listener),
      conn_(handshake.settings),
      session_(std::move(handshake.session)),
      leftover_(std::move(handshake.leftover)) {
  SetBlocking(fd_.get(), false);
}

bool Transport::Usable() {
  Impl& t = impl();
  MutexLock lock(t.mu_);
  return t.conn_.usable();
}

bool Transport::Closing() {
  Impl& t = impl();
  MutexLock lock(t.mu_);
  return t.conn_.closing();
}

void Transport::SetNextStreamIdForTest(uint32_t id) {
  Impl& t = impl();
  MutexLock lock(t.mu_);
  t.conn_.SetNextStreamIdForTest(id);
}

void Transport::ExpectRequest() {
  Impl& t = impl();
  MutexLock lock(t.mu_);
  t.answers_by_ = std::chrono::steady_clock::now() + Impl::kLease;
  t.WakeServingIfUntimed();  // the serving thread keeps that time
}

void Transport::SetDeferralForTest(std::chrono::milliseconds d) {
  Impl& t = impl();
  MutexLock lock(t.mu_);
  t.reading_.SetDeferral(d);
}

void Transport::BreakCallWaitForTest() {
  Impl& t = impl();
  MutexLock lock(t.mu_);
  // An eventfd in the set's place: waiting on it is not waiting on a set.
  ::dup2(t.reading_wake_.get(), t.call_epoll_.get());
}

bool Transport::ClosedForTest() {
  Impl& t = impl();
  MutexLock lock(t.mu_);
  return t.joined_;
}

void Transport::Close() {
  Impl& t = impl();
  log::DeferLines defer;  // written once both locks are released
  MutexLock join_lock(t.join_mu_);
  bool own_thread = t.io_.joinable();
  {
    MutexLock lock(t.mu_);
    if (t.joined_) return;
    // The owner closes, so the listener (the owner) is not told.
    Effects fx;
    t.conn_.BeginClose(ClosingError(), true, fx);
    (void)t.Settle(fx);
    (void)t.Flush();
  }
  // The GOAWAY gets at most 5 seconds to be written, from the transport's
  // own thread or, without one, from this one.
  SteadyTime give_up = std::chrono::steady_clock::now() + kGoAwayBound;
  bool gave_up;
  if (own_thread) {
    t.WakeServing();
    MutexLock lock(t.mu_);
    gave_up = !t.state_cv_.wait_until(t.mu_, give_up,
                                      [&]() RP_NO_THREAD_SAFETY_ANALYSIS { return t.io_ended_; });
  } else {
    gave_up = t.ServeLoop(-1, give_up) != Served::kEnded;
  }
  if (gave_up) {
    log::Info("transport",
              "Failed to write a GOAWAY frame as part of connection close after 5s. Giving up "
              "and closing the transport.");
    MutexLock lock(t.mu_);
    t.give_up_ = true;
  }
  t.WakeServing();
  if (own_thread) t.io_.join();
  ::shutdown(t.fd_.get(), SHUT_RDWR);
  MutexLock lock(t.mu_);
  t.io_ended_ = t.joined_ = true;
  // The descriptor itself stays open until the last owner lets go (a
  // reading call, or a writer about to send, may still name it): a number
  // closed here could be taken by an unrelated open and receive our bytes.
}

void Impl::Fail(const std::string& stream_text) {
  bool began = false;
  Update([&](Effects& fx) RP_NO_THREAD_SAFETY_ANALYSIS {
    began = conn_.BeginClose(Status(Code::kUnavailable, stream_text), true, fx);
    return Send::kNow;
  });
  if (began) log::Info("transport", "closing the connection: " + stream_text, 2);
}

bool Impl::SettleAndWrite(Effects& fx, Send send) {
  mu_.AssertHeld();
  bool changed = Settle(fx);
  bool flushed = send == Send::kNow && Flush();
  return changed || flushed;
}

bool Impl::Settle(Effects& fx) {
  for (uint32_t id : fx.woken) {
    if (reading_.call() && id == reading_.stream()) {
      // The reading call polls: wake its poll, unless this is its thread.
      // (It may be the stream's sender, and its receiver wait beside it.)
      if (reading_.elsewhere()) Signal(reading_wake_.get());
    }
    auto it = waiters_.find(id);
    if (it != waiters_.end() && it->second->waiting) WakeWaiter(it->second);
    // A sender learns that its stream ended.
    if (auto s = senders_.find(id); s != senders_.end() && s->second->waiting) {
      WakeWaiter(s->second);
    }
  }
  if (fx.streams) state_cv_.notify_all();
  return fx.stopped_taking_streams;
}

void Impl::WakeWaiter(const std::shared_ptr<Waiter>& w) {
  // Shares the waiter, so that a wake after unlocking finds it alive.
  std::shared_ptr<Parker> parker(w, &w->parker);
  if (t_wakes.depth > 0) {
    t_wakes.parkers.push_back(std::move(parker));
  } else {
    parker->Wake();
  }
}

bool Impl::Ready(uint32_t id, Want want) const {
  if (want == Want::kEvent) return conn_.HasEvent(id);
  return !conn_.CanSend(id) || conn_.Unsent(id) <= Stream::kSendBound;
}

void Impl::WakeSenders() {
  for (auto& [id, w] : senders_) {
    if (w->waiting && Ready(id, Want::kSendRoom)) WakeWaiter(w);
  }
}

WaitOutcome Impl::AwaitEvent(const CallContext& ctx, uint32_t id, Waiter& w, Want want) {
  mu_.AssertHeld();
  // HEADERS held for a request that never came go before the wait: written
  // by this call as it reads, or by whoever reads now.
  if (Effects fx; conn_.ReleaseHeaders(id, fx) && !reading_.free()) WakeWatcher();
  WaitOutcome outcome = WaitOutcome::kReady;
  for (;;) {
    if (Ready(id, want)) break;
    if (ctx.Canceled() || ctx.DeadlinePassed()) {
      outcome = ctx.Canceled() ? WaitOutcome::kCanceled : WaitOutcome::kDeadline;
      break;
    }
    if (reading_.free() && !io_ended_) {
      ReadForCall(ctx, id, want);
      continue;
    }
    // Another thread reads: wait to be woken by it, or to read next.
    w.waiting = true;
    outcome = w.parker.Wait(mu_, ctx, [&]() RP_NO_THREAD_SAFETY_ANALYSIS {
      return Ready(id, want) || (reading_.free() && !io_ended_);
    });
    w.waiting = false;
    if (outcome != WaitOutcome::kReady) break;
  }
  HandOnReading();  // leaving: another waiting call reads, if nobody does
  return outcome;
}

void Impl::HandOnReading() {
  if (!reading_.free() || io_ended_) return;
  for (auto* waiting : {&waiters_, &senders_}) {
    for (auto& [id, w] : *waiting) {
      if (w->waiting) {
        WakeWaiter(w);
        return;
      }
    }
  }
}

void Impl::NotifyListener() {
  if (listener_) listener_->OnTransportChanged(this);
}

void Impl::WakeWatcher() {
  if (reading_.call()) {
    if (reading_.elsewhere()) Signal(reading_wake_.get());
  } else if (!OnServingThread()) {
    WakeServing();
  }
}

void Impl::WakeServing() { Signal(wake_.get()); }

void Impl::WakeServingIfUntimed() {
  if (reading_.ServingNeedsWake()) WakeServing();
}

bool Impl::OnServingThread() const RP_NO_THREAD_SAFETY_ANALYSIS {
  return serving_ == std::this_thread::get_id();
}

// ---- Transport: streams -------------------------------------------------

Transport::Opened Transport::OpenStream(const CallContext& ctx, const BuildHeaders& build,
                                        bool streaming) {
  Impl& t = impl();
  // What the service sent before this call asked (a GOAWAY, a frame that
  // ends the connection, its EOF) applies before a stream opens: when the
  // socket holds anything that nobody else would read first, it is read,
  // and the call looks again (a few times at most: a flood is read by the
  // call as it waits).
  Opened opened;
  bool look = true;  // false once a catch-up read all there was
  for (int looks = 0;; ++looks) {
    bool arrived = false;
    t.Update([&](Effects& fx) RP_NO_THREAD_SAFETY_ANALYSIS {
      if (look && looks < 3 && t.SomethingArrived()) {
        arrived = true;
      } else {
        opened = t.OpenStreamLocked(ctx, build, streaming, fx);
      }
      return Impl::Send::kLater;  // the request that follows writes the HEADERS
    });
    if (!arrived) return opened;
    look = !t.CatchUp();
  }
}

Transport::Opened Impl::OpenStreamLocked(const CallContext& ctx, const BuildHeaders& build,
                                         bool streaming, Effects& fx) {
  mu_.AssertHeld();
  WaitOutcome w = WaitUnder(state_cv_, mu_, ctx, [&]() RP_NO_THREAD_SAFETY_ANALYSIS {
    return conn_.CanOpen() != Connection::Admission::kWait;
  });
  if (w != WaitOutcome::kReady) return {nullptr, WaitStatus(w)};
  if (conn_.CanOpen() == Connection::Admission::kRetry) return {nullptr, std::nullopt, true};
  // Stream identifiers used up: no new call starts here. Drain, so that the
  // channel moves on; this call asks again.
  if (conn_.IdsUsedUp()) {
    conn_.Drain(fx);
    return {nullptr, std::nullopt, true};
  }
  Result<hpack::HeaderList> headers = build(conn_.peer_max_header_list());
  if (!headers.ok()) return {nullptr, *headers.error().status()};
  if (auto too_large = conn_.CheckHeaderListSize(*headers)) return {nullptr, *too_large};
  uint32_t id = conn_.OpenStream(*headers, fx, streaming);
  waiters_[id] = std::make_shared<Waiter>();
  // The call reads its response itself, whenever it waits: the serving
  // thread leaves the socket's input to it from now on, for kLease at
  // least, and reads once no call has for that long. One asleep with no
  // time to look again is woken to set one.
  reading_.StreamOpened(std::chrono::steady_clock::now());
  // After a large response, the next one is likely large too: the serving
  // thread's input entry leaves its set until the calls have ended.
  if (std::exchange(large_, false)) LeaveInputToLargeReads();
  WakeServingIfUntimed();
  return {std::make_unique<Stream>(shared_from_this(), id), std::nullopt};
}

void Impl::RemoveStream(uint32_t id, std::optional<ErrorCode> reset, bool even_if_ended) {
  Update([&](Effects& fx) RP_NO_THREAD_SAFETY_ANALYSIS {
    conn_.RemoveStream(id, reset, even_if_ended, fx);
    // A call's other thread may wait on the stream: it finds it gone.
    if (auto w = waiters_.find(id); w != waiters_.end() && w->second->waiting) {
      WakeWaiter(w->second);
    }
    if (reading_.stream() == id && reading_.elsewhere()) Signal(reading_wake_.get());
    waiters_.erase(id);
    if (auto s = senders_.find(id); s != senders_.end()) {
      if (s->second->waiting) WakeWaiter(s->second);  // it finds the stream gone
      senders_.erase(s);
    }
    GiveBackSocket();
    // A reset, or the end of a drained connection, goes out now; anything
    // else waits for the next write.
    return SendIf(reset.has_value() || fx.stopped_taking_streams);
  });
}

}  // namespace reedrpc::transport
