// One thread sleeps on a Parker until another wakes it, a deadline passes
// or a context is cancelled. It is a futex word with a counter: a wake
// needs no lock and costs a system call only when the thread sleeps, and a
// wake that comes between the sleeper's last look at its state and its
// sleep is not lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "rpc/base/clock.h"
#include "rpc/base/context.h"
#include "rpc/base/mutex.h"
#include "rpc/base/wait.h"

namespace reedrpc {

class Parker {
 public:
  // Any thread, with or without locks held.
  void Wake();

  // Waits under `mu` (held by the caller, released while sleeping) until
  // `pred` holds, the context's deadline passes or it is cancelled. The
  // thread that makes `pred` true calls Wake() after changing the state,
  // under `mu` or after releasing it. A ready predicate wins.
  template <class Pred>
  WaitOutcome Wait(Mutex& mu, const CallContext& ctx, Pred pred) RP_NO_THREAD_SAFETY_ANALYSIS {
    std::stop_callback on_cancel(ctx.stop_token(), [this] { Wake(); });
    for (;;) {
      if (pred()) return WaitOutcome::kReady;
      if (ctx.Canceled()) return WaitOutcome::kCanceled;
      if (ctx.DeadlinePassed()) return WaitOutcome::kDeadline;
      uint32_t seen = word_.load(std::memory_order_acquire);
      mu.unlock();
      Sleep(seen, ctx.deadline());
      mu.lock();
    }
  }

 private:
  // Sleeps while the word still holds `seen`, until `until` at the latest.
  void Sleep(uint32_t seen, const std::optional<SteadyTime>& until);

  std::atomic<uint32_t> word_{0};
  std::atomic<int> sleepers_{0};
};

}  // namespace reedrpc
