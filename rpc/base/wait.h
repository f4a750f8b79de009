// Waiting on a condition variable under a call context: the wait ends when
// its predicate holds, the context's deadline passes or the context is
// cancelled, whichever comes first.
#pragma once

#include <condition_variable>
#include <stop_token>

#include "rpc/base/context.h"
#include "rpc/base/mutex.h"
#include "rpc/base/status.h"

namespace reedrpc {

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
