// The connection back-off: 1 s first, factor 1.6, jitter 0.2 (applied after
// the 120 s ceiling), and the connect deadline of an attempt.
#pragma once

#include "rpc/base/clock.h"

namespace reedrpc::channel {

class Backoff {
 public:
  static constexpr Duration kMinConnectTimeout = std::chrono::seconds(20);

  explicit Backoff(Random& random) : random_(random) {}

  // The delay for back-off index n (failed attempts since the last success).
  Duration Delay(int n);
  // How long an attempt may take to connect given its delay.
  static Duration ConnectTimeout(Duration delay) {
    return std::max<Duration>(kMinConnectTimeout, delay);
  }

 private:
  Random& random_;
};

}  // namespace reedrpc::channel
