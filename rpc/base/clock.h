// Clock and random source, injectable so that timers and back-off can be
// tested without waiting.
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
