// Lets a fail-fast call fail without the channel's lock when the channel is
// still in the failure this thread was given last: a storm of such calls
// then meets on nothing shared but one atomic load.
//
// The channel publishes each state it enters (a new stamp for every
// failure, none otherwise) under its lock; a call that was given a failure
// remembers it, also under the lock. Seen() is lock-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace reedrpc::channel {

class FailureCache {
 public:
  // A failure (`failing`) gets a stamp new to the whole process, so that a
  // stamp names one channel's one error text; any other state clears it.
  // REQUIRES: the channel's lock.
  void Publish(bool failing);
  // This thread was given `text` for the failure published last.
  // REQUIRES: the channel's lock.
  void Remember(const std::string& text);
  // The text this thread was given for the failure that is still current;
  // null when the channel is not failing or the failure is another. Valid
  // until this thread's next Remember.
  const std::string* Seen() const;

 private:
  std::atomic<uint64_t> stamp_{0};  // 0 outside a failure
};

}  // namespace reedrpc::channel
