// The transport's stream handles, its life (start, close with a bounded
// GOAWAY, failure), the changes made under its lock and whom they wake, and
// opening and removing streams. Its reading, writing and serving are in
// transport_io.cc.
#include "rpc/transport/transport.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "rpc/base/byte_reader.h"
#include "rpc/base/log.h"
#include "rpc/base/wait.h"
#include "rpc/transport/wake_after_unlock.h"

namespace reedrpc::transport {

using http2::ErrorCode;

namespace {

constexpr auto kGoAwayBound = std::chrono::seconds(5);

}  // namespace

// ---- Stream -------------------------------------------------------------

Stream::~Stream() {
  if (!finished_) Finish(ErrorCode::CANCEL);
}

void Stream::SendLast(std::string bytes) {
  Transport& t = *transport_;
  t.Update([&](Effects& fx) RP_NO_THREAD_SAFETY_ANALYSIS {
    t.conn_.SendLast(id_, std::move(bytes), fx);
    return true;
  });
}

WaitOutcome Stream::Next(const CallContext& ctx, StreamEvent& out) {
  WakeAfterUnlock wake;
  Transport& t = *transport_;
  MutexLock lock(t.mu_);
  auto it = t.waiters_.find(id_);
  std::optional<StreamEvent> event;
  bool gone = true;
  if (it != t.waiters_.end()) {
    std::shared_ptr<Transport::Waiter> w = it->second;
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
  Transport& t = *transport_;
  t.Update([&](Effects& fx) RP_NO_THREAD_SAFETY_ANALYSIS {
    t.conn_.Consumed(id_, n, fx);
    return fx.output;
  });
}

void Stream::BeforeMessage(size_t prefix_bytes, size_t n, size_t have) {
  Transport& t = *transport_;
  t.Update([&](Effects& fx) RP_NO_THREAD_SAFETY_ANALYSIS {
    t.conn_.BeforeMessage(id_, prefix_bytes, n, have, fx);
    return fx.output;
  });
}

void Stream::Finish(std::optional<ErrorCode> reset, bool even_if_ended) {
  if (finished_) return;
  finished_ = true;
  transport_->RemoveStream(id_, reset, even_if_ended);
}

// ---- Transport: lifecycle -----------------------------------------------

std::shared_ptr<Transport> Transport::Start(Handshake handshake, TransportListener* listener) {
  std::shared_ptr<Transport> t = Adopt(std::move(handshake), listener);
  t->StartOwnThread();
  return t;
}

std::shared_ptr<Transport> Transport::Adopt(Handshake handshake, TransportListener* listener) {
  return std::shared_ptr<Transport>(new Transport(std::move(handshake), listener));
}

void Transport::StartOwnThread() {
  io_ = std::thread([this] { (void)Serve(-1, std::nullopt); });
}

Transport::Transport(Handshake handshake, TransportListener* listener)
    : fd_(std::move(handshake.fd)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      reading_wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      connection_text_(std::move(handshake.connection_text)),
      listener_(listener),
      conn_(handshake.settings),
      leftover_(std::move(handshake.leftover)) {
  SetBlocking(fd_.get(), false);
  // Without an epoll set (or its eventfd in it) the serving thread polls.
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u32 = kWakeEntry;
  if (epoll_.valid() &&
      (!wake_.valid() || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &e) != 0))
    epoll_.Reset();
}

Transport::~Transport() { Close(); }

bool Transport::Usable() {
  MutexLock lock(mu_);
  return conn_.usable();
}

bool Transport::Closing() {
  MutexLock lock(mu_);
  return conn_.closing();
}

void Transport::SetNextStreamIdForTest(uint32_t id) {
  MutexLock lock(mu_);
  conn_.SetNextStreamIdForTest(id);
}

void Transport::SetDeferralForTest(std::chrono::milliseconds d) {
  MutexLock lock(mu_);
  deferral_ = d;
}

bool Transport::ClosedForTest() {
  MutexLock lock(mu_);
  return joined_;
}

void Transport::Close() {
  log::DeferLines defer;  // written once both locks are released
  MutexLock join_lock(join_mu_);
  bool own_thread = io_.joinable();
  {
    MutexLock lock(mu_);
    if (joined_) return;
    // The owner closes, so the listener (the owner) is not told.
    Effects fx;
    conn_.BeginClose(ClosingError(), true, fx);
    (void)WakeStreams(fx);
    (void)Flush();
  }
  // The GOAWAY gets at most 5 seconds to be written, from the transport's
  // own thread or, without one, from this one.
  SteadyTime give_up = std::chrono::steady_clock::now() + kGoAwayBound;
  bool gave_up;
  if (own_thread) {
    WakeServing();
    MutexLock lock(mu_);
    gave_up = !state_cv_.wait_until(mu_, give_up,
                                    [&]() RP_NO_THREAD_SAFETY_ANALYSIS { return io_ended_; });
  } else {
    gave_up = Serve(-1, give_up) != Served::kEnded;
  }
  if (gave_up) {
    log::Info("transport",
              "Failed to write a GOAWAY frame as part of connection close after 5s. Giving up "
              "and closing the transport.");
    MutexLock lock(mu_);
    give_up_ = true;
  }
  WakeServing();
  if (own_thread) io_.join();
  ::shutdown(fd_.get(), SHUT_RDWR);
  MutexLock lock(mu_);
  io_ended_ = joined_ = true;
  // The descriptor itself stays open until the last owner lets go (a
  // reading call, or a writer about to send, may still name it): a number
  // closed here could be taken by an unrelated open and receive our bytes.
}

void Transport::Fail(const std::string& stream_text) {
  bool began = false;
  Update([&](Effects& fx) RP_NO_THREAD_SAFETY_ANALYSIS {
    began = conn_.BeginClose(Status(Code::kUnavailable, stream_text), true, fx);
    return true;
  });
  if (began) log::Info("transport", "closing the connection: " + stream_text, 2);
}

void Transport::UpdateWith(bool (*change)(void*, Effects&), void* context) {
  WakeAfterUnlock wake;
  bool notify;
  {
    MutexLock lock(mu_);
    Effects fx;
    bool flush = change(context, fx);
    notify = WakeAndWrite(fx, flush);
  }
  if (notify) NotifyListener();
}

bool Transport::WakeAndWrite(Effects& fx, bool flush) {
  mu_.AssertHeld();
  bool changed = WakeStreams(fx);
  bool flushed = flush && Flush();
  return changed || flushed;
}

bool Transport::WakeStreams(Effects& fx) {
  for (uint32_t id : fx.woken) {
    if (reading_.held_by_call() && id == reading_.stream()) {
      // The reading call polls: wake its poll, unless this is its thread.
      if (reading_.held_elsewhere()) Signal(reading_wake_.get());
      continue;
    }
    auto it = waiters_.find(id);
    if (it != waiters_.end() && it->second->waiting) WakeWaiter(it->second);
  }
  if (fx.streams) state_cv_.notify_all();
  return fx.stopped_taking_streams;
}

void Transport::WakeWaiter(const std::shared_ptr<Waiter>& w) {
  // Shares the waiter, so that a wake after unlocking finds it alive.
  std::shared_ptr<Parker> parker(w, &w->parker);
  if (t_wakes.depth > 0) {
    t_wakes.parkers.push_back(std::move(parker));
  } else {
    parker->Wake();
  }
}

WaitOutcome Transport::AwaitEvent(const CallContext& ctx, uint32_t id, Waiter& w) {
  mu_.AssertHeld();
  WaitOutcome outcome = WaitOutcome::kReady;
  for (;;) {
    if (conn_.HasEvent(id)) break;
    if (ctx.Canceled() || ctx.DeadlinePassed()) {
      outcome = ctx.Canceled() ? WaitOutcome::kCanceled : WaitOutcome::kDeadline;
      break;
    }
    if (reading_.free() && !io_ended_) {
      ReadForCall(ctx, id);
      continue;
    }
    // Another thread reads: wait to be woken by it, or to read next.
    w.waiting = true;
    outcome = w.parker.Wait(mu_, ctx, [&]() RP_NO_THREAD_SAFETY_ANALYSIS {
      return conn_.HasEvent(id) || (reading_.free() && !io_ended_);
    });
    w.waiting = false;
    if (outcome != WaitOutcome::kReady) break;
  }
  WakeNextReader();  // leaving: another waiting call reads, if nobody does
  return outcome;
}

void Transport::WakeNextReader() {
  if (!reading_.free() || io_ended_) return;
  for (auto& [id, w] : waiters_) {
    if (w->waiting) {
      WakeWaiter(w);
      return;
    }
  }
}

void Transport::NotifyListener() {
  if (listener_) listener_->OnTransportChanged(this);
}

void Transport::Wake() {
  if (reading_.held_by_call()) {
    if (reading_.held_elsewhere()) Signal(reading_wake_.get());
  } else if (!OnServingThread()) {
    WakeServing();
  }
}

void Transport::WakeServing() { Signal(wake_.get()); }

bool Transport::OnServingThread() const RP_NO_THREAD_SAFETY_ANALYSIS {
  return serving_ == std::this_thread::get_id();
}

// ---- Transport: streams -------------------------------------------------

Transport::Opened Transport::OpenStream(
    const CallContext& ctx,
    const std::function<Result<hpack::HeaderList>(std::optional<uint32_t>)>& build) {
  // What the service sent before this call asked (a GOAWAY, a frame that
  // ends the connection, its EOF) applies before a stream opens: when the
  // socket holds anything that nobody else would read first, it is read,
  // and the call looks again (a few times at most: a flood is read by the
  // call as it waits).
  Opened opened;
  for (int looks = 0;; ++looks) {
    bool arrived = false;
    Update([&](Effects& fx) RP_NO_THREAD_SAFETY_ANALYSIS {
      if (looks < 3 && SomethingArrived()) {
        arrived = true;
        return false;
      }
      opened = OpenStreamLocked(ctx, build, fx);
      return false;  // the request that follows writes the HEADERS
    });
    if (!arrived) return opened;
    CatchUp();
  }
}

Transport::Opened Transport::OpenStreamLocked(
    const CallContext& ctx,
    const std::function<Result<hpack::HeaderList>(std::optional<uint32_t>)>& build, Effects& fx) {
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
  uint32_t id = conn_.OpenStream(*headers, fx);
  waiters_[id] = std::make_shared<Waiter>();
  // The call reads its response itself, whenever it waits: the serving
  // thread leaves the socket alone from now on, for kLease at least, and
  // reads once no call has for that long. One asleep with no time to look
  // again is woken to set one.
  lease_until_ = std::chrono::steady_clock::now() + kLease;
  SetInterest(0);
  WakeTimerlessServing();
  return {std::make_unique<Stream>(shared_from_this(), id), std::nullopt};
}

void Transport::RemoveStream(uint32_t id, std::optional<ErrorCode> reset, bool even_if_ended) {
  Update([&](Effects& fx) RP_NO_THREAD_SAFETY_ANALYSIS {
    conn_.RemoveStream(id, reset, even_if_ended, fx);
    waiters_.erase(id);
    GiveBackSocket();
    // A reset, or the end of a drained connection, goes out now; anything
    // else waits for the next write.
    return reset.has_value() || fx.stopped_taking_streams;
  });
}

}  // namespace reedrpc::transport
