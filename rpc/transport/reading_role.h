// Who reads a transport's socket: one thread at a time holds the reading
// role, under the transport's mutex. Private to transport*.cc.
//
//   free     nobody reads. A call that waits for its stream takes the role
//            (ReadForCall); so does a call about to open a stream when no
//            call is open (CatchUp), and the serving thread when the socket
//            has input and no call is open, or none has read for kLease.
//   call     a call reads for itself: it polls the socket with its deadline,
//            feeds the core, writes what its reads ask for before it polls
//            again, and wakes the calls whose streams got events. `stream`
//            is its stream (0 while it catches up), `thread` its thread.
//   serving  the serving thread reads once what the socket has.
//
// The wake rule, in one place: whoever gives the role up wakes one call
// that waits for an event (it reads next), and when no call is open the
// socket goes back into the serving thread's epoll set, so that between
// calls the peer is answered at once; while calls are open they read
// whenever they wait, and the serving thread stays out of their way.
#pragma once

#include <cstdint>
#include <thread>

namespace reedrpc::transport {

class ReadingRole {
 public:
  bool free() const { return holder_ == Holder::kFree; }
  bool held_by_call() const { return holder_ == Holder::kCall; }
  bool held_by_serving() const { return holder_ == Holder::kServing; }
  // Held by a call on this thread.
  bool held_here() const { return held_by_call() && thread_ == std::this_thread::get_id(); }
  // Held by a call on another thread (its poll must be woken to look again).
  bool held_elsewhere() const { return held_by_call() && thread_ != std::this_thread::get_id(); }
  // The stream of the call that holds it (0: none, or a call catching up).
  uint32_t stream() const { return held_by_call() ? stream_ : 0; }

  void TakeForCall(uint32_t stream) {
    holder_ = Holder::kCall;
    stream_ = stream;
    thread_ = std::this_thread::get_id();
  }
  void TakeForServing() { holder_ = Holder::kServing; }
  void Release() {
    holder_ = Holder::kFree;
    stream_ = 0;
    thread_ = std::thread::id();
  }

 private:
  enum class Holder { kFree, kCall, kServing };
  Holder holder_ = Holder::kFree;
  uint32_t stream_ = 0;
  std::thread::id thread_;
};

}  // namespace reedrpc::transport
