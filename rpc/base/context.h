// The call context: an optional deadline and a cancellation signal. Copies
// share the signal. Waits under a context (rpc/base/wait.h) wake at once
// when the deadline passes or the context is cancelled.
//
// Thread-safety: Cancel() may be called from any thread while calls use the
// context; nothing else of a context changes after it is made.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "rpc/base/clock.h"

namespace reedrpc {

class CallContext {
 public:
  // No deadline, never cancelled.
  CallContext() = default;
  static CallContext WithDeadline(SteadyTime deadline) {
    CallContext c;
    c.deadline_ = deadline;
    return c;
  }

  const std::optional<SteadyTime>& deadline() const { return deadline_; }
  std::stop_token stop_token() const { return source_.get_token(); }

  void Cancel() { source_.request_stop(); }
  bool Canceled() const { return source_.stop_requested(); }
  bool DeadlinePassed() const {
    return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
  }

 private:
  std::optional<SteadyTime> deadline_;
  std::stop_source source_;
};

}  // namespace reedrpc
