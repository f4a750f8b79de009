// The client channel to one target: reading the target, connection attempts
// with back-off, the connectivity state that calls see, idleness and closing.
//
// Threads: one worker thread runs the connection attempts one at a time,
// waits out the back-off, serves the current connection (it reads while no
// call does, and writes what calls leave; the connection has no other
// thread), closes transports that have ended, and watches the idle timer. A
// connection that drains while calls are still on it gets a thread of its
// own, so that the worker can connect anew. Calls run on their callers'
// threads, wait on the channel's condition variable for a connection, and
// read their responses themselves (transport.h). Every public method is
// thread-safe.
//
// Lock order: mu_ (the channel's) before a transport's mu_; the transport
// calls OnTransportChanged with none of its locks held. The worker asks a
// transport whether it is closing under mu_. A call takes mu_ once, in
// GetTransport (WaitForReady), and asks the transport whether it takes
// streams only after releasing it; a fail-fast call given the same failure
// before takes none (failures_). mu_ is taken by Open, Close, GetTransport,
// OnTransportChanged and WorkerLoop; of the functions that require it, those
// that release it for a while say so. It guards the fields marked so;
// closing_ and state_view_ copy two of them for readers without it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rpc/base/clock.h"
#include "rpc/base/mutex.h"
#include "rpc/base/result.h"
#include "rpc/call/call_option.h"
#include "rpc/call/unary_call.h"
#include "rpc/channel/backoff.h"
#include "rpc/channel/failure_cache.h"
#include "rpc/channel/idle.h"
#include "rpc/channel/target.h"
#include "rpc/transport/security.h"
#include "rpc/transport/socket.h"
#include "rpc/transport/transport.h"

namespace reedrpc::channel {

enum class ConnectivityState { IDLE, CONNECTING, READY, TRANSIENT_FAILURE, SHUTDOWN };
const char* StateName(ConnectivityState s);
// The line of a change of state: "<who> Connectivity change to <STATE>",
// with the error that caused it.
std::string StateLine(const char* who, ConnectivityState s, const std::string& error);

enum class Security { kPlaintext };

// What secures a channel's connections, shared by its connection attempts:
// reedrpc::tls::MakeSecurity (rpc/tls/credentials.h) makes one for TLS. A
// null one speaks plaintext.
using SecurityPtr = std::shared_ptr<const transport::ConnectionSecurity>;

struct ChannelOptions {
  Duration idle_timeout = std::chrono::minutes(30);
  Random* random = nullptr;  // default: Random::Real()
};

class Channel final : public ClientConnInterface,
                      public call::TransportSource,
                      public transport::TransportListener {
 public:
  // Returns at once; the first connection attempt starts in the background.
  static Result<std::unique_ptr<Channel>> Open(std::string_view target, Security security,
                                               ChannelOptions options = {});
  // The same over connections that `security` secures (plaintext when it is
  // null): each attempt runs its handshake after TCP connects, and a failed
  // handshake is a failed attempt, its text the one fail-fast calls get.
  //
  //   auto security = reedrpc::tls::MakeSecurity(credentials);
  //   auto channel = Channel::Open("api.example.com:443", *security);
  static Result<std::unique_ptr<Channel>> Open(std::string_view target, SecurityPtr security,
                                               ChannelOptions options = {});
  ~Channel() override;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Ends the channel: calls fail with Canceled from now on, an attempt under
  // way is abandoned, an established connection is closed with a GOAWAY.
  // Calls under way when Close is called end at once with Canceled "grpc:
  // the client connection is closing". Close returns when the channel's
  // background work has ended and every call that started before it has
  // left the channel: the owner may then destroy the channel at once, as
  // long as no thread can still start a call on it. A second close gives
  // Canceled "grpc: the client connection is closing".
  std::optional<Error> Close();

  ConnectivityState state();

  // For tests: how many calls are inside the channel.
  int CallsInsideForTest() const { return calls_inside_->load(); }

  // ClientConnInterface
  std::optional<Error> Invoke(const CallContext& ctx, std::string_view method,
                              const proto::Message* request, proto::Message* response,
                              std::span<const CallOption> options) override;
  Result<std::unique_ptr<call::ClientStream>> OpenStream(
      const CallContext& ctx, std::string_view method,
      std::span<const CallOption> options) override;

  // call::TransportSource
  bool Closed() override;
  Result<std::shared_ptr<transport::Transport>> GetTransport(const CallContext& ctx) override;
  const std::string& authority() const override { return authority_; }
  std::function<bool(const SourceUse&)> StreamTie() override;
  std::string_view scheme() const override { return security_ ? security_->scheme() : "http"; }
  void CallStarted() override;
  void CallEnded() override;

  // transport::TransportListener
  void OnTransportChanged(transport::Transport* t) override;

 private:
  Channel(HostPort host_port, std::string authority, SecurityPtr security, ChannelOptions options,
          transport::Fd wake_read, transport::Fd wake_write, transport::Fd worker_wake);

  // The worker thread: reaps, goes idle, connects or serves, until closed.
  void WorkerLoop();
  // One connection attempt, and the back-off wait after a failure.
  // REQUIRES: mu_ held; unlocks it during the attempt and the wait.
  void Connect() RP_REQUIRES(mu_);
  // Runs the current transport's I/O on the worker until something needs
  // the worker (a call asks for a new connection, closing, the idle check).
  // REQUIRES: mu_ held; unlocks it while it serves.
  void ServeCurrent() RP_REQUIRES(mu_);
  // The attempt made a connection: it becomes the current transport; READY.
  void OnConnected(std::shared_ptr<transport::Transport> transport) RP_REQUIRES(mu_);
  // The attempt failed with `error`: TRANSIENT_FAILURE, then the back-off
  // wait of `delay`.
  // REQUIRES: mu_ held; unlocks it during the wait.
  void OnConnectFailed(const std::string& error, Duration delay) RP_REQUIRES(mu_);
  // The idle timer has run out: the connection closes and the channel is
  // IDLE until a call asks again.
  // REQUIRES: mu_ held; unlocks it around each Close().
  void GoIdle() RP_REQUIRES(mu_);
  // The current transport is lost or draining: it retires; the channel is IDLE.
  void OnLost() RP_REQUIRES(mu_);
  // Waits under mu_ until the channel is READY with a transport whose
  // version is not `stale` (then set to it), fails fast, closes, or the
  // call's context ends; asks for a connection when IDLE.
  Result<std::shared_ptr<transport::Transport>> WaitForReady(const CallContext& ctx,
                                                             std::optional<uint64_t>& stale)
      RP_EXCLUDES(mu_);
  // Tells the worker to look again, whether it waits or serves.
  void WakeWorker() RP_REQUIRES(mu_);
  // Writes the log lines formed while mu_ was held, if any are waiting.
  // REQUIRES: mu_ held; unlocks it while it writes them.
  void UnlockToFlushLines() RP_REQUIRES(mu_);
  void SetState(ConnectivityState s, const std::string& error = "") RP_REQUIRES(mu_);
  void SetAddressState(ConnectivityState s, const std::string& error = "") RP_REQUIRES(mu_);
  // Closes and joins the transports that have ended (all of them when the
  // channel is closing).
  // REQUIRES: mu_ held; unlocks it around each Close().
  void ReapTransports(bool all) RP_REQUIRES(mu_);

  // Constant after construction.
  const HostPort host_port_;
  const std::string authority_;
  const SecurityPtr security_;  // null: plaintext
  const ChannelOptions options_;
  transport::Fd wake_read_, wake_write_;  // abandons an attempt under way
  transport::Fd worker_wake_;             // an eventfd: leaves Serve()

  Mutex mu_;
  std::condition_variable_any cv_;         // calls wait for a change
  std::condition_variable_any worker_cv_;  // the worker waits for work
  ConnectivityState state_ RP_GUARDED_BY(mu_) = ConnectivityState::IDLE;
  ConnectivityState address_state_ RP_GUARDED_BY(mu_) = ConnectivityState::IDLE;
  uint64_t version_ RP_GUARDED_BY(mu_) = 0;  // bumped on every change calls may care about
  bool closed_ RP_GUARDED_BY(mu_) = false;
  std::atomic<bool> closing_{false};  // closed_, for calls to read without the lock
  std::atomic<ConnectivityState> state_view_{ConnectivityState::IDLE};  // state_, for state()
  // In TRANSIENT_FAILURE, latest_error_'s stamp, new with each error; calls
  // that were given that error already need no lock. Published under mu_.
  FailureCache failures_;
  bool connect_requested_ RP_GUARDED_BY(mu_) = false;
  int ready_waiters_ RP_GUARDED_BY(mu_) = 0;  // calls waiting for a ready connection
  int backoff_index_ RP_GUARDED_BY(mu_) = 0;
  std::string latest_error_ RP_GUARDED_BY(mu_);  // "connection error: desc = ..."
  std::shared_ptr<transport::Transport> transport_ RP_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<transport::Transport>> retiring_ RP_GUARDED_BY(mu_);
  bool worker_serving_ RP_GUARDED_BY(mu_) = false;
  IdleTracker idle_;  // its schedule under mu_; calls report to it unlocked
  // Calls inside Invoke. Close waits for none to be left; a call's last
  // touch of the channel is its decrement here. Shared with the calls, so that
  // the last one's wake-up may come after Close has returned.
  const std::shared_ptr<std::atomic<int>> calls_inside_ = std::make_shared<std::atomic<int>>(0);
  // The channel as its streams know it: they may outlive it, and reach it
  // (to tell it of their end, to open another attempt) only until Close
  // has detached it; Close then waits for those inside.
  struct Tie {
    explicit Tie(Channel* c) : channel(c) {}
    Mutex mu;
    Channel* channel RP_GUARDED_BY(mu);
  };
  const std::shared_ptr<Tie> stream_tie_ = std::make_shared<Tie>(this);
  Backoff backoff_;
  std::thread worker_;
};

}  // namespace reedrpc::channel
