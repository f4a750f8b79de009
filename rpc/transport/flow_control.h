// Receive flow control of one stream (RFC 9113 section 5.2): how much the
// peer may still send, when consumed bytes are returned with WINDOW_UPDATE,
// and the extra grant made before a large message is read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace reedrpc::transport {

class StreamInflow {
 public:
  static constexpr uint32_t kMaxWindow = 0x7fffffff;

  explicit StreamInflow(uint32_t limit) : limit_(limit) {}

  // Bytes arrived. False when they exceed what the peer was allowed to send.
  bool OnData(uint32_t n) {
    pending_data_ += n;
    return Outstanding() <= Allowed();
  }
  uint64_t Outstanding() const { return uint64_t{pending_data_} + pending_update_; }
  uint64_t Allowed() const { return uint64_t{limit_} + extra_; }
  // What the peer may still send as it knows the window, while `unsent` of
  // the bytes returned to it have not reached it yet.
  int64_t PeerMaySend(uint64_t unsent) const {
    return static_cast<int64_t>(Allowed()) - static_cast<int64_t>(Outstanding() + unsent);
  }

  // n bytes of message data arrived (padding aside).
  void MessageBytesArrived(uint32_t n) {
    if (to_come_) *to_come_ -= std::min(n, *to_come_);
  }
  // Bytes of the message being read that have not arrived yet; nullopt
  // before the prefix of the stream's first message has been read.
  std::optional<uint32_t> to_come() const { return to_come_; }

  // The reader handed n bytes on; returns the increment to send now (0: none).
  // Bytes covered by an extra grant are not returned again.
  uint32_t OnConsumed(uint32_t n) {
    pending_data_ -= std::min(n, pending_data_);
    uint32_t from_extra = std::min(n, extra_);
    extra_ -= from_extra;
    pending_update_ += n - from_extra;
    if (pending_update_ >= limit_ / 4) {
      uint32_t inc = pending_update_;
      pending_update_ = 0;
      return inc;
    }
    return 0;
  }

  // A message of n bytes is about to be read, of which `have` are here.
  // Returns an extra grant to send when the window would not let the peer
  // send the rest (0: none needed).
  uint32_t BeforeMessage(uint32_t n, uint32_t have) {
    n = std::min(n, kMaxWindow);
    uint64_t peer_may_send = Allowed() - std::min(Allowed(), Outstanding());
    uint64_t still_to_come = n > have ? n - have : 0;
    to_come_ = static_cast<uint32_t>(still_to_come);
    if (still_to_come <= peer_may_send) return 0;
    uint32_t grant = static_cast<uint32_t>(std::min<uint64_t>(n, kMaxWindow - limit_));
    extra_ = grant;
    return grant;
  }

  // A new initial window (window estimation): returns the increase to grant.
  uint32_t SetLimit(uint32_t limit) {
    uint32_t inc = limit > limit_ ? limit - limit_ : 0;
    limit_ = limit;
    return inc;
  }
  uint32_t limit() const { return limit_; }

 private:
  uint32_t limit_;
  uint32_t pending_data_ = 0;    // arrived, not yet consumed
  uint32_t pending_update_ = 0;  // consumed, not yet returned to the peer
  uint32_t extra_ = 0;           // granted for a large message, not yet consumed
  std::optional<uint32_t> to_come_;
};

}  // namespace reedrpc::transport
