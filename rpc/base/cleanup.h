// A scope guard in the manner of absl::Cleanup: the callback runs when the
// guard's scope ends, however it is left (a return in a loop, an early error).
// Neither copied nor moved, so the callback runs exactly once.
#pragma once

#include <utility>

namespace reedrpc {

template <class Callback>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(Callback callback) : callback_(std::move(callback)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() { callback_(); }

 private:
  Callback callback_;
};

}  // namespace reedrpc
