// Fakes of the clock and the random source.
#pragma once

#include <vector>

#include "rpc/base/clock.h"

namespace reedrpc::testing {

class FakeClock final : public Clock {
 public:
  SteadyTime Now() override { return now_; }
  void Advance(Duration d) { now_ += d; }

 private:
  SteadyTime now_{};
};

// Gives the given values in turn, then the last one again.
class FixedRandom final : public Random {
 public:
  explicit FixedRandom(std::vector<double> values) : values_(std::move(values)) {}
  double Uniform() override {
    double v = values_[std::min(next_, values_.size() - 1)];
    ++next_;
    return v;
  }

 private:
  std::vector<double> values_;
  size_t next_ = 0;
};

}  // namespace reedrpc::testing
