// The channel's life: the worker thread that connects, serves the
// connection and retires ended ones, the state that calls wait on, and
// closing. Opening a channel from its target is in channel_open.cc, a
// single connection attempt in connection_attempt.cc.
#include "rpc/channel/channel.h"

#include <unistd.h>

#include "rpc/base/log.h"
#include "rpc/base/quote.h"
#include "rpc/base/wait.h"
#include "rpc/call/stream_call.h"
#include "rpc/channel/connection_attempt.h"

namespace reedrpc::channel {

Channel::Channel(HostPort host_port, std::string authority, SecurityPtr security,
                 ChannelOptions options, transport::Fd wake_read, transport::Fd wake_write,
                 transport::Fd worker_wake)
    : host_port_(std::move(host_port)),
      authority_(std::move(authority)),
      security_(std::move(security)),
      options_(options),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)),
      worker_wake_(std::move(worker_wake)),
      idle_(options.idle_timeout, Clock::Real()),
      backoff_(options.random ? *options.random : Random::Real()) {}

Channel::~Channel() { (void)Close(); }

ConnectivityState Channel::state() { return state_view_.load(std::memory_order_acquire); }

// Every change reaches the calls waiting on cv_ and the log. The failure
// cache hears of it even when the state stays: a later failure in
// TRANSIENT_FAILURE gets a new stamp, so calls given the previous error take
// the lock to read this one.
void Channel::SetState(ConnectivityState s, const std::string& error) {
  failures_.Publish(s == ConnectivityState::TRANSIENT_FAILURE);
  if (state_ == s) return;
  state_ = s;
  state_view_.store(s, std::memory_order_release);
  ++version_;
  cv_.notify_all();
  log::Info("core", StateLine("Channel", s, error));
}

// The state of the one address (the subchannel), for the log alone: calls
// look only at the channel's.
void Channel::SetAddressState(ConnectivityState s, const std::string& error) {
  address_state_ = s;
  log::Info("core", StateLine("Subchannel", s, error));
}

// Marks the channel closed under the lock, which fails the calls waiting for
// a connection and sends the worker out of its wait or its Serve; the pipe
// then abandons an attempt under way. The worker closes every transport
// before it ends, so after the join only calls still leaving remain.
std::optional<Error> Channel::Close() {
  {
    log::DeferLines defer;
    MutexLock lock(mu_);
    if (closed_) return Error(ClosingError());
    closed_ = true;
    closing_.store(true, std::memory_order_release);
    SetState(ConnectivityState::SHUTDOWN);
    SetAddressState(ConnectivityState::SHUTDOWN);
    ++version_;
    cv_.notify_all();
    WakeWorker();
  }
  char b = 1;
  ssize_t n = ::write(wake_write_.get(), &b, 1);  // abandons an attempt under way
  (void)n;
  if (worker_.joinable()) worker_.join();
  {
    // Streams still open have ended with the transports; when they are
    // destroyed, the channel may be gone. One that is opening another
    // attempt holds a call's place below until it is done.
    MutexLock lock(stream_tie_->mu);
    stream_tie_->channel = nullptr;
  }
  // Every call has failed by now or is about to (its transport is closed,
  // or it wakes to find the channel closed); wait until the last has left.
  // The acquire load pairs with each call's release decrement: once it reads
  // 0, every call's use of the channel happened before this point, so the
  // channel may be destroyed when Close returns. wait() returns once the
  // count differs from `inside`; the call that brings it to 0 notifies.
  for (int inside; (inside = calls_inside_->load(std::memory_order_acquire)) != 0;)
    calls_inside_->wait(inside, std::memory_order_acquire);
  return std::nullopt;
}

void Channel::ReapTransports(bool all) {
  mu_.AssertHeld();
  for (size_t i = 0; i < retiring_.size();) {
    std::shared_ptr<transport::Transport> t = retiring_[i];
    if (!all && !t->Closing()) {
      ++i;  // draining: the calls on it may still finish
      continue;
    }
    retiring_.erase(retiring_.begin() + static_cast<std::ptrdiff_t>(i));
    mu_.unlock();
    {
      log::UndeferLines unlocked;
      t->Close();
      t.reset();  // the last owner may be this one: destroy it unlocked
    }
    mu_.lock();
    i = 0;  // the list may have changed while unlocked: look again from the start
  }
}

void Channel::UnlockToFlushLines() {
  mu_.AssertHeld();
  if (!log::HaveDeferred()) return;
  mu_.unlock();
  log::FlushDeferred();
  mu_.lock();
}

// The eventfd is signalled only while the worker serves: otherwise it waits
// on worker_cv_, and a signal left over would end its next Serve at once.
void Channel::WakeWorker() {
  worker_cv_.notify_all();
  if (worker_serving_) transport::Signal(worker_wake_.get());
}

void Channel::ServeCurrent() {
  mu_.AssertHeld();
  std::shared_ptr<transport::Transport> t = transport_;
  SteadyTime until = idle_.next_check();  // Serve returns in time for the idle check
  worker_serving_ = true;
  mu_.unlock();
  transport::Transport::Served served;
  {
    log::UndeferLines unlocked;  // what the connection reports goes out as it happens
    served = t->Serve(worker_wake_.get(), until);
  }
  mu_.lock();
  worker_serving_ = false;
  transport::ClearSignal(worker_wake_.get());
  if (t == transport_ && served == transport::Transport::Served::kEnded) {
    OnLost();  // ended without saying so: treat it as lost
  } else if (t != transport_ && !t->Closing()) {
    // Draining with calls on it: it serves itself while this thread
    // connects anew.
    t->StartOwnThread();
  }
}

// The version moves on even when closing: it is the change that a call which
// found this transport unusable waits for.
void Channel::OnLost() {
  retiring_.push_back(std::move(transport_));
  if (!closed_) {
    SetAddressState(ConnectivityState::IDLE);
    SetState(ConnectivityState::IDLE);
  }
  ++version_;
  cv_.notify_all();
}

// Closes the connection (GOAWAY included) and stops connecting until a call
// asks again.
void Channel::GoIdle() {
  mu_.AssertHeld();
  if (transport_) retiring_.push_back(std::move(transport_));
  ReapTransports(true);
  connect_requested_ = false;
  backoff_index_ = 0;
  latest_error_.clear();
  SetAddressState(ConnectivityState::IDLE);
  SetState(ConnectivityState::IDLE);
  idle_.Start();
}

void Channel::WorkerLoop() {
  // Lines formed under the lock go out at each point where it is released,
  // and those formed while it is released at once (UndeferLines).
  log::DeferLines defer;
  MutexLock lock(mu_);
  // Each turn does the most pressing thing first: retire the transports that
  // have ended, go idle when the timer says so, connect when asked, else
  // serve the connection, or wait for work.
  while (!closed_) {
    UnlockToFlushLines();
    ReapTransports(false);
    if (closed_) break;
    if (std::chrono::steady_clock::now() >= idle_.next_check() && idle_.Check()) {
      GoIdle();
      continue;
    }
    if (connect_requested_) {
      Connect();
      continue;
    }
    if (transport_) {
      ServeCurrent();  // this thread is the connection's I/O thread
      continue;
    }
    worker_cv_.wait_until(mu_, idle_.next_check(), [&]() RP_NO_THREAD_SAFETY_ANALYSIS {
      if (closed_ || connect_requested_) return true;
      for (auto& t : retiring_) {
        if (t->Closing()) return true;
      }
      return std::chrono::steady_clock::now() >= idle_.next_check();
    });
  }
  // Closing: every transport is closed before Close() can join this thread.
  if (transport_) retiring_.push_back(std::move(transport_));
  ReapTransports(true);
}

void Channel::Connect() {
  mu_.AssertHeld();
  // The attempt may take the longer of the minimum connect timeout and the
  // back-off delay that follows it if it fails.
  Duration delay = backoff_.Delay(backoff_index_);
  SteadyTime deadline = std::chrono::steady_clock::now() + Backoff::ConnectTimeout(delay);
  SetAddressState(ConnectivityState::CONNECTING);
  mu_.unlock();
  AttemptOutcome outcome;
  {
    log::UndeferLines unlocked;
    outcome = RunConnectionAttempt(host_port_, security_.get(), deadline, wake_read_.get());
  }
  mu_.lock();
  if (closed_ || outcome.abandoned) {
    if (outcome.handshake) {
      // Completed at the moment of closing: close it the usual way.
      auto t = transport::Transport::Adopt(std::move(*outcome.handshake), nullptr);
      if (t.ok()) {
        mu_.unlock();
        {
          log::UndeferLines unlocked;
          (*t)->Close();
        }
        mu_.lock();
      }
    }
    return;
  }
  if (outcome.handshake) {
    // A connection the transport cannot take on fails as an attempt does.
    auto t = transport::Transport::Adopt(std::move(*outcome.handshake), this);
    if (t.ok()) {
      // Nobody else knows of it yet: its lock is free.
      if (ready_waiters_ > 0) (*t)->ExpectRequest();
      OnConnected(*std::move(t));
      return;
    }
    outcome.error = t.error().status()->description();
  }
  OnConnectFailed(outcome.error, delay);
}

void Channel::OnConnected(std::shared_ptr<transport::Transport> transport) {
  transport_ = std::move(transport);
  connect_requested_ = false;
  backoff_index_ = 0;
  latest_error_.clear();
  SetAddressState(ConnectivityState::READY);
  SetState(ConnectivityState::READY);
  ++version_;
  cv_.notify_all();
}

// Calls are given this error at once. The channel stays in
// TRANSIENT_FAILURE through the retries (connect_requested_ stays set) until
// an attempt succeeds, the channel goes idle or it closes.
void Channel::OnConnectFailed(const std::string& error, Duration delay) {
  mu_.AssertHeld();
  latest_error_ = "connection error: desc = " + Quote(error);
  SetAddressState(ConnectivityState::TRANSIENT_FAILURE, latest_error_);
  log::Warning("core", "failed to connect to address " + Quote(authority_) + ": " + latest_error_);
  SetState(ConnectivityState::TRANSIENT_FAILURE, latest_error_);
  ++version_;  // a later failure replaces the error calls are given
  cv_.notify_all();
  SteadyTime retry_at = std::chrono::steady_clock::now() + delay;
  UnlockToFlushLines();
  worker_cv_.wait_until(mu_, retry_at, [&]() RP_NO_THREAD_SAFETY_ANALYSIS { return closed_; });
  if (closed_) return;
  ++backoff_index_;
  SetAddressState(ConnectivityState::IDLE);
}

Result<std::shared_ptr<transport::Transport>> Channel::GetTransport(const CallContext& ctx) {
  // A fail-fast call that finds the connection in the failure this thread
  // was given last takes no lock: a storm of them meets on nothing shared.
  if (const std::string* seen = failures_.Seen(); seen && !Closed()) {
    return Status(Code::kUnavailable, *seen);
  }
  // Otherwise the channel's lock is taken once a turn, and never held while
  // the transport's is taken: the transport is asked without it (the lock
  // order). An unusable transport means a change is on its way, which the
  // next turn waits for.
  std::optional<uint64_t> stale;  // the version under which the transport was unusable
  for (;;) {
    auto t = WaitForReady(ctx, stale);
    if (!t.ok() || (*t)->Usable()) return t;
  }
}

Result<std::shared_ptr<transport::Transport>> Channel::WaitForReady(
    const CallContext& ctx, std::optional<uint64_t>& stale) {
  // The lines formed under the lock go out when it is released: before the
  // wait, and on the way out.
  log::DeferLines defer;
  MutexLock lock(mu_);
  for (;;) {
    if (closed_) return ClosingError();
    if (stale && version_ == *stale) {
      // Lost or draining: the state is about to change.
    } else if (state_ == ConnectivityState::READY && transport_) {
      stale = version_;
      return transport_;
    } else if (state_ == ConnectivityState::TRANSIENT_FAILURE) {
      failures_.Remember(latest_error_);
      return Status(Code::kUnavailable, latest_error_);
    } else if (state_ == ConnectivityState::IDLE) {
      connect_requested_ = true;
      SetState(ConnectivityState::CONNECTING);
      WakeWorker();
    }
    uint64_t seen = version_;
    UnlockToFlushLines();  // a change seen meanwhile ends the wait at once
    ++ready_waiters_;
    WaitOutcome w = WaitUnder(
        cv_, mu_, ctx, [&]() RP_NO_THREAD_SAFETY_ANALYSIS { return version_ != seen || closed_; });
    --ready_waiters_;
    if (w != WaitOutcome::kReady) {
      return WaitStatus(w, "while waiting for connections to become ready");
    }
  }
}

void Channel::OnTransportChanged(transport::Transport* t) {
  log::DeferLines defer;
  MutexLock lock(mu_);
  // Lost or draining: nothing reconnects on its own; the next call that
  // asks starts a new attempt.
  if (transport_.get() == t) {
    std::shared_ptr<transport::Transport> retired = transport_;
    OnLost();
    // A draining connection still has calls to serve. The worker gives it
    // a thread of its own when it stops serving it; when the worker is
    // doing something else (connecting, closing others, writing log lines)
    // it gets its thread now, so that its answers never wait for a call.
    if (!worker_serving_ && !retired->Closing()) retired->StartOwnThread();
  }
  WakeWorker();
}

bool Channel::Closed() { return closing_.load(std::memory_order_acquire); }

void Channel::CallStarted() { idle_.CallStarted(); }

void Channel::CallEnded() { idle_.CallEnded(); }

std::optional<Error> Channel::Invoke(const CallContext& ctx, std::string_view method,
                                     const proto::Message* request, proto::Message* response,
                                     std::span<const CallOption> options) {
  // The call's own reference keeps the counter alive for the wake-up after
  // the decrement, when Close may have returned and the channel be gone.
  std::shared_ptr<std::atomic<int>> inside = calls_inside_;
  inside->fetch_add(1);
  std::optional<Error> error = call::RunUnaryCall(*this, ctx, method, request, response, options);
  // Release: the call's uses of the channel happen before Close sees the
  // count drop. Nothing of the channel is touched after this.
  if (inside->fetch_sub(1, std::memory_order_release) == 1) inside->notify_all();
  return error;
}

// The stream keeps the channel from going idle until it is destroyed, which
// may come after the channel's. A use counts as a call inside the channel,
// so that Close waits for it, and holds no lock: a stream opening another
// attempt (which may wait for a connection) holds up no other stream.
std::function<bool(const call::TransportSource::SourceUse&)> Channel::StreamTie() {
  return [tie = stream_tie_, inside = calls_inside_](const SourceUse& use) {
    Channel* channel = nullptr;
    {
      MutexLock lock(tie->mu);
      if (!tie->channel) return false;
      channel = tie->channel;
      inside->fetch_add(1);  // before Close can detach the tie and wait
    }
    use(*channel);
    if (inside->fetch_sub(1, std::memory_order_release) == 1) inside->notify_all();
    return true;
  };
}

Result<std::unique_ptr<call::ClientStream>> Channel::OpenStream(
    const CallContext& ctx, std::string_view method, std::span<const CallOption> options) {
  return call::ClientStream::Open(*this, ctx, method, options);
}

}  // namespace reedrpc::channel
