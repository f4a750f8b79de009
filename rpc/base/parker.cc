// Parker's sleep and wake, on a futex word.
#include "rpc/base/parker.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace reedrpc {

namespace {

// FUTEX_WAIT_BITSET (with every bit) rather than FUTEX_WAIT: it takes the
// deadline as an absolute time, so nothing has to work out what is left.
long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* until) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, until, nullptr,
                 FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

// The word changes before the sleepers are counted, and a sleeper is counted
// before it looks at the word (both seq_cst): either the waker sees the
// sleeper and wakes it, or the sleeper sees the change and does not sleep.
void Parker::Wake() {
  word_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) > 0) {
    Futex(&word_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
  }
}

void Parker::Sleep(uint32_t seen, const std::optional<SteadyTime>& until) {
  // steady_clock is CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET's
  // absolute timeout.
  timespec ts{};
  if (until) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until->time_since_epoch());
    if (ns.count() < 0) return;
    ts.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(ns.count() % 1000000000);
  }
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  // Returns at once if a wake has changed the word since `seen` was read.
  if (word_.load(std::memory_order_seq_cst) == seen) {
    Futex(&word_, FUTEX_WAIT_BITSET_PRIVATE, seen, until ? &ts : nullptr);
  }
  sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace reedrpc
