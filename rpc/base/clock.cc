// The real clock and random source.
#include "rpc/base/clock.h"

#include <random>

#include "rpc/base/mutex.h"

namespace reedrpc {
namespace {

class RealClock final : public Clock {
 public:
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
};

// One generator for the process, behind a lock: every channel opened
// without a Random of its own draws its back-off jitter from it.
class RealRandom final : public Random {
 public:
  double Uniform() override {
    MutexLock lock(mu_);
    return dist_(gen_);
  }

 private:
  Mutex mu_;
  std::mt19937_64 gen_{std::random_device{}()};
  std::uniform_real_distribution<double> dist_{0.0, 1.0};
};

}  // namespace

Clock& Clock::Real() {
  static RealClock clock;
  return clock;
}

Random& Random::Real() {
  static RealRandom random;
  return random;
}

}  // namespace reedrpc
