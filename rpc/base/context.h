// The call context: an optional deadline and a cancellation signal. Copies
// share the signal. Waits on a condition variable under a context wake at
// once when the deadline passes or the context is cancelled.
#pragma once

#include <condition_variable>
#include <optional>
#include <stop_token>

#include "rpc/base/clock.h"
#include "rpc/base/mutex.h"
#include "rpc/base/status.h"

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

// Waits under `mu` (held by the caller) until `pred` holds, the context's
// deadline passes or the context is cancelled. A ready predicate wins.
template <class Pred>
WaitOutcome WaitUnder(std::condition_variable_any& cv, Mutex& mu, const CallContext& ctx,
                      Pred pred) RP_NO_THREAD_SAFETY_ANALYSIS {
  std::stop_token token = ctx.stop_token();
  bool ready =
      ctx.deadline() ? cv.wait_until(mu, token, *ctx.deadline(), pred) : cv.wait(mu, token, pred);
  if (ready) return WaitOutcome::kReady;
  if (token.stop_requested()) return WaitOutcome::kCanceled;
  return WaitOutcome::kDeadline;
}

}  // namespace reedrpc
