// The reading role's transitions and the serving thread's timers.
#include "rpc/transport/reading_role.h"

namespace reedrpc::transport {

// Keeps who holds the socket as plain fields that each transition overwrites, and two time points
// that outlive the holder: after a call lets go, they tell the serving thread how long to hold
// back. Take does not check for a current holder, so its callers must.
void ReadingRole::Take(State s, uint32_t stream) {
  state_ = s;
  stream_ = stream;
  thread_ = std::this_thread::get_id();
}

// Stream and thread need no reset, since GiveUp cleared them on the way to kFree.
bool ReadingRole::ServingTakes() {
  if (!free()) return false;
  state_ = State::kServing;
  return true;
}

void ReadingRole::GiveUp() {
  state_ = State::kFree;
  stream_ = 0;
  thread_ = std::thread::id();
}

// With the default deferral, giving up at 100 ms sets both times to 110 ms; SetDeferral moves only
// the first.
void ReadingRole::CallGivesUp(SteadyTime now) {
  GiveUp();
  deferred_until_ = now + deferral_;
  lease_until_ = now + kLease;
}

// At exactly lease_until_ this is already nullopt, so a sleeper woken on time is not handed the
// same instant again.
std::optional<SteadyTime> ReadingRole::LeaseUntil(SteadyTime now) const {
  if (now < lease_until_) return lease_until_;
  return std::nullopt;
}

std::optional<SteadyTime> ReadingRole::DeferredUntil(SteadyTime now) const {
  if (now < deferred_until_) return deferred_until_;
  return std::nullopt;
}

// Only ServingSleeps(true) arms this again.
bool ReadingRole::ServingNeedsWake() {
  if (!serving_timerless_) return false;
  serving_timerless_ = false;  // one wake until it has looked again
  return true;
}

}  // namespace reedrpc::transport
