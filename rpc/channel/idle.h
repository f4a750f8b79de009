// The idle timer's decision: at each check, the channel may go idle when no
// call is in progress and none has started or ended since the previous check.
// Thread-safe only under the channel's lock.
#pragma once

#include "rpc/base/clock.h"

namespace reedrpc::channel {

class IdleTracker {
 public:
  IdleTracker(Duration timeout, Clock& clock) : timeout_(timeout), clock_(clock) {}

  void Start() { next_check_ = clock_.Now() + timeout_; }
  void CallStarted() {
    ++in_progress_;
    active_since_check_ = true;
  }
  // A call that ended since the last check kept the channel busy too.
  void CallEnded() {
    --in_progress_;
    active_since_check_ = true;
  }

  SteadyTime next_check() const { return next_check_; }
  // Called at or after next_check(): true to go idle now; otherwise the next
  // check is scheduled one timeout later.
  bool Check() {
    if (in_progress_ == 0 && !active_since_check_) return true;
    active_since_check_ = false;
    next_check_ = clock_.Now() + timeout_;
    return false;
  }

 private:
  Duration timeout_;
  Clock& clock_;
  SteadyTime next_check_{};
  int in_progress_ = 0;
  bool active_since_check_ = false;
};

}  // namespace reedrpc::channel
