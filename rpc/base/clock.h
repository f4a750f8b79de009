// Clock and random source, injectable so that timers and back-off can be
// tested without waiting.
//
// Thread-safety: Clock::Real() and Random::Real() may be used from any
// thread; the real random source serialises its draws under a mutex of its
// own, taken for nothing else. A Random given to a channel is called from
// its worker thread only.
#pragma once

#include <chrono>

namespace reedrpc {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime Now() = 0;
  static Clock& Real();
};

// Uniform doubles in [0, 1).
class Random {
 public:
  virtual ~Random() = default;
  virtual double Uniform() = 0;
  static Random& Real();
};

}  // namespace reedrpc
