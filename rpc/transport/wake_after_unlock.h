// Wakes the calls whose streams got events while this thread held a
// transport's lock, once it is released, so that none wakes only to wait for
// the lock. Private to transport*.cc.
#pragma once

#include <memory>
#include <vector>

#include "rpc/base/parker.h"

namespace reedrpc::transport {

// The calls to wake once this thread releases a transport's lock.
struct PendingWakes {
  int depth = 0;
  std::vector<std::shared_ptr<Parker>> parkers;
};
inline thread_local PendingWakes t_wakes;

// Wakes the calls gathered so far; the lock must not be held.
inline void WakePending() {
  std::vector<std::shared_ptr<Parker>> parkers;
  parkers.swap(t_wakes.parkers);
  for (auto& p : parkers) p->Wake();
}

// Declared before the lock is taken: wakes after it is released.
class WakeAfterUnlock {
 public:
  WakeAfterUnlock() { ++t_wakes.depth; }
  ~WakeAfterUnlock() {
    if (--t_wakes.depth == 0) WakePending();
  }
  WakeAfterUnlock(const WakeAfterUnlock&) = delete;
  WakeAfterUnlock& operator=(const WakeAfterUnlock&) = delete;
};

}  // namespace reedrpc::transport
