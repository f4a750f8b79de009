// The idle timer's decision: at each check, the channel may go idle when no
// call is in progress and none has started or ended since the previous check.
// Calls report their start and end from any thread without a lock; the
// schedule (Start, next_check, Check) is the channel's, under its lock.
#pragma once

#include <atomic>

#include "rpc/base/clock.h"

namespace reedrpc::channel {

class IdleTracker {
 public:
  IdleTracker(Duration timeout, Clock& clock) : timeout_(timeout), clock_(clock) {}

  void Start() { next_check_ = clock_.Now() + timeout_; }
  void CallStarted() {
    in_progress_.fetch_add(1);
    active_since_check_.store(true);
  }
  // A call that ended since the last check kept the channel busy too.
  void CallEnded() {
    active_since_check_.store(true);
    in_progress_.fetch_sub(1);
  }

  SteadyTime next_check() const { return next_check_; }
  // Called at or after next_check(): true to go idle now; otherwise the next
  // check is scheduled one timeout later.
  bool Check() {
    // A call that ended before the count was read had marked the channel
    // active first; one starting meanwhile counts as after the check (it
    // finds the channel idle, as it would a moment later).
    int in_progress = in_progress_.load();
    bool active = active_since_check_.exchange(false);
    if (in_progress == 0 && !active) return true;
    next_check_ = clock_.Now() + timeout_;
    return false;
  }

 private:
  Duration timeout_;
  Clock& clock_;
  SteadyTime next_check_{};
  std::atomic<int> in_progress_{0};
  std::atomic<bool> active_since_check_{false};
};

}  // namespace reedrpc::channel
