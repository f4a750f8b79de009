// Splits a stream's DATA into gRPC messages, each a 5-byte prefix (a flag,
// then the length as a 32-bit big-endian number) followed by the message,
// and says which bytes count as read, in the order in which the call reads
// them: a prefix when the call looks at it (so that the call can decide on
// a grant for its message before any of the message's bytes count), then
// the message's bytes as they arrive. Bytes past the message being read
// count once the next prefix is looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace reedrpc::call {

class MessageFramer {
 public:
  struct Prefix {
    uint8_t flag;
    uint64_t length;
  };

  // Gathers into `buf`, which it empties first.
  explicit MessageFramer(std::string& buf) : buf_(buf) { buf_.clear(); }

  // Takes a DATA event's bytes; the bytes that count as read now.
  size_t Append(std::string_view data) {
    buf_ += data;
    return announced_ ? CountTo(std::min<uint64_t>(buf_.size(), 5 + length_)) : 0;
  }

  // The next message's prefix, once all five bytes are here and until the
  // call announces it.
  std::optional<Prefix> PendingPrefix() const {
    if (announced_ || buf_.size() < 5) return std::nullopt;
    auto b = reinterpret_cast<const uint8_t*>(buf_.data());
    return Prefix{b[0],
                  (uint64_t{b[1]} << 24) | (uint64_t{b[2]} << 16) | (uint64_t{b[3]} << 8) | b[4]};
  }
  // Of the pending prefix's five bytes, those that do not count as read yet.
  size_t PrefixUncounted() const { return 5 - std::min<size_t>(counted_, 5); }
  // Of the pending prefix's message, the bytes already here.
  size_t MessageBytesHere() const {
    return buf_.size() < 5 ? 0 : std::min<uint64_t>(buf_.size() - 5, PendingLength());
  }

  // The call has looked at the pending prefix: its bytes count as read
  // (the call has reported them), and from now on the message's do too.
  // Returns the message's bytes already here, which count as read now. The
  // buffer is reserved once for the whole message.
  size_t Announce() {
    flag_ = static_cast<uint8_t>(buf_[0]);
    length_ = PendingLength();
    announced_ = true;
    counted_ = std::max<size_t>(counted_, 5);
    buf_.reserve(5 + length_);
    return CountTo(std::min<uint64_t>(buf_.size(), 5 + length_));
  }

  // The announced message, once all of it is here.
  struct Whole {
    uint8_t flag;
    std::string_view body;
  };
  std::optional<Whole> Message() const {
    if (!announced_ || buf_.size() < 5 + length_) return std::nullopt;
    return Whole{flag_, std::string_view(buf_).substr(5, length_)};
  }
  // Drops the message read; the next one's bytes stay.
  void Next() {
    buf_.erase(0, 5 + length_);
    counted_ -= 5 + length_;
    announced_ = false;
    length_ = 0;
  }

  // Bytes of a message (or a prefix) begun and not complete.
  bool Partial() const { return !buf_.empty(); }

 private:
  uint64_t PendingLength() const {
    auto b = reinterpret_cast<const uint8_t*>(buf_.data());
    return (uint64_t{b[1]} << 24) | (uint64_t{b[2]} << 16) | (uint64_t{b[3]} << 8) | b[4];
  }
  size_t CountTo(uint64_t end) {
    size_t n = end > counted_ ? static_cast<size_t>(end - counted_) : 0;
    counted_ += n;
    return n;
  }

  std::string& buf_;
  size_t counted_ = 0;  // bytes at the start of buf_ that count as read
  bool announced_ = false;
  uint8_t flag_ = 0;  // the announced message's
  uint64_t length_ = 0;
};

}  // namespace reedrpc::call
