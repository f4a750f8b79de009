// Who reads a transport's socket, and when the serving thread looks again.
// One thread at a time holds the reading role; every method is called with
// the transport's mutex held. Private to transport*.cc.
//
// The states, and how the role moves between them:
//
//   kFree        nobody reads.
//   kCall        a call that waits for its stream reads for itself
//                (CallTakes): it polls the socket with its deadline, feeds
//                the core, writes what its reads ask for before it polls
//                again, and hands the events it reads for other streams to
//                their calls.
//   kCatchingUp  a call about to open a stream, with no call open, reads
//                what has arrived first (CatchUpTakes), so that it never
//                starts on a connection the service has already left.
//   kServing     the serving thread reads once what the socket has
//                (ServingTakes): between calls, or once no open call has
//                read for kLease.
//
// Every holder gives the role back with GiveUp (a call with CallGivesUp,
// which also starts the lease and the deferral below), and the state is
// kFree again.
//
// The wake rule, in one place: whoever gives the role up wakes one call that
// waits for an event, which reads next; with no call waiting the kernel
// tells the serving thread of what arrives, so that between calls the peer
// is answered at once. While calls are open they read whenever they wait,
// and the serving thread stays out of their way. "Wake" means one thing in
// the transport: a sleeping thread (the serving thread, the reading call's
// poll, a waiting call) is made to look again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "rpc/base/clock.h"

namespace reedrpc::transport {

class ReadingRole {
 public:
  enum class State { kFree, kCall, kCatchingUp, kServing };

  // How long the frames a reading call leaves behind (the WINDOW_UPDATE and
  // PING a response asks for) wait for the next request to take them along
  // before the serving thread writes them; and how long after a call last
  // read the serving thread leaves reading to the calls still open.
  static constexpr auto kLease = std::chrono::milliseconds(10);

  State state() const { return state_; }
  bool free() const { return state_ == State::kFree; }
  bool serving() const { return state_ == State::kServing; }
  // A call holds it, reading for its stream or catching up.
  bool call() const { return state_ == State::kCall || state_ == State::kCatchingUp; }
  // A call on this thread holds it.
  bool here() const { return call() && thread_ == std::this_thread::get_id(); }
  // A call on another thread holds it: its poll is woken to look again.
  bool elsewhere() const { return call() && thread_ != std::this_thread::get_id(); }
  // The stream of the call that reads for it (0 while nobody does).
  uint32_t stream() const { return state_ == State::kCall ? stream_ : 0; }

  // ---- Who takes the socket, and who gives it back -----------------------
  void CallTakes(uint32_t stream) { Take(State::kCall, stream); }
  void CatchUpTakes() { Take(State::kCatchingUp, 0); }
  // False when somebody else reads.
  bool ServingTakes();
  void GiveUp();
  // A call gives the role up at `now`: what it left to write waits for the
  // next request until the deferral has passed, and the serving thread
  // leaves reading to the calls still open for kLease.
  void CallGivesUp(SteadyTime now);

  // ---- The serving thread's timers ---------------------------------------
  // A stream opened at `now`: its call reads whenever it waits, and the
  // serving thread leaves the socket alone for kLease at least.
  void StreamOpened(SteadyTime now) { lease_until_ = now + kLease; }
  // Until when the serving thread leaves reading to the open calls; nullopt
  // once that has passed.
  std::optional<SteadyTime> LeaseUntil(SteadyTime now) const;
  // Until when what the last reading call left to write waits for the next
  // request; nullopt once that has passed.
  std::optional<SteadyTime> DeferredUntil(SteadyTime now) const;
  void SetDeferral(std::chrono::milliseconds d) { deferral_ = d; }

  // ---- The serving thread asleep -----------------------------------------
  // It sleeps with no time set to look again (only a wake ends its sleep),
  // or with one.
  void ServingSleeps(bool timerless) { serving_timerless_ = timerless; }
  // Whether a thread that leaves frames to write must wake it: true once
  // while it sleeps with no time to look again.
  bool ServingNeedsWake();

  // ---- Calls that wait out the serving thread's read ---------------------
  // A call about to open a stream waits while the serving thread applies
  // what it read; the serving thread tells them when it gives the role up.
  void CallAwaitsServing() { ++awaiting_serving_; }
  void CallStopsAwaiting() { --awaiting_serving_; }
  bool CallsAwaitServing() const { return awaiting_serving_ > 0; }

 private:
  void Take(State s, uint32_t stream);

  State state_ = State::kFree;
  uint32_t stream_ = 0;
  std::thread::id thread_;
  SteadyTime lease_until_;
  SteadyTime deferred_until_;
  std::chrono::milliseconds deferral_ = kLease;
  bool serving_timerless_ = false;
  int awaiting_serving_ = 0;
};

}  // namespace reedrpc::transport
