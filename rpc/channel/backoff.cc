// The delay before each connection attempt after a failure.
#include "rpc/channel/backoff.h"

#include <algorithm>

namespace reedrpc::channel {

Duration Backoff::Delay(int n) {
  constexpr double kInitial = 1.0, kMultiplier = 1.6, kJitter = 0.2, kMax = 120.0;
  // The first delay is 1 s exactly; later ones grow by the multiplier, are
  // held to the ceiling, then take the jitter. The loop stops at the
  // ceiling, so a large n costs nothing.
  if (n <= 0) return std::chrono::seconds(1);
  double d = kInitial;
  for (int i = 0; i < n && d < kMax; ++i) d *= kMultiplier;
  d = std::min(d, kMax);
  d *= 1 + kJitter * (random_.Uniform() * 2 - 1);
  d = std::max(d, 0.0);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(d));
}

}  // namespace reedrpc::channel
