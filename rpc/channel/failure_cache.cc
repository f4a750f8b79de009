#include "rpc/channel/failure_cache.h"

namespace reedrpc::channel {
namespace {

// Stamps every failure a channel publishes, process-wide.
std::atomic<uint64_t> g_failure_stamp{0};

// The failure this thread was last given, and its stamp.
struct SeenFailure {
  uint64_t stamp = 0;
  std::string text;
};
thread_local SeenFailure t_seen_failure;

}  // namespace

void FailureCache::Publish(bool failing) {
  stamp_.store(failing ? ++g_failure_stamp : 0, std::memory_order_release);
}

void FailureCache::Remember(const std::string& text) {
  t_seen_failure = {stamp_.load(std::memory_order_relaxed), text};
}

const std::string* FailureCache::Seen() const {
  uint64_t stamp = stamp_.load(std::memory_order_acquire);
  if (stamp == 0 || stamp != t_seen_failure.stamp) return nullptr;
  return &t_seen_failure.text;
}

}  // namespace reedrpc::channel
