// The gRPC message framing, both ways, in this file alone: each message is
// a 5-byte prefix (a flag, then the length as a 32-bit big-endian number)
// followed by the message.
//
// FrameRequest writes a request's prefix and message. MessageFramer splits a
// stream's DATA into messages and says which bytes count as read, in the
// order in which the call reads them: a prefix when the call looks at it (so
// that the call can decide on a grant for its message before any of the
// message's bytes count), then the message's bytes as they arrive. Bytes past
// the message being read count once the next prefix is looked at.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/base/result.h"
#include "rpc/base/status.h"
#include "rpc/proto/message.h"

namespace reedrpc::call {

inline constexpr size_t kPrefixSize = 5;
// The largest request message sent.
inline constexpr uint64_t kMaxRequestMessage = 2147483647;

// The request as it goes in DATA: the prefix (flag 0, not compressed) and
// the message, encoded once straight after it. Fails with Internal for a
// message that does not encode, and as CheckRequestSize says for one too
// large.
Result<std::string> FrameRequest(const proto::Message* request);

// The send size checks of a request message of `size` bytes; the error, if any.
std::optional<Status> CheckRequestSize(uint64_t size);

// The receiving side's refusals of a message: one whose prefix announces
// `size` bytes over the limit `max`, and one flagged compressed when no
// decompressor is installed (`encoding`: the response's grpc-encoding).
Status ReceivedTooLarge(uint64_t size, uint64_t max);
Status CompressedRefused(std::string_view encoding);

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
    return announced_ ? CountTo(std::min<uint64_t>(buf_.size(), kPrefixSize + length_)) : 0;
  }

  // The next message's prefix, once all five bytes are here and until the
  // call announces it.
  std::optional<Prefix> PendingPrefix() const {
    if (announced_ || buf_.size() < kPrefixSize) return std::nullopt;
    return Prefix{static_cast<uint8_t>(buf_[0]), PendingLength()};
  }
  // Of the pending prefix's five bytes, those that do not count as read yet.
  size_t PrefixUncounted() const { return kPrefixSize - std::min(counted_, kPrefixSize); }
  // Of the pending prefix's message, the bytes already here.
  size_t MessageBytesHere() const {
    if (buf_.size() < kPrefixSize) return 0;
    return std::min<uint64_t>(buf_.size() - kPrefixSize, PendingLength());
  }

  // The call has looked at the pending prefix: its bytes count as read
  // (the call has reported them), and from now on the message's do too.
  // Returns the message's bytes already here, which count as read now. The
  // buffer is reserved once for the whole message.
  size_t Announce() {
    flag_ = static_cast<uint8_t>(buf_[0]);
    length_ = PendingLength();
    announced_ = true;
    counted_ = std::max(counted_, kPrefixSize);
    buf_.reserve(kPrefixSize + length_);
    return CountTo(std::min<uint64_t>(buf_.size(), kPrefixSize + length_));
  }

  // The announced message, once all of it is here.
  struct Whole {
    uint8_t flag;
    std::string_view body;
  };
  std::optional<Whole> Message() const {
    if (!announced_ || buf_.size() < kPrefixSize + length_) return std::nullopt;
    return Whole{flag_, std::string_view(buf_).substr(kPrefixSize, length_)};
  }
  // Drops the message read; the next one's bytes stay.
  void Next() {
    buf_.erase(0, kPrefixSize + length_);
    counted_ -= kPrefixSize + length_;
    announced_ = false;
    length_ = 0;
  }

  // Bytes of a message (or a prefix) begun and not complete.
  bool Partial() const { return !buf_.empty(); }

 private:
  // The length in the prefix at the front of the buffer.
  uint64_t PendingLength() const {
    auto b = reinterpret_cast<const uint8_t*>(buf_.data());
    return (uint64_t{b[1]} << 24) | (uint64_t{b[2]} << 16) | (uint64_t{b[3]} << 8) | b[4];
  }
  // Counts the bytes up to `end` as read; how many of them were not before.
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
